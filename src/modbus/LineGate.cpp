#include "modbus/LineGate.h"

#include <algorithm>

namespace modbus {

namespace {

// The gates this thread holds: a turn inside a turn is the same turn.
thread_local const LineGate *t_holding = nullptr;

} // namespace

quint64 LineGate::arrival()
{
    const std::lock_guard lock(m_mutex);
    return ++m_arrivals;
}

int LineGate::waiting()
{
    const std::lock_guard lock(m_mutex);
    return int(m_waiting.size());
}

bool LineGate::ownerPolling(Clock::time_point now) const
{
    for (const Waiter *o : m_waiting)
        if (o->kind == Kind::Owner)
            return true;
    return now - m_ownerLeft < OwnerGap;
}

bool LineGate::isNext(const Waiter *w, Clock::time_point now) const
{
    const bool owner = ownerPolling(now);
    const auto rank = [&](const Waiter *o) {
        // Writes always go first; the others' reads ahead of a polling owner
        // only with credit.
        if (o->kind != Kind::Write && o->kind != Kind::Owner && owner && m_credit < Clock::duration::zero())
            return 3;
        return precedence(o->kind);
    };
    const Waiter *best = nullptr;
    for (const Waiter *o : m_waiting)
        if (!best || rank(o) < rank(best) || (rank(o) == rank(best) && o->arrival < best->arrival))
            best = o;
    // Held back for an owner between two polls, which is not waiting yet.
    return best == w && rank(w) != 3;
}

void LineGate::enter(Kind kind, quint64 arrival)
{
    std::unique_lock lock(m_mutex);
    const Waiter me{kind, arrival ? arrival : ++m_arrivals};
    m_waiting.push_back(&me);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!m_busy && isNext(&me, now))
            break;
        // A read held back for a polling owner looks again once the owner's gap is over.
        if (!m_busy && kind != Kind::Owner && kind != Kind::Write)
            m_changed.wait_until(lock, m_ownerLeft + OwnerGap);
        else
            m_changed.wait(lock);
    }
    const Clock::time_point now = Clock::now();
    m_guarded = kind != Kind::Owner && kind != Kind::Write && ownerPolling(now);
    m_waiting.remove(&me);
    m_busy = true;
    m_holder = kind;
    m_began = now;
}

void LineGate::leave()
{
    {
        const std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        m_busy = false;
        if (m_holder == Kind::Owner) {
            m_ownerLeft = now;
            const auto earned = std::chrono::duration_cast<Clock::duration>((now - m_began) * (OthersShare / (1 - OthersShare)));
            m_credit = std::min(MaxCredit, m_credit + earned);
        } else if (m_guarded) {
            m_credit -= now - m_began;
        }
    }
    m_changed.notify_all();
}

LineGate::Turn::Turn(LineGate *gate, Kind kind, quint64 arrival)
{
    if (!gate || t_holding == gate)
        return;
    gate->enter(kind, arrival);
    t_holding = gate;
    m_gate = gate;
}

LineGate::Turn::~Turn()
{
    if (!m_gate)
        return;
    t_holding = nullptr;
    m_gate->leave();
}

} // namespace modbus
