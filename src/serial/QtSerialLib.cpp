#include "serial/QtSerialLib.h"

#include "platform/PortNames.h"
#include "serial/Global.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QtGlobal>


namespace {

struct ParityCode
{
    int code;
    QSerialPort::Parity parity;
};
constexpr int ParityMask = 24;
constexpr ParityCode parities[] = {{SioCode::ParityNone, QSerialPort::NoParity},
                                   {SioCode::ParityOdd, QSerialPort::OddParity},
                                   {SioCode::ParityEven, QSerialPort::EvenParity}};

// Data-bit codes 0..3 are 5..8 bits.
constexpr int DataBitsMask = 3;
constexpr int StopBitsMask = 4;

long rateOfCode(int code)
{
    Global::InitLineTables();
    for (int i = 0; i < Global::BaudCount; ++i)
        if (Global::BaudCodes[i] == code)
            return Global::BaudNames[i].toLong();
    return 0;
}

// A device with no modem-control lines (a pseudo-terminal) answers ENOTTY or
// EINVAL, which Qt reports as an unsupported operation.
bool unsupported(const QSerialPort &dev)
{
    return dev.error() == QSerialPort::UnsupportedOperationError;
}

bool isPseudoTerminal(const QSerialPort &dev)
{
#ifdef Q_OS_LINUX
    return IsPseudoTerminal(dev.handle());
#else
    Q_UNUSED(dev);
    return false;
#endif
}

} // namespace

QtSerialLib::QtSerialLib() = default;

QtSerialLib::~QtSerialLib()
{
    for (auto &[port, p] : m_ports)
        if (p.dev)
            p.dev->close();
}

QSerialPort *QtSerialLib::openDevice(int port)
{
    auto it = m_ports.find(port);
    if (it == m_ports.end() || !it->second.dev || !it->second.dev->isOpen())
        return nullptr;
    return it->second.dev.get();
}

int QtSerialLib::sio_open(int port)
{
    const QString name = SystemPortName(port);
    if (name.isEmpty())
        return SioError::BadPort;
    Port &p = m_ports[port];
    // Like the platform's ports, a port is opened once at a time.
    if (p.dev && p.dev->isOpen())
        return SioError::OpenFail;
    p.lost = false;
#ifndef Q_OS_WIN
    // The port list tries all hundred numbers: a missing device must cost no
    // more than a stat (Qt would create a lock file first).
    if (!QFileInfo::exists(name))
        return SioError::OpenFail;
#endif
    p.dev = std::make_unique<QSerialPort>();
    QSerialPort *dev = p.dev.get();
    dev->setPortName(name);
    // Qt's defaults (9600 8N1, no flow) are what a fresh port gets; the caller
    // sets the line with sio_ioctl next.
    QObject::connect(dev, &QSerialPort::errorOccurred, dev, [this, port](QSerialPort::SerialPortError e) {
        // A hung-up line keeps the descriptor readable and Qt repeats the
        // error at full speed: close the device at the first one.
        if (e == QSerialPort::ReadError || e == QSerialPort::ResourceError)
            deviceLost(port);
    });
    // The poll drains about 20 KB/s; a faster line (a flood, noise at 921600)
    // must fill the driver's buffer, as a UART overruns, not this process.
    dev->setReadBufferSize(ReadBufferBytes);
    if (!dev->open(QIODevice::ReadWrite)) {
        p.dev.reset();
        return SioError::OpenFail;
    }
    return 0;
}

void QtSerialLib::deviceLost(int port)
{
    // An open that fails reports its error too: that device was never ours.
    Port &p = m_ports[port];
    if (!p.dev || !p.dev->isOpen())
        return;
    p.lost = true;
    // Only closed here: the device is inside its own signal, it is released
    // at the next open or close.
    p.dev->close();
}

int QtSerialLib::sio_close(int port)
{
    auto it = m_ports.find(port);
    if (it == m_ports.end())
        return SioError::BadPort;
    Port &p = it->second;
    if (!p.dev)
        return SioError::BadPort;
    p.dev->close();
    p.dev.reset();
    return 0;
}

