// raw HEX: any request, for support.

#include "cli/Cli.h"
#include "cli/Poll.h"
#include "cli/Writes.h"
#include "modbus/Mbap.h"
#include "modbus/Signals.h"
#include "module/WriteJournal.h"

#include "codec/Module1.h"

#include <QJsonObject>

#include <cmath>

namespace cli {

namespace {

int runRaw(Invocation &inv)
{
    QString text = inv.args.join(u' ').trimmed();
    // "010300280008" as well as "01 03 00 28 00 08".
    if (!text.contains(u' ') && text.size() % 2 == 0)
        for (qsizetype i = text.size() - 2; i > 0; i -= 2)
            text.insert(i, u' ');
    const std::optional<QByteArray> request = GetByteArrForHexString(text);
    if (!request || request->size() < 2)
        return inv.fail(BadUsage,
                        QStringLiteral("raw takes the request in hex without CRC: station, function, "
                                       "data (01 03 00 28 00 08)"));
    const int station = quint8(request->at(0));
    if (station > 247)
        return inv.fail(BadUsage, QStringLiteral("station %1 is not 0 ... 247").arg(station));
    // To station 0 a write reaches every module.
    const bool isWrite = modbus::IsWriteFunction(quint8(request->at(1)));
    if (station == 0 && isWrite && !inv.broadcast)
        return inv.fail(BadUsage, QStringLiteral("a write to station 0 reaches every module on the line: add "
                                                 "--broadcast to send it"));
    // One request unless --retries asks for more: what came is what is shown.
    if (!inv.isSet("retries"))
        inv.line.retries = 0;
    modbus::Master master;
    if (const int st = inv.open(master))
        return st;
    // A write's reply is waited for through a signal: cut short, nobody would
    // know whether the module took it.
    std::optional<modbus::SignalCatcher> catcher;
    if (isWrite)
        catcher.emplace();
    // A write is accounted for as every write is: announced, and what became of it.
    tq84::WriteEntry entry{{QStringLiteral("raw ") + GetHEXString(*request), 0, {}, false},
                           tq84::WriteOutcome::NotSent, {}, {}};
    if (isWrite && modbus::SignalCatcher::caught()) {
        const int sig = modbus::SignalCatcher::caught();
        return inv.fail(128 + sig, EndText(PollLoop::End::Interrupted, sig) + QStringLiteral(": nothing was sent"),
                        QStringLiteral("interrupted"));
    }
    if (isWrite)
        WriteAnnouncer(inv)(entry.write);
    QByteArray reply, received;
    const modbus::Result r = master.raw(*request, reply, &received);
    entry.result = r;
    entry.outcome = r.ok() ? tq84::WriteOutcome::Written
                    : r.status == modbus::Status::Exception ? tq84::WriteOutcome::Refused
                                                            : tq84::WriteOutcome::NoAnswer;
    const QString replyHex = received.isEmpty() ? QString() : GetHEXString(received);
    if (inv.json) {
        QJsonObject doc{
            {QStringLiteral("request"), GetHEXString(master.isTcp() ? *request : WithCRC(*request))},
            {QStringLiteral("reply"), received.isEmpty() ? QJsonValue() : QJsonValue(replyHex)},
            {QStringLiteral("status"), modbus::StatusWord(r.status)},
            {QStringLiteral("latency_ms"), std::round(master.lastLatencyMs() * 1000) / 1000}};
        if (r.status == modbus::Status::Exception)
            doc.insert(QStringLiteral("exception"), modbus::ExceptionName(r.exception));
        if (isWrite)
            doc.insert(QStringLiteral("outcome"), tq84::OutcomeWord(entry.outcome));
        if (!r.ok())
            doc.insert(QStringLiteral("error"), r.text);
        inv.printJson(doc);
    } else if (!received.isEmpty()) {
        inv.out << replyHex << Qt::endl;
    }
    if (BroadcastCollided(station, r) && isWrite)
        return inv.collided(QStringLiteral("raw"));
    if (isWrite)
        if (const QString why = Flush(inv.out, QStringLiteral("standard output")).error(); !why.isEmpty())
            return inv.fail(OutputFailed, why + QStringLiteral("; ") + entry.line());
    // A signal in the write: it was finished, and the run ends for it.
    if (const int sig = isWrite ? modbus::SignalCatcher::caught() : 0) {
        inv.err << "tq84ctl: " << EndText(PollLoop::End::Interrupted, sig) << ": " << entry.line() << Qt::endl;
        return 128 + sig;
    }
    if (r.ok())
        return Done;
    const int status = inv.fail(r);
    if (isWrite && entry.outcome == tq84::WriteOutcome::NoAnswer)
        inv.err << "tq84ctl: " << entry.line() << Qt::endl;
    return status;
}

} // namespace

extern const Command rawCommand = {
    "raw",
    "HEX",
    "Send any request (CRC appended) and print the reply in hex",
    "HEX is the request without CRC: station, function and data, as \"01 03 00 28 00 08\" or "
    "\"010300280008\". The request goes out once (unless --retries), and on a serial line the reply is read "
    "until the line has been quiet for 3.5 characters, within the reply time, whatever the function, so "
    "any request gets its whole reply. What came is printed in hex with its CRC, also when it is an "
    "exception (status 3), comes from another station or has a bad CRC (status 2). A write to station 0 "
    "needs --broadcast; replies that collided are status 6.\n\n"
    "JSON: {\"request\", \"reply\" (every byte received, null without any), \"status\", \"latency_ms\", "
    "\"exception\" (its name, for an exception), \"error\" (when not ok)}",
    {},
    runRaw,
    1,
    -1};

} // namespace cli
