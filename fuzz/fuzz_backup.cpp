// A backup file from anywhere, parsed and checked as restore does before it
// writes anything. A file refused says why, and restore sends nothing for it;
// a file accepted restores exactly what it says: the frames restore plans,
// decoded again, write the file's offsets and settings and nothing else, and
// the settings saved again read back the same.
#include "FuzzInput.h"

#include "cli/Cli.h"
#include "codec/Module1.h"
#include "module/Backup.h"
#include "module/Map.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <cmath>
#include <unistd.h>

using fuzz::require;
using tq84::Field;

namespace {

QString g_path;
constexpr int Station = 7; // the module restore is asked to write

// Where a backup keeps a block value: a number under its key, a position under key_index.
QString storedKey(const tq84::RegisterInfo &r)
{
    return QLatin1String(r.key) + (r.block.kind == tq84::Kind::Number ? "" : "_index");
}

// The registers a file's values go to, read from its JSON and the map alone.
QMap<int, quint16> fileWrites(const QJsonObject &o, bool withStation)
{
    QMap<int, quint16> w;
    const QJsonArray offsets = o.value(QStringLiteral("offsets")).toArray();
    for (int ch = 0; ch < tq84::Channels; ++ch)
        w[tq84::Register(Field::Offsets).reg + ch] =
            quint16(qint16(std::lround(offsets[ch].toDouble() * 10)));
    for (const tq84::RegisterInfo *r : tq84::BlockRegisters())
        if (r->isSetting() && (r->field != Field::Station || withStation))
            w[r->reg] = quint16(o.value(storedKey(*r)).toDouble());
    return w;
}

// The registers the planned frames write, each frame checked as a request.
QMap<int, quint16> plannedWrites(const QJsonArray &frames)
{
    QMap<int, quint16> w;
    for (const QJsonValue &f : frames) {
        const std::optional<QByteArray> b = GetByteArrForHexString(f.toObject().value(QStringLiteral("frame")).toString());
        require(b && b->size() >= 8 && CheckCRC(*b, int(b->size())), "a planned frame is a whole frame");
        const QByteArray &r = *b;
        require(quint8(r[0]) == Station, "a planned frame goes to the station asked");
        const int reg = quint8(r[2]) << 8 | quint8(r[3]);
        if (r[1] == '\x06') {
            require(r.size() == 8, "a write of one is eight bytes");
            w[reg] = quint16(quint8(r[4]) << 8 | quint8(r[5]));
        } else {
            require(r[1] == '\x10', "a planned frame writes registers");
            const int count = quint8(r[4]) << 8 | quint8(r[5]);
            require(quint8(r[6]) == 2 * count && r.size() == 9 + 2 * count, "a write of several holds its count");
            for (int i = 0; i < count; ++i) {
                require(!w.contains(reg + i), "no register is planned twice");
                w[reg + i] = quint16(quint8(r[7 + 2 * i]) << 8 | quint8(r[8 + 2 * i]));
            }
        }
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = QDir::tempPath() + QStringLiteral("/fuzz_backup.%1.json").arg(::getpid());
    std::atexit([] { QFile::remove(g_path); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const platform::Expected<tq84::Settings> p = tq84::ParseBackup(text);
    const QJsonObject o = QJsonDocument::fromJson(text).object();

    if (p) {
        require(o.value(QStringLiteral("format")) == QStringLiteral("tq84-backup"), "a backup names its format");
        const tq84::Info &i = p->info;
        for (const tq84::RegisterInfo *r : tq84::BlockRegisters())
            require(o.value(storedKey(*r)).toDouble() == i.*r->block.member, "the settings are the file's");
        const QJsonArray offsets = o.value(QStringLiteral("offsets")).toArray();
        for (int ch = 0; ch < tq84::Channels; ++ch) {
            require(std::fabs(offsets[ch].toDouble() * 10 - p->offsets[ch]) < 1e-6,
                    "an offset is the file's");
            require(p->offsets[ch] >= tq84::OffsetMinTenths && p->offsets[ch] <= tq84::OffsetMaxTenths,
                    "an offset the module takes");
        }
        require(i.station >= tq84::StationMin && i.station <= tq84::StationMax && tq84::SettableBaudIndex(i.baudIndex),
                "a station and a rate the module can be set to");
        // Saved again, it reads back the same.
        const QByteArray again = QJsonDocument(tq84::BackupJson(*p, {}, 0, QDateTime::currentDateTime())).toJson();
        const platform::Expected<tq84::Settings> back = tq84::ParseBackup(again);
        require(back.has_value(), "a backup saved again is read");
        const tq84::Info &b = back->info;
        for (const tq84::RegisterInfo *r : tq84::BlockRegisters())
            require(b.*r->block.member == i.*r->block.member, "a backup saved again holds the same settings");
        require(back->offsets == p->offsets, "a backup saved again holds the same offsets");
    } else {
        require(!p.error().isEmpty(), "a refused backup says why");
    }

    // restore as a user runs it, showing its frames instead of sending them.
    QFile f(g_path);
    require(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size(), "the file is written");
    f.close();
    const bool withStation = size % 2;
    QStringList args{QStringLiteral("restore"), QStringLiteral("--dry-run"), QStringLiteral("--json"),
                     QStringLiteral("--station"), QString::number(Station), g_path};
    if (withStation)
        args << QStringLiteral("--with-station");
    QString out, err;
    QTextStream os(&out), es(&err);
    const int status = cli::Run(args, os, es);
    os.flush();
    es.flush();
    const QJsonObject doc = QJsonDocument::fromJson(out.toUtf8()).object();
    if (!p) {
        require(status == cli::BadUsage, "restore refuses what the check refuses");
        require(err.contains(p.error()) && err.contains(QStringLiteral("nothing was written")),
                "restore says why and that nothing was written");
        require(!doc.contains(QStringLiteral("frames")), "no frame is planned for a refused file");
        return 0;
    }
    require(status == cli::Done, "restore takes what the check takes");
    require(plannedWrites(doc.value(QStringLiteral("frames")).toArray()) == fileWrites(o, withStation),
            "the planned frames write the file's values and nothing else");
    return 0;
}
