#pragma once
// A station that stopped answering costs every round its whole reply time and
// drain; asked less and less often, it leaves the line to those that answer.

#include "modbus/Master.h"

#include <QtGlobal>

#include <map>

namespace modbus
{

// Misses in a row before a station is asked less often, and the pauses then.
inline constexpr int BackoffMisses = 3;
inline constexpr qint64 BackoffFirstPauseMs = 2000, BackoffLongestPauseMs = 60000;

// The pause after misses unanswered asks in a row, from the end of the last
// one to the next: none below BackoffMisses, then 2 s doubling with each miss
// up to a minute.
qint64 BackoffPauseMs(int misses);

// Which stations of a poll loop are asked this round. Only no answer is a
// miss: anything heard (a refusal, a garbled or late reply) brings the station
// back at once; a lost port tells nothing about the station.
class Backoff
{
public:
    enum class Change { None, Started, Ended };

    // Whether the station is asked at nowMs (any one steady clock).
    bool due(int station, qint64 nowMs) const;
    // The outcome of an ask that ended at endMs: Started when the station is
    // asked less often from now on, Ended when it answered after that.
    Change record(int station, Status status, qint64 endMs);

    int misses(int station) const;
    // The pause after its last miss; 0 while it is asked every round.
    qint64 pauseMs(int station) const { return BackoffPauseMs(misses(station)); }
    // When it is asked next, on the clock of record().
    qint64 nextMs(int station) const;

private:
    struct State {
        int misses = 0;
        qint64 nextMs = 0;
    };
    std::map<int, State> m_states;
};

} // namespace modbus
