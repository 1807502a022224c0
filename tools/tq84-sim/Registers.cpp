#include "Registers.h"

#include "Basics.h"

namespace sim {

const Range *rangeOf(int reg)
{
    for (const Range &r : Map)
        if (reg >= r.first && reg <= r.last)
            return &r;
    return nullptr;
}

bool parseChannel(const std::string &s, int &ch)
{
    long v;
    if (!parseInt(s, v) || v < 1 || v > Channels)
        return false;
    ch = static_cast<int>(v) - 1;
    return true;
}

} // namespace sim
