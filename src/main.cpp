/*
 * Hands the process's arguments to cli::Main and exits with its return value.
 */
#include "cli/root.h"

int main(int argc, char** argv) { return cli::Main(argc, argv); }
