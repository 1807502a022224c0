/*
 * Turns a finished reply into the timed pieces the line sends, first replacing or corrupting its
 * bytes and then adding delay and split, and sets those same faults from the words of a mode
 * command.
 */
#include "Faults.h"

namespace sim {

std::vector<Piece> Faults::shape(Bytes reply, std::mt19937 &rng)
{
    // Flood wins over garbage and garbage over a bad CRC, so one of them shapes the bytes; delay
    // and split then work on the result.
    if (flood > 0) {
        reply.resize(flood);
        for (auto &b : reply)
            b = rng() & 0xFF;
        flood = 0;
    } else if (garbage) {
        std::uniform_int_distribution<int> len(1, 16);
        reply.resize(len(rng));
        for (auto &b : reply)
            b = rng() & 0xFF;
        // Random bytes pass the CRC once in 65536 answers: garbage must
        // never read as a frame, or a test of it fails by chance.
        if (crcOk(reply))
            reply.back() ^= 0x01;
    } else if (badCrc && reply.size() >= 2) {
        reply.back() ^= 0x5A;
    }
    const long long due = delayMs * Ms;
    if (splitMs > 0 && reply.size() > 1) {
        // An odd size puts the extra byte in the second piece: 7 bytes go out as 3 and 4.
        const size_t half = reply.size() / 2;
        return {{due, Bytes(reply.begin(), reply.begin() + half)},
                {due + splitMs * Ms, Bytes(reply.begin() + half, reply.end())}};
    }
    return {{due, std::move(reply)}};
}

bool Faults::setMode(const std::vector<std::string> &w)
{
    // The caller must pass at least two words.
    const std::string &m = w[1];
    long a = 0;
    const bool arg = w.size() == 3 && parseInt(w[2], a) && a >= 0;
    if (m == "normal" && w.size() == 2)
        *this = Faults{};
    else if (m == "no-answer" && w.size() == 2)
        noAnswer = true;
    else if (m == "bad-crc" && w.size() == 2)
        badCrc = true;
    else if (m == "garbage" && w.size() == 2)
        garbage = true;
    else if (m == "delay" && arg)
        delayMs = a;
    else if (m == "split" && arg)
        splitMs = a;
    else if (m == "flood" && arg)
        flood = a;
    else
        return false;
    return true;
}

} // namespace sim
