#pragma once

namespace cli {

// Runs the command tree on the process's arguments; returns the exit status.
int Main(int argc, char** argv);

}  // namespace cli
