/*
 * Defines the process-wide settings with their start-up defaults; colour turns on only when
 * NO_COLOR is unset or empty and stdout is a character device.
 */
#include "cli/globals.h"

#include <cstdlib>
#include <unistd.h>

#include "base/files.h"
#include "buildinfo/version.h"

namespace cli {

std::string binary = "ruvictl";
std::string output = "text";
bool colour = false;
std::string buildVersion{buildinfo::version()};
bool shortLabNames = false;
std::FILE* warnings = stderr;

void initColour() {
    const char* nc = std::getenv("NO_COLOR");
    colour = !(nc && *nc) && base::charDevice(STDOUT_FILENO);
}

}  // namespace cli
