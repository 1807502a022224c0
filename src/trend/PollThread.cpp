/*
 * Runs a timer and a blocking reader on a second thread. start() moves a Worker there, whose
 * begin() makes the reader and polls at once. Rows leave through the owner's polled signal, and
 * exec() queues jobs into the same event loop, so they fall between polls.
 */
#include "trend/PollThread.h"

#include <QTimer>

namespace trend
{

namespace
{

// Lives on the poll thread: a timer and the reader.
class Worker : public QObject
{
public:
    Worker(PollThread *owner, ReaderFactory factory, int intervalMs)
        : m_owner(owner), m_factory(std::move(factory)), m_intervalMs(intervalMs)
    {
    }

    void begin()
    {
        m_reader = m_factory();
        // Made here rather than in the constructor, so that the timer belongs to the poll thread
        // that starts it.
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(m_intervalMs);
        connect(m_timer, &QTimer::timeout, this, &Worker::pollOnce);
        m_timer->start();
        pollOnce();
    }

    void exec(const std::function<void(TrendReader &)> &job)
    {
        if (m_reader)
            job(*m_reader);
    }

private:
    void pollOnce()
    {
        if (!m_reader || QThread::currentThread()->isInterruptionRequested())
            return;
        QString text;
        const tq84::LogRow row = m_reader->poll(text);
        emit m_owner->polled(row, text);
    }

    PollThread *m_owner;
    ReaderFactory m_factory;
    int m_intervalMs;
    std::unique_ptr<TrendReader> m_reader;
    QTimer *m_timer = nullptr;
};

} // namespace

PollThread::PollThread(ReaderFactory factory, int intervalMs, QObject *parent)
    : QObject(parent), m_factory(std::move(factory)), m_intervalMs(std::max(1, intervalMs))
{
    m_thread.setObjectName(QStringLiteral("tq84-trend poll"));
}

PollThread::~PollThread()
{
    stop();
    // The worker holds a bare pointer to this object, so the thread must end before the members
    // go.
    m_thread.wait();
}

void PollThread::start()
{
    if (m_thread.isRunning())
        return;
    auto *worker = new Worker(this, m_factory, m_intervalMs);
    m_worker = worker;
    worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::started, worker, &Worker::begin);
    // Deletes the worker, and its reader, on the poll thread as that ends; m_worker then becomes
    // null.
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread.start();
}

void PollThread::exec(std::function<void(TrendReader &)> job)
{
    auto *worker = static_cast<Worker *>(m_worker.data());
    // The worker is also the call's context, so a job still queued when it is deleted is dropped.
    if (worker && m_thread.isRunning())
        QMetaObject::invokeMethod(worker, [worker, job = std::move(job)] { worker->exec(job); }, Qt::QueuedConnection);
}

void PollThread::stop()
{
    m_thread.requestInterruption();
    m_thread.quit();
}

} // namespace trend
