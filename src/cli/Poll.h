#pragma once
// What watch and log share: the temperatures of one or more stations, polled
// round after round until --count, --duration, a signal or a lost line (or,
// reconnecting, through a lost line), and the tally of every poll.

#include "cli/Cli.h"
#include "modbus/Backoff.h"
#include "module/Client.h"

#include <QCoreApplication>
#include <QDateTime>

#include <array>
#include <atomic>
#include <functional>
#include <optional>

namespace cli
{

struct PollPlan {
    QList<int> stations{0};
    qint64 intervalMs = 1000; // from the start of one round to the next; 0: back to back
    std::optional<int> count; // rounds
    std::optional<qint64> durationMs;
    // A lost port does not end the polls: each round tries to open it again,
    // and a round that cannot is one port-error poll per station, at least
    // ReconnectPaceMs apart.
    bool reconnect = false;
    // A station that stops answering is asked less often (modbus::Backoff)
    // when the round has others waiting for the line; false (--no-backoff)
    // asks every station every round.
    bool backoff = true;
};
inline constexpr qint64 ReconnectPaceMs = 1000;
// --no-backoff, for each command that polls.
inline constexpr const char *NoBackoffHelp =
    "Ask every station every round, also one that stopped answering (by default, after 3 polls without an "
    "answer it is asked after 2 s, then less and less often up to once a minute, and the polls between are "
    "skipped, so that it does not hold up the others; its first answer brings it back to every round).";

// --interval, --count, --duration and --station into a plan; Done, or
// BadUsage after saying why.
int ReadPollPlan(Invocation &inv, PollPlan &plan);
// "30", "30s", "1.5s", "500ms", "5m", "2h" in milliseconds.
std::optional<qint64> ParseDuration(const QString &text);

struct Poll {
    QDateTime time; // when the request went out
    int station = 0;
    modbus::Result result;
    tq84::Temperatures temps; // when answered
    double latencyMs = 0;     // request written to reply read
    bool reopened = false;    // the first poll after the port came back
    qint64 pauseMs = 0;       // the station's back-off pause after this poll; 0: asked every round
    QString note;             // the station is asked less often from now on, or again every round: said once
};

struct LatencySummary {
    double min = 0, median = 0, p95 = 0, max = 0;
};
// Nearest-rank percentiles; nullopt for no values.
std::optional<LatencySummary> Summarise(QList<double> values);

// Every poll of one station, counted.
struct StationTally {
    int station = 0;
    int polls = 0, answered = 0, timeouts = 0, late = 0, crcErrors = 0, exceptions = 0, otherErrors = 0;
    int portErrors = 0; // while the port was lost, when reconnecting
    int skipped = 0;    // not asked, while backed off: no polls
    QList<double> latencies;                                             // of the answered polls
    bool keepLatencies = true; // a collector that runs for months keeps none
    std::array<std::optional<int>, tq84::Channels> last{}, min{}, max{}; // tenths, faults left out

    void add(const Poll &p);
    int errors() const { return crcErrors + exceptions + otherErrors; }
    // "12 polls, 11 answered, 1 timeouts, 0 late, 0 CRC errors, 0 exceptions, 0 other; latency ms min /
    // median / p95 / max 6.1 / 6.3 / 6.8 / 9.0". Late: the answer came after the time allowed.
    QString summary() const;
    QJsonObject json() const;
};

// A stop asked of polls that run on a thread of their own (each line of a
// site's collector), where the process's signals are another thread's.
class PollStop
{
public:
    PollStop();
    ~PollStop();
    PollStop(const PollStop &) = delete;
    PollStop &operator=(const PollStop &) = delete;
    // From any thread; sig: the signal it is for, 0 for none.
    void request(int sig = 0);
    bool requested() const { return m_requested; }
    int signal() const { return m_signal; }
    // Readable once requested.
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::atomic<bool> m_requested{false};
    std::atomic<int> m_signal{0};
};

// The polls of watch and log, one after the other on the calling thread.
class PollLoop
{
public:
    enum class End { Done, Interrupted, LineLost, OutputFailed };

    PollLoop(modbus::Master &master, const PollPlan &plan) : m_client(master), m_plan(plan) {}
    // Polls until the plan's end, a signal (SIGINT, SIGTERM, SIGHUP) or a lost
    // line; each poll goes to onPoll as it comes. A signal abandons the poll
    // under way at once (it is not reported); a second one ends the program.
    // With plan.reconnect a lost line is reopened instead, see PollPlan.
    End run(const std::function<void(const Poll &)> &onPoll);
    // From onPoll: the run ends after this poll, as OutputFailed (its rows
    // cannot be written).
    void stop() { m_stopped = true; }
    // Called after each round that took longer than its interval: how long
    // it took, and the pace the schedule keeps after it (the next step on it).
    void onOverrun(std::function<void(qint64 tookMs, qint64 paceMs)> f) { m_onOverrun = std::move(f); }
    // The signal that ended it (End::Interrupted), else 0.
    int signal() const { return m_signal; }
    // The polls end by stop instead of by the signals, which are left alone
    // (End::Interrupted, with stop's signal). The poll under way finishes.
    void setStop(const PollStop *stop) { m_stop = stop; }

private:
    // Opens the port again after it was lost; the failed poll when it cannot.
    bool reopen(Poll &p);
    // Whether the station is asked at nowMs; the skipped poll when it is not.
    bool askNow(Poll &p, qint64 nowMs) const;
    // The back-off's account of an ask that ended at endMs.
    void paced(Poll &p, qint64 endMs);

    tq84::Client m_client;
    PollPlan m_plan;
    modbus::Backoff m_backoff;
    bool m_stopped = false;
    int m_signal = 0;
    const PollStop *m_stop = nullptr;
    std::function<void(qint64, qint64)> m_onOverrun;
};

// Calls step after delayMs and then every intervalMs (from the start of one
// call to the next) on an event loop, until it returns false (Done) or a
// signal comes (SIGINT, SIGTERM, SIGHUP: Interrupted, the signal in *signal);
// the step under way finishes first.
PollLoop::End Repeat(qint64 delayMs, qint64 intervalMs, const std::function<bool()> &step,
                     int *signal = nullptr);
// Makes the application object an event loop needs, when there is none.
void NeedApp(std::optional<QCoreApplication> &app);

// "ended by Ctrl-C", "ended by SIGTERM", "ended: the line was lost", "done".
QString EndText(PollLoop::End end, int signal);

QList<StationTally> TalliesFor(const PollPlan &plan);
StationTally &TallyOf(QList<StationTally> &tallies, int station);
// "COM4 at 9600 8N1"
QString LineText(const modbus::Line &line);
// A poll does not hide a lost reply behind a second request, unless --retries says so.
void PollRetries(Invocation &inv);
// "12 rounds in 12.0 s, done" ("12 rounds and one cut short" when the end
// came amid one) and a line per station.
void PrintPollSummary(QTextStream &to, const QList<StationTally> &tallies, int rounds, double seconds,
                      const PollLoop &poller, PollLoop::End end);

// The exit status of a poll command: 128 + the signal that ended it; 4 when
// the line was lost; when no poll was ever answered 3 if the module refused
// some, else 2; otherwise 0.
int PollExit(const PollLoop &poller, PollLoop::End end, const QList<StationTally> &tallies);

} // namespace cli
