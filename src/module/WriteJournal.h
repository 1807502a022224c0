#pragma once
// The one way the master's side changes a module: every write is announced
// before it goes out, sent unless a signal has come, read back, and its
// outcome kept, so that however a command ends it can say what the module
// now holds against what it meant to write.

#include "module/Client.h"

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace tq84 {

enum class WriteOutcome {
    NotSent,     // never left the program: the module keeps what it had
    Written,     // answered and read back the same (the restart: answered)
    Differs,     // answered, but the module holds something else
    NotReadBack, // answered, but its read-back was not: most likely held
    NoAnswer,    // sent, never answered: the module may hold it or not
    Refused,     // the module refused it (an exception): it keeps what it had
};
// "not-sent", "written", "differs", "not-read-back", "no-answer", "refused".
QString OutcomeWord(WriteOutcome o);

struct WriteEntry
{
    Write write;
    WriteOutcome outcome = WriteOutcome::NotSent;
    modbus::Result result; // of the exchange, once sent
    QList<quint16> holds;  // what the read-back found; empty when none came

    // The module may now hold something else than before this write.
    bool mayHaveChanged() const;
    // "offset CH1 = 0.4: written and read back", "...: written, the module
    // holds 0.3", "...: not sent".
    QString line() const;
    // {"what", "status", "outcome", "holds"}: status is the exchange's word
    // ("not-sent" before it), holds the values read back in words, or null.
    QJsonObject json() const;
};

class WriteJournal
{
public:
    // Called with each write just before it goes out.
    using Announce = std::function<void(const Write &)>;

    WriteJournal(Client &client, int station, Announce announce = {});

    // Writes meant to go out next, in order: each stays "not sent" until
    // applied, so that an end before them still names them.
    void plan(const QList<Write> &writes);
    // Sends the first planned write not yet sent, unless a signal has come
    // (then it stays not sent and stopped() is true); its entry. Nothing
    // planned: a NotSent entry of an empty write.
    const WriteEntry &applyNext();
    // Applies w: the next planned write when it is w, else w planned after
    // the others, which go first (stopping at one that fails).
    const WriteEntry &apply(const Write &w);
    // Applies every planned write in order, stopping at the first that is
    // not written and read back, or at a signal; true when all were.
    bool applyPlanned();

    // Writes that make one unit (a module being commissioned) all go out
    // even after a signal: the run stops once the unit is finished.
    void finishOnSignal() { m_finishOnSignal = true; }
    // A signal came before a write could be sent.
    bool stopped() const { return m_stopped; }
    const QList<WriteEntry> &entries() const { return m_entries; }
    int station() const { return m_station; }
    Client &client() { return m_client; }
    // Some write may have reached the module.
    bool anySent() const;
    // Every entry written and read back.
    bool allWritten() const;
    // One line() per entry.
    QStringList lines() const;
    QJsonArray json() const;

private:
    Client &m_client;
    int m_station;
    Announce m_announce;
    QList<WriteEntry> m_entries;
    bool m_stopped = false;
    bool m_finishOnSignal = false;
};

} // namespace tq84
