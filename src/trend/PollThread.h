#pragma once
// Polls the module on a thread of its own, so that a slow or silent line never
// holds up the window. The reader does the blocking work; the poller times it
// and hands each result to the window's thread.

#include "module/LogCsv.h"

#include <QObject>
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
    bool isRunning() const { return m_thread.isRunning(); }

signals:
    // Queued to the thread the poller was made on.
    void polled(const tq84::LogRow &row, const QString &text);

private:
    ReaderFactory m_factory;
    int m_intervalMs;
    QThread m_thread;
};

} // namespace trend
