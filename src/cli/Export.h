#pragma once
// export's run. The collector itself is in tq84ctl-export, the one program
// that links the export's libraries (prometheus-cpp, civetweb, libmosquitto
// and through it OpenSSL); in tq84ctl it execs that program with the same
// arguments, so that every other command starts without loading them.
// Each program links one of the two: src/cli/tq84ctl-export/ or src/cli/tq84ctl/.

#include "cli/Cli.h"

namespace cli {

int RunExport(Invocation &inv);

} // namespace cli
