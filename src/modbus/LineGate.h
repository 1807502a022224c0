#pragma once
// Whose turn it is on a shared line: one exchange at a time, in the order
// they came, writes first and then the requests of a command under way (a
// calibrate's samples, a restore's read-back), then the owner's polls and the
// outside masters' reads. While the owner waits, the others' reads go ahead
// of it at most once for every four of its own turns, so that a busy client
// cannot take the line from the collector.

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace modbus {

class LineGate
{
public:
    enum class Kind { Write, Command, Owner, Outside };
    using Clock = std::chrono::steady_clock;

    // The place in line of something that came now.
    quint64 arrival();

    // Holds the line for its life. A thread that holds it already (an open
    // that closes first, a request inside the client's turn) passes through.
    class Turn
    {
    public:
        // gate null: no gate, nothing held. arrival 0: now.
        Turn(LineGate *gate, Kind kind, quint64 arrival = 0);
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

    private:
        LineGate *m_gate = nullptr;
    };

private:
    struct Waiter
    {
        Kind kind;
        quint64 arrival;
    };
    bool isNext(const Waiter *w) const;
    void enter(Kind kind, quint64 arrival);
    void leave();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<const Waiter *> m_waiting;
    bool m_busy = false;
    quint64 m_arrivals = 0;
    int m_credit = OwnerTurnsPerOther; // the others' reads ahead of a waiting owner, in quarters
    static constexpr int OwnerTurnsPerOther = 4;
};

} // namespace modbus
