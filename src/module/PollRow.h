#pragma once
// A temperature poll as a row of the log, for tq84ctl log and the trend window.

#include "modbus/Master.h"
#include "module/Client.h"
#include "module/LogCsv.h"

#include <QDateTime>

namespace tq84 {

// A temperature poll as the log's row: it names the station that answered,
// else the one asked, and holds readings only when one answered.
LogRow PollRow(const QDateTime &time, int askedStation, const modbus::Result &r, const Temperatures &t,
               double latencyMs);

} // namespace tq84
