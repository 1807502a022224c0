/*
 * Keeps a run of misses for each station and turns it into the earliest time of the next ask:
 * record() feeds it after an ask, and due() reads it before the next.
 */
#include "modbus/Backoff.h"

#include <algorithm>

namespace modbus
{

qint64 BackoffPauseMs(int misses)
{
    if (misses < BackoffMisses)
        return 0;
    // Past the cap the shift would only overflow.
    const int doublings = std::min(misses - BackoffMisses, 16);
    // Three misses give 2000 ms, four 4000; eight give 2000 << 5 = 64000, cut to 60000.
    return std::min(BackoffLongestPauseMs, BackoffFirstPauseMs << doublings);
}

bool Backoff::due(int station, qint64 nowMs) const
{
    const auto it = m_states.find(station);
    return it == m_states.end() || nowMs >= it->second.nextMs;
}

Backoff::Change Backoff::record(int station, Status status, qint64 endMs)
{
    if (status == Status::PortError || status == Status::Skipped)
        return Change::None;
    // Creates the entry on first use, so an unknown station starts at zero misses.
    State &s = m_states[station];
    const bool wasBackedOff = s.misses >= BackoffMisses;
    if (status != Status::NoAnswer) {
        s = State{};
        return wasBackedOff ? Change::Ended : Change::None;
    }
    ++s.misses;
    s.nextMs = endMs + BackoffPauseMs(s.misses);
    return !wasBackedOff && s.misses >= BackoffMisses ? Change::Started : Change::None;
}

int Backoff::misses(int station) const
{
    const auto it = m_states.find(station);
    return it == m_states.end() ? 0 : it->second.misses;
}

qint64 Backoff::nextMs(int station) const
{
    const auto it = m_states.find(station);
    return it == m_states.end() ? 0 : it->second.nextMs;
}

} // namespace modbus
