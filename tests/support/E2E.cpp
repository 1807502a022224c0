#include "E2E.h"

#include "serial/cComm.h"

#include <QFile>

#include <sys/resource.h>

E2EBench::E2EBench()
    : m_hadPortDir(qEnvironmentVariableIsSet("TQ84_PORT_DIR"))
{
    m_oldPortDir = qgetenv("TQ84_PORT_DIR");
    qputenv("TQ84_PORT_DIR", QFile::encodeName(m_dir.path()));
}

E2EBench::~E2EBench()
{
    // The window lets go of the line before the module goes.
    m_window.reset();
    m_sim.reset();
    if (m_hadPortDir)
        qputenv("TQ84_PORT_DIR", m_oldPortDir);
    else
        qunsetenv("TQ84_PORT_DIR");
}

bool E2EBench::startSim(const QStringList &args, const QString &portName)
{
    m_sim.reset();
    m_sim = std::make_unique<SimProcess>(args, portName, m_dir.path());
    if (!m_sim->isReady())
        qWarning("simulator: %s", qPrintable(m_sim->error()));
    return m_sim->isReady();
}

int E2EBench::simGet(int reg) const
{
    if (!m_sim)
        return -1;
    bool ok = false;
    const int v = m_sim->command(QStringLiteral("get %1").arg(reg)).toInt(&ok);
    return ok ? v : -1;
}

int E2EBench::simGetSigned(int reg) const
{
    const int v = simGet(reg);
    return v >= 0x8000 ? v - 0x10000 : v;
}

frmMain *E2EBench::loadWindow()
{
    m_window.reset();
    m_window = std::make_unique<frmMain>();
    return m_window.get();
}

bool E2EBench::openPort(const QString &portName, int baud, int stopIndex)
{
    auto *port = ctl<QComboBox>(QStringLiteral("ComboPort"));
    auto *rate = ctl<QComboBox>(QStringLiteral("Combt"));
    auto *stop = ctl<QComboBox>(QStringLiteral("StopBit"));
    if (!port || !rate || !stop)
        return false;
    const int p = port->findText(portName);
    const int r = rate->findText(QString::number(baud));
    if (p < 0 || r < 0 || stopIndex < 0 || stopIndex >= stop->count())
        return false;
    port->setCurrentIndex(p);
    rate->setCurrentIndex(r);
    stop->setCurrentIndex(stopIndex);
    click(QStringLiteral("cmdOpenPort"));
    return m_window->oComm() && m_window->oComm()->PortOpen();
}

bool E2EBench::click(const QString &name) const
{
    auto *b = ctl<QPushButton>(name);
    if (!b)
        return false;
    b->click();
    return true;
}

bool E2EBench::setText(const QString &name, const QString &text) const
{
    auto *e = ctl<QLineEdit>(name);
    if (!e)
        return false;
    e->setText(text);
    return true;
}

QString E2EBench::value(const QString &name) const
{
    if (auto *e = ctl<QLineEdit>(name))
        return e->text();
    if (auto *c = ctl<QComboBox>(name))
        return QString::number(c->currentIndex());
    return QStringLiteral("<no control %1>").arg(name);
}

QString E2EBench::monitor() const
{
    auto *m = ctl<QPlainTextEdit>(QStringLiteral("txtMonitor"));
    return m ? m->toPlainText() : QString();
}

long residentKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

qint64 cpuTimeMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}
