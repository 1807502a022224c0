#pragma once
// The command line: the line's options and those of each module.

#include "Line.h"
#include "Module.h"

#include <vector>

namespace sim {

// The command line into line (its link, pacing, --verbose) and one config per
// module. -1 when the simulator is to run; otherwise the exit status, after
// --help or --version on stdout, or what is wrong on stderr.
int ReadCommandLine(int argc, char **argv, Line &line, std::vector<ModuleConfig> &configs);

} // namespace sim
