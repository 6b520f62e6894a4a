// Process-wide state, set once at start and read everywhere.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

// The root command's name: "ruvictl", or "ruvi-admin" for the operator build.
extern std::string binary;
// The value of the global -o/--output flag.
extern std::string output;
// Whether tables may use colour: stdout is a terminal and NO_COLOR is unset or empty.
extern bool colour;
// The version stamped into the build, "(devel)" when it carries none.
extern std::string buildVersion;
// Lab names are shown in their short form.
extern bool shortLabNames;
// Where warnings that come up outside a command's own work go: the running
// command's error stream.
extern std::FILE* warnings;

// Decides `colour` from the environment and standard output.
void initColour();

}  // namespace cli
