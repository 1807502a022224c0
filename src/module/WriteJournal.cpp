/*
 * Keeps a list of writes for one module and sends them in order, recording what became of each.
 * plan() appends entries as NotSent; apply() and applyPlanned() both send through applyNext(),
 * which takes the first NotSent entry and gives it its outcome, so no entry goes out twice. Once a
 * signal has stopped the journal, m_stopped stays set and nothing more is sent; the entries left
 * over still show as not sent in lines() and json().
 */
#include "module/WriteJournal.h"

#include "modbus/Signals.h"

#include <QJsonObject>

#include <algorithm>

namespace tq84 {

using modbus::Status;

QString OutcomeWord(WriteOutcome o)
{
    switch (o) {
    case WriteOutcome::NotSent:
        return QStringLiteral("not-sent");
    case WriteOutcome::Written:
        return QStringLiteral("written");
    case WriteOutcome::Differs:
        return QStringLiteral("differs");
    case WriteOutcome::NotReadBack:
        return QStringLiteral("not-read-back");
    case WriteOutcome::NoAnswer:
        return QStringLiteral("no-answer");
    case WriteOutcome::Refused:
        return QStringLiteral("refused");
    }
    return {};
}

bool WriteEntry::mayHaveChanged() const
{
    // No answer counts as a possible change: the write may have arrived and only its reply been
    // lost.
    return outcome != WriteOutcome::NotSent && outcome != WriteOutcome::Refused;
}

namespace {

QString holdsText(const WriteEntry &e)
{
    QStringList values;
    // Value i belongs to register reg + i, so two values read back from register 16 are worded as
    // registers 16 and 17.
    for (qsizetype i = 0; i < e.holds.size(); ++i)
        values << RegisterValueText(e.write.reg + int(i), e.holds[i]);
    return values.join(u' ');
}

} // namespace

QString WriteEntry::line() const
{
    QString how;
    switch (outcome) {
    case WriteOutcome::NotSent:
        how = QStringLiteral("not sent");
        break;
    case WriteOutcome::Written:
        how = write.readBack ? QStringLiteral("written and read back") : QStringLiteral("sent and answered");
        break;
    case WriteOutcome::Differs:
        how = QStringLiteral("written, but the module holds %1").arg(holdsText(*this));
        break;
    case WriteOutcome::NotReadBack:
        how = QStringLiteral("written, not read back (%1): the module most likely holds it").arg(result.text);
        break;
    case WriteOutcome::NoAnswer:
        how = result.status == Status::Late
                  ? QStringLiteral("sent, answered only late: the module most likely holds it")
                  : QStringLiteral("sent, no answer (%1): the module may hold it or not").arg(result.text);
        break;
    case WriteOutcome::Refused:
        how = QStringLiteral("refused (%1): the module keeps what it had").arg(result.text);
        break;
    }
    return write.what + QStringLiteral(": ") + how;
}

QJsonObject WriteEntry::json() const
{
    // Until the write is sent, result is still default-built, and its status would tell of an
    // exchange that did not happen.
    return {{QStringLiteral("what"), write.what},
            {QStringLiteral("status"), outcome == WriteOutcome::NotSent ? QStringLiteral("not-sent")
                                                                        : modbus::StatusWord(result.status)},
            {QStringLiteral("outcome"), OutcomeWord(outcome)},
            {QStringLiteral("holds"), holds.isEmpty() ? QJsonValue() : QJsonValue(holdsText(*this))}};
}

// Keeps a reference to client, which must outlive the journal.
WriteJournal::WriteJournal(Client &client, int station, Announce announce)
    : m_client(client), m_station(station), m_announce(std::move(announce))
{
}

void WriteJournal::plan(const QList<Write> &writes)
{
    for (const Write &w : writes)
        m_entries.append(WriteEntry{w, WriteOutcome::NotSent, {}, {}});
}

// The reference returned points into m_entries, where a later plan() or apply() may move the
// entries.
const WriteEntry &WriteJournal::applyNext()
{
    const auto next = std::find_if(m_entries.begin(), m_entries.end(),
                                   [](const WriteEntry &e) { return e.outcome == WriteOutcome::NotSent; });
    if (next == m_entries.end()) {
        static const WriteEntry none{};
        return none;
    }
    WriteEntry &e = *next;
    // Checked here, the one place a write leaves: after a signal nothing more does.
    if (m_stopped || (!m_finishOnSignal && modbus::SignalCatcher::caught())) {
        m_stopped = true;
        return e;
    }
    if (m_announce)
        m_announce(e.write);
    bool answered = false;
    e.result = m_client.apply(m_station, e.write, &answered, &e.holds);
    // The order matters: a refusal is told first, and an empty holds means a failed read-back only
    // once a reply came and a read-back was wanted. Sending 4 and reading back 3 gives Differs.
    if (e.result.status == Status::Exception)
        e.outcome = WriteOutcome::Refused;
    else if (!answered)
        e.outcome = WriteOutcome::NoAnswer;
    else if (!e.write.readBack)
        e.outcome = WriteOutcome::Written;
    else if (e.holds.isEmpty())
        e.outcome = WriteOutcome::NotReadBack;
    else
        e.outcome = e.holds == e.write.values ? WriteOutcome::Written : WriteOutcome::Differs;
    return e;
}

const WriteEntry &WriteJournal::apply(const Write &w)
{
    // Only the first unsent entry is compared, by register and values, so a repeat of a write
    // already sent goes out again as a new entry.
    const auto next = std::find_if(m_entries.begin(), m_entries.end(),
                                   [](const WriteEntry &e) { return e.outcome == WriteOutcome::NotSent; });
    if (next != m_entries.end() && next->write.reg == w.reg && next->write.values == w.values)
        return applyNext();
    m_entries.append(WriteEntry{w, WriteOutcome::NotSent, {}, {}});
    // Anything planned before it goes first.
    const WriteEntry *e = nullptr;
    // With A and B planned, applying C sends A, B, C. If B differs, C stays NotSent and is what
    // the caller gets, still due at the next applyNext().
    do
        e = &applyNext();
    while (e != &m_entries.last() && !m_stopped && e->outcome == WriteOutcome::Written);
    return m_entries.last();
}

bool WriteJournal::applyPlanned()
{
    // Tested first because applyNext() with nothing left returns a NotSent entry, which would read
    // as a failure; an empty plan thus gives true.
    while (std::any_of(m_entries.begin(), m_entries.end(),
                       [](const WriteEntry &e) { return e.outcome == WriteOutcome::NotSent; })) {
        const WriteEntry &e = applyNext();
        if (m_stopped || e.outcome != WriteOutcome::Written)
            return false;
    }
    return true;
}

bool WriteJournal::anySent() const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [](const WriteEntry &e) { return e.mayHaveChanged(); });
}

bool WriteJournal::allWritten() const
{
    // True for an empty journal; one entry not yet sent makes it false.
    return std::all_of(m_entries.begin(), m_entries.end(),
                       [](const WriteEntry &e) { return e.outcome == WriteOutcome::Written; });
}

QStringList WriteJournal::lines() const
{
    QStringList out;
    for (const WriteEntry &e : m_entries)
        out << e.line();
    return out;
}

QJsonArray WriteJournal::json() const
{
    QJsonArray a;
    for (const WriteEntry &e : m_entries)
        a.append(e.json());
    return a;
}

} // namespace tq84
