/*
 * Turns a YAML list of refusal cases into lab directories on disk, and pulls tables and the
 * example lab out of guide markdown, so tests can hold both against the validator. loadRefusals
 * keeps the base front matter and each case's whole node. writeCase then merges the case's front
 * keys over the base one top-level key at a time. It expands [[N*...]] repeats in front, body and
 * file texts, and writes lab.md plus any added, removed or generated files. guideTable and
 * guideExample work on the guide text alone, by line and substring search rather than a markdown
 * parser.
 */
#include "refusal_cases.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testdocs {

namespace fs = std::filesystem;

std::string sourcePath(std::string_view relative) {
    // Joined as a string with one '/', so "docs/authoring.md" lands directly under the source
    // directory.
    return std::string(RUVICTL_SOURCE_DIR) + "/" + std::string(relative);
}

std::string readText(const fs::path& path) {
    // Binary mode, so the text comes back byte for byte with no newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Refusals loadRefusals(const std::string& path) {
    YAML::Node root = YAML::LoadFile(path);
    Refusals r;
    r.base = root["base"].as<std::string>();
    for (const auto& n : root["refusals"]) {
        // A case missing "case" or "message" makes as<> throw, so the whole load fails. The node
        // itself is kept for writeCase.
        r.cases.push_back({n["case"].as<std::string>(), n["message"].as<std::string>(), n});
    }
    return r;
}

static void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never rescanned: "%i-%i"
    // with "12" becomes "12-12".
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// For each opener [[N*, the nearest following ]] closes it. The text before the opener is copied,
// then the unit is appended N times with %i numbered from 1. For example, "a[[3*x%i,]]b" becomes
// "ax1,x2,x3,b". Repeats do not nest, a count of 0 drops the unit, and output is never rescanned.
std::string expandRepeats(std::string_view text) {
    static const std::regex open(R"(\[\[(\d+)\*)");
    std::string in(text), out;
    size_t pos = 0;
    std::smatch m;
    // Each search starts at pos, just past the previous repeat's closing ]].
    while (std::regex_search(in.cbegin() + static_cast<std::ptrdiff_t>(pos), in.cend(), m, open)) {
        size_t start = pos + static_cast<size_t>(m.position(0));
        size_t body = start + static_cast<size_t>(m.length(0));
        size_t end = in.find("]]", body);
        // The message shows at most 40 characters from the opener onward.
        if (end == std::string::npos) throw std::runtime_error("unclosed [[ in: " + in.substr(start, 40));
        out.append(in, pos, start - pos);
        int count = std::stoi(m[1].str());
        std::string unit = in.substr(body, end - body);
        for (int i = 1; i <= count; ++i) {
            std::string one = unit;
            replaceAll(one, "%i", std::to_string(i));
            out += one;
        }
        pos = end + 2;
    }
    // Copies whatever follows the last repeat, or the whole text if there was none.
    out.append(in, pos);
    return out;
}

namespace {

// Top-level YAML keys of a block-style text, each with its lines.
std::vector<std::pair<std::string, std::string>> chunks(const std::string& text) {
    // A chunk starts at any line not beginning with space, tab, '#' or a newline. Its key is the
    // text before the first ':'. Indented, comment and blank lines join the chunk above.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line += '\n';
        bool starts = line[0] != ' ' && line[0] != '\t' && line[0] != '#' && line[0] != '\n';
        if (starts) {
            out.emplace_back(line.substr(0, line.find(':')), line);
        } else {
            // A comment or blank line before the first key has no chunk to join, so it throws.
            if (out.empty()) throw std::runtime_error("front text starts without a key: " + line);
            out.back().second += line;
        }
    }
    return out;
}

