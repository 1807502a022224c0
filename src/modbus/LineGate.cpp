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

bool LineGate::isNext(const Waiter *w) const
{
    const Waiter *best = nullptr;
    bool ownerWaits = false;
    for (const Waiter *o : m_waiting)
        ownerWaits = ownerWaits || o->kind == Kind::Owner;
    const auto rank = [&](const Waiter *o) {
        // Writes always go first; the others' reads only while they have credit.
        if (o->kind == Kind::Write)
            return 0;
        if (o->kind == Kind::Command)
            return ownerWaits && m_credit < OwnerTurnsPerOther ? 2 : 1;
        if (o->kind == Kind::Outside && ownerWaits && m_credit < OwnerTurnsPerOther)
            return 3;
        return 2;
    };
    for (const Waiter *o : m_waiting)
        if (!best || rank(o) < rank(best) || (rank(o) == rank(best) && o->arrival < best->arrival))
            best = o;
    return best == w;
}

void LineGate::enter(Kind kind, quint64 arrival)
{
    std::unique_lock lock(m_mutex);
    const Waiter me{kind, arrival ? arrival : ++m_arrivals};
    m_waiting.push_back(&me);
    m_changed.wait(lock, [&] { return !m_busy && isNext(&me); });
    bool ownerWaits = false;
    for (const Waiter *o : m_waiting)
        ownerWaits = ownerWaits || (o != &me && o->kind == Kind::Owner);
    m_waiting.remove(&me);
    m_busy = true;
    if (kind == Kind::Owner)
        m_credit = std::min(OwnerTurnsPerOther, m_credit + 1);
    else if (kind != Kind::Write && ownerWaits)
        m_credit = 0;
}

void LineGate::leave()
{
    {
        const std::lock_guard lock(m_mutex);
        m_busy = false;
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
