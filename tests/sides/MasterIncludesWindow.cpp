// Must not compile: the master's side does not see the window's. The includes
// before the last one must resolve, so the build fails on that one alone.
#include "codec/Numbers.h"
#include "modbus/Master.h"
#include "module/Map.h"

#include "device/Catalogue.h"
