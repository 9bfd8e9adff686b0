// The rvx executable.
#include "cli/program.h"

int main(int argc, char** argv) { return rvx::run_program(argc, argv); }