int QtSerialLib::sio_ioctl(int port, int baud, int mode)
{
    QSerialPort *dev = openDevice(port);
    if (!dev)
        return SioError::BadPort;
    const long rate = rateOfCode(baud);
    if (rate <= 0 || (mode & ~(ParityMask | DataBitsMask | StopBitsMask)) != 0)
        return SioError::BadParam;
    const ParityCode *parity = nullptr;
    for (const ParityCode &pc : parities)
        if (pc.code == (mode & ParityMask))
            parity = &pc;
    if (!parity)
        return SioError::BadParam;
    const auto bits = static_cast<QSerialPort::DataBits>(QSerialPort::Data5 + (mode & DataBitsMask));
    const auto stop = (mode & StopBitsMask) ? QSerialPort::TwoStop : QSerialPort::OneStop;

    bool ok = dev->setBaudRate(static_cast<qint32>(rate)) && dev->setDataBits(bits) && dev->setStopBits(stop);
    if (ok && !dev->setParity(parity->parity)) {
        // A Linux pseudo-terminal cannot hold a parity flag: the kernel clears
        // it, and Qt reads even parity back as refused (EINVAL) while odd passes
        // unnoticed. A pty carries no bits on a wire, so odd and even alike are
        // taken as done there and the line stays without parity.
        ok = unsupported(*dev) && isPseudoTerminal(*dev);
    }
    dev->clearError();
    return ok ? 0 : SioError::Failed;
}

int QtSerialLib::sio_flowctrl(int port, int mode)
{
    QSerialPort *dev = openDevice(port);
    if (!dev)
        return SioError::BadPort;
    QSerialPort::FlowControl flow;
    switch (mode) {
    case 0: flow = QSerialPort::NoFlowControl; break;
    case SioCode::FlowHw: flow = QSerialPort::HardwareControl; break;
    case SioCode::FlowSw: flow = QSerialPort::SoftwareControl; break;
    default: return SioError::BadParam; // QSerialPort has no RTS/CTS plus XON/XOFF
    }
    if (!dev->setFlowControl(flow)) {
        dev->clearError();
        return SioError::Failed;
    }
    return 0;
}

int QtSerialLib::setLine(int port, bool dtr, int mode)
{
    QSerialPort *dev = openDevice(port);
    if (!dev)
        return SioError::BadPort;
    if (mode != 0 && mode != 1)
        return SioError::BadParam;
    const bool ok = dtr ? dev->setDataTerminalReady(mode == 1) : dev->setRequestToSend(mode == 1);
    if (ok)
        return 0;
    // No modem-control lines to drive (a pseudo-terminal): nothing to set, so
    // the step counts as done. Any other refusal fails it.
    const bool noLines = unsupported(*dev);
    dev->clearError();
    return noLines ? 0 : SioError::Failed;
}

int QtSerialLib::sio_DTR(int port, int mode)
{
    return setLine(port, true, mode);
}

int QtSerialLib::sio_RTS(int port, int mode)
{
    return setLine(port, false, mode);
}

long QtSerialLib::sio_getbaud(int port)
{
    QSerialPort *dev = openDevice(port);
    return dev ? dev->baudRate() : 0;
}

int QtSerialLib::sio_GetWriteTimeouts(int port, quint32 &timeout)
{
    auto it = m_ports.find(port);
    timeout = it == m_ports.end() ? 0 : it->second.writeTimeout;
    return 0;
}

int QtSerialLib::sio_SetWriteTimeouts(int port, quint32 timeout)
{
    if (SystemPortName(port).isEmpty())
        return SioError::BadPort;
    m_ports[port].writeTimeout = timeout;
    return 0;
}

int QtSerialLib::sio_write(int port, const char *buf, int len)
{
    QSerialPort *dev = openDevice(port);
    if (!dev)
        return SioError::BadPort;
    if (len <= 0)
        return 0;
    // QSerialPort buffers the frame; flush() hands the driver what it takes now
    // without waiting and the event loop writes the rest, so the window thread
    // never waits for the line and the write timeout needs no wait.
    const qint64 n = dev->write(buf, len);
    if (n < 0)
        return SioError::Failed;
    dev->flush();
    return static_cast<int>(n);
}

int QtSerialLib::sio_read(int port, char *buf, int len)
{
    // The event loop runs between poll ticks and fills Qt's buffer, so this
    // only copies; no wait, not even a zero one (that would raise a timeout error).
    QSerialPort *dev = openDevice(port);
    if (!dev || len <= 0)
        return 0;
    const qint64 n = dev->read(buf, len);
    return n > 0 ? static_cast<int>(n) : 0;
}

bool QtSerialLib::sio_lost(int port)
{
    auto it = m_ports.find(port);
    return it != m_ports.end() && it->second.lost;
}

SerialLib &DefaultSerialLib()
{
    static QtSerialLib lib;
    return lib;
}
