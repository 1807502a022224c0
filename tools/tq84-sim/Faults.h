#pragma once
// The fault modes of a module: what it does to a reply before it goes out.

#include "Basics.h"

#include <random>
#include <string>
#include <vector>

namespace sim {

// Part of a reply and when its first bit goes out, after the module's turn.
struct Piece {
    long long afterNs;
    Bytes bytes;
};

struct Faults {
    bool noAnswer = false;
    bool badCrc = false;
    bool garbage = false;
    long delayMs = 0;
    long splitMs = 0;
    long flood = 0; // bytes for the next request only
    long hangupAfter = 0;
    long silentAfterWrites = 0; // writes answered before it keeps quiet

    // The pieces a reply goes out as under these faults (all but noAnswer,
    // which the module keeps to itself); a flood is used up by one reply.
    std::vector<Piece> shape(Bytes reply, std::mt19937 &rng);
    // "mode NAME [N]" of the control channel; false for a mode it does not know.
    bool setMode(const std::vector<std::string> &w);
};

} // namespace sim
