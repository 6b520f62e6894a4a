// The refusal cases of docs/refusals.yaml, and the parts of the guide that
// tests hold against the validator.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace testdocs {

std::string sourcePath(std::string_view relative);  // under the repository
std::string readText(const std::filesystem::path& path);

struct RefusalCase {
    std::string name;     // the guide's "Case" column
    std::string message;  // what `lab validate` prints
    YAML::Node input;     // front, body, files
};

struct Refusals {
    std::string base;  // the base front matter, without its --- lines
    std::vector<RefusalCase> cases;
};
Refusals loadRefusals(const std::string& path);

// [[N*TEXT]] becomes TEXT written N times, %i in it standing for 1..N.
std::string expandRepeats(std::string_view text);

// Writes the case's lab into `dir`, which must not exist yet.
void writeCase(const Refusals& all, const RefusalCase& c, const std::filesystem::path& dir);

struct TableRow {
    std::string name, message;
};
// The rows of the first table under the markdown heading `heading`.
std::vector<TableRow> guideTable(std::string_view markdown, std::string_view heading);

// The guide's whole example lab (a lab.md), and the report it says
// `lab validate` prints for it.
struct ExampleLab {
    std::string document, report;
};
ExampleLab guideExample(std::string_view guide);

}  // namespace testdocs
