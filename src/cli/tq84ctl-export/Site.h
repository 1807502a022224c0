#pragma once
// export from a site's file: --check-config says what it holds, --config
// runs the collector of every line in it (Collector.h for each line's polls).

#include "cli/Cli.h"

namespace cli {

int RunSite(Invocation &inv);

} // namespace cli
