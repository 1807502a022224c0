#pragma once
// The program that holds a serial line shares it while it holds it: on a
// UNIX socket next to the port's lock, for our own programs, and on Modbus
// TCP listeners for outside masters. Both speak Modbus TCP framing. Every
// request goes to the line in its turn (LineGate) among the owner's own, and
// its answer to the client that asked, under that client's transaction id.

#include "modbus/Master.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace modbus {

class LineGate;

// The socket of a device's share, beside its lock: /run/lock/LCK..ttyUSB0 ->
// /run/lock/tq84..ttyUSB0. Empty where there is no lock folder.
QString ShareSocketPath(const QString &device);
// The share of a device whose owner is alive; none otherwise.
std::optional<LineOwner> FindShare(const QString &device);
// Removes the share files of a device whose lock the caller has just taken:
// another process's are a dead owner's, removed as its stale lock is.
void RemoveStaleShare(const QString &device);
// A connection to a share's socket, or -1 and why not.
int ConnectLocal(const QString &path, QString &why);
// Why a client may not go through owner as asked: a rate, parity or stop
// bits it gave that differ from the owner's; empty when it may.
QString SharedLineConflict(const Line &asked, const LineOwner &owner);
// "tq84ctl export (process 2177)"
QString OwnerText(const LineOwner &owner);
// "COM4 is shared by tq84ctl export (process 2177): going through it"
QString SharedLineNotice(const QString &port, const LineOwner &owner);
// "the line's owner went away", as clients say it.
QString OwnerGoneText();

// A failure on the owner's line as the client's answer: exception 0x0B (the
// target did not respond) or 0x0A (the line is lost), as a Modbus TCP
// gateway says it; for our own clients followed by the status word and the
// text, so that they say what they would say on the port itself.
QByteArray FailurePdu(int function, const Result &r, bool withWords);
// The failure such an answer tells, when it carries the words.
std::optional<Result> FromFailurePdu(const QByteArray &pdu);

struct ShareOptions
{
    QString program;        // how clients are told who holds the line
    QStringList listen;     // HOST:PORT of each Modbus TCP listener
    bool tcpWrites = false; // writes over TCP; the local socket always takes them
    int maxClients = 32;    // connections at once, over all listeners
    bool reopen = false;    // a lost line is opened again for the next request
};

// One thing the share did, for the owner's metrics.
struct ShareEvent
{
    enum Kind { Served, RefusedWrite, Refused, Dropped } kind = Served;
    bool tcp = false;        // the client came over TCP
    double waitSeconds = 0;  // Served: from arrival to its turn on the line
};

class LineShare
{
public:
    // master is opened by the owner and outlives the share; the share takes
    // its turns on it.
    LineShare(Master &master, ShareOptions options);
    ~LineShare();
    LineShare(const LineShare &) = delete;
    LineShare &operator=(const LineShare &) = delete;

    // Binds the socket and the listeners and starts serving; empty when it
    // does, else why not (nothing is left bound). warnings: what the owner
    // should say (a listener open to the network).
    QString start(QStringList *warnings = nullptr);
    QString socketPath() const;
    // The port each listener took, in the order of options.listen.
    QList<int> tcpPorts() const;
    // Called from the share's threads.
    void setObserver(std::function<void(const ShareEvent &)> observer);

    struct Counts
    {
        qint64 local = 0, tcp = 0, refusedWrites = 0, refused = 0, dropped = 0;
    };
    Counts counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace modbus
