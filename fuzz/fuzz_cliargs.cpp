// Any argument vector to tq84ctl's command table. Every one ends in a clear
// error (status 1, "tq84ctl: why") or in a plan: help, frames shown by
// --dry-run (each a whole frame writing to a station), or a line opened with
// settings a serial port takes. A command line refused never gets as far as
// a port.
//
// The seam is the line itself: this program's own modbus_new_rtu stands in
// for libmodbus's, notes the line and fails as a missing device does, so
// that nothing is ever sent. Arguments are the input's NUL-separated parts,
// with '/' made '_': files go to a folder of this run's own (emptied after
// each run), and no tcp:// address reaches the network.
#include "FuzzInput.h"

#include "cli/Cli.h"
#include "codec/Module1.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

#include <modbus/modbus.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using fuzz::require;

namespace {

int g_opened = 0;
bool g_badLine = false;
std::unique_ptr<QTemporaryDir> g_portDir; // COM<n> names files here: none exist
std::unique_ptr<QTemporaryDir> g_workDir; // the commands' working folder

} // namespace

extern "C" modbus_t *modbus_new_rtu(const char *device, int baud, char parity, int dataBits, int stopBits)
{
    ++g_opened;
    g_badLine = g_badLine || !device || !*device || baud <= 0 || dataBits != 8 ||
                (parity != 'N' && parity != 'E' && parity != 'O') || (stopBits != 1 && stopBits != 2);
    errno = ENOENT;
    return nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // COM numbers name files of an empty folder, never this machine's ports;
    // nothing waits for a yes typed at a terminal.
    g_portDir = std::make_unique<QTemporaryDir>();
    g_workDir = std::make_unique<QTemporaryDir>();
    require(g_portDir->isValid() && g_workDir->isValid(), "the run's folders are made");
    qputenv("TQ84_PORT_DIR", g_portDir->path().toLocal8Bit());
    if (const int null = ::open("/dev/null", O_RDONLY); null >= 0)
        ::dup2(null, STDIN_FILENO);
    std::atexit([] {
        g_portDir.reset();
        g_workDir.reset();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QStringList args;
    if (size > 0)
        for (const QByteArray &a : QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\0'))
            args << QString::fromUtf8(a).replace(u'/', u'_');

    g_opened = 0;
    g_badLine = false;
    QString out, err;
    QTextStream os(&out), es(&err);
    // In the run's own folder only while the command runs: libFuzzer keeps its
    // corpus relative to the folder it was started in.
    const QString home = QDir::currentPath();
    require(QDir::setCurrent(g_workDir->path()), "into the run's folder");
    const int status = cli::Run(args, os, es);
    os.flush();
    es.flush();
    const QDir work(g_workDir->path());
    for (const QString &name : work.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        QFile::remove(work.filePath(name));
    require(QDir::setCurrent(home), "back to the starting folder");

    // What the run said, for the log of a finding.
    const auto said = [&](bool ok) {
        if (!ok)
            std::fprintf(stderr, "tq84ctl %s\nexit %d, %d lines opened\n%s%s", qPrintable(args.join(u' ')), status,
                         g_opened, qPrintable(out), qPrintable(err));
        return ok;
    };
    require(said(!g_badLine), "a line is opened only with settings a serial port takes");
    require(said(status == cli::Done || status == cli::BadUsage || status == cli::PortFailed ||
                status == cli::OutputFailed),
            "without a port a command is done, refused or fails at the port");
    if (status == cli::BadUsage)
        require(said(g_opened == 0), "a command line refused opens no port");
    // A plan shown instead of sent: every frame whole, to a station a write
    // may go to, writing registers.
    if (status == cli::Done && args.contains(QStringLiteral("--dry-run")) && g_opened == 0) {
        QStringList frames;
        for (const QString &line : out.split(u'\n')) {
            const QJsonObject doc = QJsonDocument::fromJson(line.toUtf8()).object();
            for (const QJsonValue &f : doc.value(QStringLiteral("frames")).toArray())
                frames << f.toObject().value(QStringLiteral("frame")).toString();
            static const QRegularExpression text(QStringLiteral("^((?:[0-9A-F]{2} )+[0-9A-F]{2})    "));
            if (const QRegularExpressionMatch m = text.match(line); m.hasMatch())
                frames << m.captured(1);
        }
        for (const QString &f : frames) {
            const std::optional<QByteArray> b = GetByteArrForHexString(f);
            require(said(b && b->size() >= 8 && CheckCRC(*b, int(b->size()))), "a planned frame is whole");
            require(said(quint8((*b)[0]) <= 247 && ((*b)[1] == '\x06' || (*b)[1] == '\x10')),
                    "a planned frame writes to a station");
        }
    }
    if (status != cli::Done)
        require(said(err.startsWith(QStringLiteral("tq84ctl: ")) || err.contains(QStringLiteral("\ntq84ctl: "))),
                "a failure says why");
    return 0;
}
