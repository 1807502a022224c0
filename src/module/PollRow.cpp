/*
 * Builds one log row from a poll; after a failed poll the readings and latency keep the row's
 * defaults, whatever t and latencyMs hold.
 */
#include "module/PollRow.h"

namespace tq84 {

using modbus::Result;

LogRow PollRow(const QDateTime &time, int askedStation, const Result &r, const Temperatures &t,
               double latencyMs)
{
    LogRow row;
    row.time = time;
    row.station = r.ok() ? r.station : askedStation;
    row.status = modbus::StatusWord(r.status);
    if (r.ok()) {
        row.tenths = t.tenths;
        row.fault = t.fault;
        row.latencyMs = latencyMs;
    }
    return row;
}

} // namespace tq84
