#pragma once
// Whose turn it is on a shared line: one exchange at a time, in the order
// they came, writes first and then the requests of a command under way (a
// calibrate's samples, a restore's read-back), then the owner's polls and the
// outside masters' reads. While the owner polls (it waits, or its last turn
// ended moments ago), the others' reads take at most 15 % of the line's time,
// so that a busy client cannot take the line from the collector.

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
    // Turns waiting to begin.
    int waiting();
    // Which kind goes first, lowest first, the credit aside: writes, then a
    // command's requests, then the owner's polls and the outside masters' reads.
    static int precedence(Kind kind) { return kind == Kind::Write ? 0 : kind == Kind::Command ? 1 : 2; }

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
    // The owner waits, or its last turn ended so lately that it is between two polls.
    bool ownerPolling(Clock::time_point now) const;
    bool isNext(const Waiter *w, Clock::time_point now) const;
    void enter(Kind kind, quint64 arrival);
    void leave();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<const Waiter *> m_waiting;
    bool m_busy = false;
    Kind m_holder = Kind::Owner;
    Clock::time_point m_ownerLeft{};
    quint64 m_arrivals = 0;
    bool m_guarded = false;        // the turn under way is another's read ahead of a polling owner
    Clock::time_point m_began{};   // of the turn under way
    Clock::duration m_credit = MaxCredit; // line time the others' reads may still take ahead of the owner
    // Of the line's time while the owner polls, the others' reads take at
    // most this share; a burst of a command's reads goes on the credit.
    static constexpr double OthersShare = 0.15;
    static constexpr Clock::duration MaxCredit = std::chrono::milliseconds(250);
    // Longer than an owner takes between two polls of a round.
    static constexpr std::chrono::milliseconds OwnerGap{20};
};

} // namespace modbus
