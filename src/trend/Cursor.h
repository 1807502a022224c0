#pragma once
// What the cursor reads: the poll nearest an instant, each channel's value or
// why there is none, and the difference between two pinned instants.

#include "trend/TrendStore.h"

#include <QStringList>

namespace trend
{

struct Reading {
    enum State : quint8 { Value, Fault, NoAnswer, NotPolled };
    qint64 ms = 0;      // the poll's time; the instant asked when none is near
    bool polled = false; // a poll lies within a break of the instant
    bool skipped = false; // the nearest is a poll not asked: the station had stopped answering
    std::array<State, Channels> state{};
    std::array<qint32, Channels> tenths{};
};

// The poll nearest ms, if one lies within the store's break of it: nothing is
// known further from any poll.
Reading ReadingAt(const TrendStore &store, qint64 ms);

// "08:00:05" ("12-31 08:00:05" withDate), then "ch1  20.3" / "ch1  fault" / "ch1  no answer"
// for the channels shown.
QStringList ReadingLines(const Reading &r, const std::array<bool, Channels> &shown, int utcOffsetS,
                         bool withDate = false);
// "A  08:00:05", "B  08:01:10", "B − A  1 min 5 s", then for each channel shown
// its values at A and B and the difference: "ch1  20.3 → 21.0  +0.7 °C".
QStringList DifferenceLines(const Reading &a, const Reading &b, const std::array<bool, Channels> &shown, int utcOffsetS,
                            bool withDate);
// "08:00:05", or "12-31 08:00:05" withDate.
QString TimeText(qint64 ms, int utcOffsetS, bool withDate);

// "1 h 12 min", "4 min 59 s", "800 ms".
QString DurationText(qint64 ms);

} // namespace trend