// Keeps the base's key order, swapping in the case's chunk wherever it names the same key, then
// appends the case's new keys in their own order. For example, base "a: 1\nb: 2\n" with changes
// "b: 3\nc: 4\n" gives "a: 1\nb: 3\nc: 4\n". No key can be removed this way.
std::string frontMatter(const std::string& base, const std::string& changes) {
    auto baseChunks = chunks(base);
    auto caseChunks = chunks(changes);
    std::map<std::string, std::string> replace(caseChunks.begin(), caseChunks.end());
    std::string out;
    for (auto& [key, text] : baseChunks) {
        auto it = replace.find(key);
        out += it != replace.end() ? it->second : text;
    }
    for (auto& [key, text] : caseChunks) {
        bool inBase = false;
        for (auto& b : baseChunks) inBase = inBase || b.first == key;
        if (!inBase) out += text;
    }
    return out;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    // Each pair of hex digits becomes one byte. An odd last digit is ignored, and a non-hex pair
    // makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // The stream state is checked after writing, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Builds every file in memory, keyed by its path under dir, and writes them all at the end. A null
// entry in "files" removes a file, lab.md included. A scalar replaces it with expanded text. A
// mapping builds bytes from text, then hex, then size, optionally once per copy.
void writeCase(const Refusals& all, const RefusalCase& c, const fs::path& dir) {
    // Refusing an existing directory keeps files from an earlier case out of this one.
    if (fs::exists(dir)) throw std::runtime_error(dir.string() + " exists");
    fs::create_directories(dir);
    std::string front = all.base;
    if (c.input["front"]) front = frontMatter(all.base, expandRepeats(c.input["front"].as<std::string>()));
    std::string body = c.input["body"] ? expandRepeats(c.input["body"].as<std::string>()) : "";
    // No newline is added before the closing ---, so front must end in one for the fence to stand
    // on its own line.
    std::map<std::string, std::string> files{{"lab.md", "---\n" + front + "---\n" + body}};

    if (auto given = c.input["files"]) {
        for (const auto& f : given) {
            auto path = f.first.as<std::string>();
            const YAML::Node& v = f.second;
            if (v.IsNull()) {
                files.erase(path);
                continue;
            }
            if (v.IsScalar()) {
                files[path] = expandRepeats(v.as<std::string>());
                continue;
            }
            int copies = v["copies"] ? v["copies"].as<int>() : 0;
            // With copies absent or 0, one file is written and %i stays as written. With copies N,
            // %i in both path and text runs 1..N, so "static/f%i" with copies 2 gives static/f1
            // and static/f2. Repeats are expanded first and use their own %i.
            for (int i = 1; i <= std::max(copies, 1); ++i) {
                auto number = [&](std::string s) {
                    if (copies) replaceAll(s, "%i", std::to_string(i));
                    return s;
                };
                std::string bytes = number(expandRepeats(v["text"] ? v["text"].as<std::string>() : ""));
                if (v["hex"]) bytes += fromHex(v["hex"].as<std::string>());
                // size pads with NUL bytes or cuts the text and hex bytes short.
                if (v["size"]) bytes.resize(v["size"].as<size_t>(), '\0');
                files[number(path)] = bytes;
            }
        }
    }
    // writeBytes creates parent directories, so nested paths need no directory entries.
    for (auto& [path, bytes] : files) writeBytes(dir / path, bytes);
}

// The heading must equal a whole line. After it, lines not starting with '|' are skipped until the
// first table. Rows are then read until a non-'|' line. A "## " line before any table ends the
// search with no rows.
std::vector<TableRow> guideTable(std::string_view markdown, std::string_view heading) {
    std::istringstream in{std::string(markdown)};
    std::string line;
    while (std::getline(in, line) && line != heading) {
    }
    if (line != heading) throw std::runtime_error("no heading " + std::string(heading));

    // Cells split at every | that is not written \|.
    auto cells = [](const std::string& row) {
        // Scanning from index 1 skips the leading '|'. Every unescaped '|' opens a new cell, so
        // the closing '|' leaves one empty cell to drop. For example, "| a | `x\|y` |" gives "a"
        // and "`x|y`". Only spaces are trimmed.
        std::vector<std::string> out{""};
        for (size_t i = 1; i < row.size(); ++i) {
            if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
                out.back() += '|';
                ++i;
            } else if (row[i] == '|') {
                out.emplace_back();
            } else {
                out.back() += row[i];
            }
        }
        out.pop_back();  // after the closing |
        for (auto& c : out) {
            c.erase(0, c.find_first_not_of(' '));
            c.erase(c.find_last_not_of(' ') + 1);
        }
        return out;
    };
    auto unspan = [](const std::string& cell) {
        // A double-backtick span drops its padding: "`` a`b ``" gives "a`b". A single-backtick
        // span loses one backtick per side. Anything else throws, so every message cell must be
        // exactly one code span.
        if (cell.starts_with("`` ") && cell.ends_with(" ``")) return cell.substr(3, cell.size() - 6);
        if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
        throw std::runtime_error("message cell is not one code span: " + cell);
    };

    std::vector<TableRow> rows;
    bool inTable = false;
    int seen = 0;
    while (std::getline(in, line)) {
        if (!line.starts_with("|")) {
            if (inTable) break;
            if (line.starts_with("## ")) break;
            continue;
        }
        inTable = true;
        if (++seen <= 2) continue;  // the header and the rule under it
        auto c = cells(line);
        // Rows must have exactly two cells, the case name and the message.
        if (c.size() != 2) throw std::runtime_error("row without two cells: " + line);
        rows.push_back({c[0], unspan(c[1])});
    }
    return rows;
}

ExampleLab guideExample(std::string_view guide) {
    // The heading must follow a newline, so it cannot be the guide's first line.
    auto section = guide.find("\n## A whole example lab\n");
    if (section == std::string_view::npos) throw std::runtime_error("no example section");
    // The lab is the section's first block fenced with four backticks (it
    // holds fences of three), the report the following text block.
    constexpr std::string_view open = "````markdown\n", close = "\n````\n", report = "```text\n";
    auto start = guide.find(open, section);
    auto end = guide.find(close, start);
    auto rstart = guide.find(report, end);
    auto rend = guide.find("```\n", rstart + report.size());
    // A find starting at npos also returns npos, so one check after all four finds catches any
    // missing piece.
    if (start == guide.npos || end == guide.npos || rstart == guide.npos || rend == guide.npos)
        throw std::runtime_error("the example section lacks its lab or its report");
    start += open.size();
    rstart += report.size();
    // end + 1 keeps the newline before the closing fence, so the document ends in "\n". The report
    // stops before its own closing fence.
    return {std::string(guide.substr(start, end + 1 - start)), std::string(guide.substr(rstart, rend - rstart))};
}

}  // namespace testdocs
