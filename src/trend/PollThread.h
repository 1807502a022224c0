#pragma once
// Polls the module on a thread of its own, so that a slow or silent line never
// holds up the window. The reader does the blocking work; the poller times it
// and hands each result to the window's thread.

#include "module/LogCsv.h"

namespace tq84
{
class Client;
}

#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>

namespace trend
{

// One poll, blocking, on the poll thread.
class TrendReader
{
public:
    virtual ~TrendReader() = default;
    // A row with the readings, or with the status of what went wrong; text
    // says it in words for the status line.
    virtual tq84::LogRow poll(QString &text) = 0;
    // The module polled, for work between two polls (writing offsets); none
    // for a reader that has no module.
    virtual tq84::Client *client() { return nullptr; }
    virtual int station() const { return 0; }
};

using ReaderFactory = std::function<std::unique_ptr<TrendReader>()>;

class PollThread : public QObject
{
    Q_OBJECT
public:
    // The factory runs on the poll thread, so the reader is made, used and
    // destroyed there.
    PollThread(ReaderFactory factory, int intervalMs, QObject *parent = nullptr);
    // Waits for the poll in progress, if one is.
    ~PollThread() override;

    void start();
    // Asks the thread to end after the poll in progress; returns at once.
    void stop();
    // Runs job on the poll thread between two polls, with its reader; it
    // reports back by itself (a queued call to the window's thread). Nothing
    // runs when the poller is not running.
    void exec(std::function<void(TrendReader &)> job);
    bool isRunning() const { return m_thread.isRunning(); }

signals:
    // Queued to the thread the poller was made on.
    void polled(const tq84::LogRow &row, const QString &text);

private:
    ReaderFactory m_factory;
    int m_intervalMs;
    QThread m_thread;
    QPointer<QObject> m_worker;
};

} // namespace trend
