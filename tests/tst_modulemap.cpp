// The TQ84 map of the new programs against the window's catalogue, and the
// checks of what a user types, as tables.

#include "codec/Module1.h"
#include "device/Catalogue.h"
#include "modbus/Master.h"
#include "modbus/Ports.h"
#include "module/Backup.h"
#include "module/Client.h"
#include "module/Map.h"
#include "support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cerrno>

using namespace tq84;

namespace {

// Ties a button to its place in the module map. It holds no direction, so two buttons may share a
// target, as Command2 and Command3 do for the first offset; whether one reads or writes is taken
// from the frame it builds.
struct CatalogueTarget
{
    // The button's name as the catalogue spells it, used both to build the request and as the name
    // of the test row.
    const char *control;
    Field field;
    int channel; // 1..8 for one channel of a block, 0 for the whole field
};

// Which field of the module map each request button of the window addresses.
const CatalogueTarget catalogueTargets[] = {
    {"Command8", Field::Temperatures, 1},  {"Command9", Field::Temperatures, 2},
    {"Command10", Field::Temperatures, 3}, {"Command11", Field::Temperatures, 4},
    {"Command31", Field::Temperatures, 5}, {"Command30", Field::Temperatures, 6},
    {"Command29", Field::Temperatures, 7}, {"Command28", Field::Temperatures, 8},
    {"Command12", Field::Temperatures, 0}, {"Command2", Field::Offsets, 1},
    {"Command14", Field::Offsets, 2},      {"Command16", Field::Offsets, 3},
    {"Command18", Field::Offsets, 4},      {"Command39", Field::Offsets, 5},
    {"Command36", Field::Offsets, 6},      {"Command34", Field::Offsets, 7},
    {"Command32", Field::Offsets, 8},      {"Command22", Field::Offsets, 0},
    {"Command3", Field::Offsets, 1},       {"Command13", Field::Offsets, 2},
    {"Command15", Field::Offsets, 3},      {"Command17", Field::Offsets, 4},
    {"Command38", Field::Offsets, 5},      {"Command37", Field::Offsets, 6},
    {"Command35", Field::Offsets, 7},      {"Command33", Field::Offsets, 8},
    {"Command19", Field::Offsets, 0},      {"Command20", Field::Station, 0},
    {"Command21", Field::Station, 0},      {"Command7", Field::Baud, 0},
    {"Command6", Field::Baud, 0},          {"Command65", Field::Stop, 0},
    {"Command64", Field::Stop, 0},         {"Command57", Field::Parity, 0},
    {"Command60", Field::Parity, 0},       {"Command58", Field::Id, 0},
    {"Command59", Field::Restart, 0},      {"Command27", Field::Sensor, 0},
    {"Command26", Field::Sensor, 0},
};

// A backup that ParseBackup accepts, built anew at each call. damagedBackups changes one key of it
// at a time, so a refusal there can only come from that key.
QJsonObject goodBackup()
{
    Settings s;
    // backupRoundTrip expects these back as station 5, baud index 6, stop index 1, parity index 2,
    // sensor index 1 and id 0x1234.
    s.info = {5, 6, 1, 2, 1, 0x1234};
    // Tenths of a degree, with both ends of the range, 127 and -128, and different values at both
    // ends of the list so that a shifted or reversed order would show.
    s.offsets = {0, -5, 3, 127, -128, 0, 0, 10};
    modbus::Line line;
    line.port = QStringLiteral("COM4");
    // The time is fixed, with milliseconds and a zone offset, so the result does not depend on
    // when the test runs.
    return BackupJson(
        s, line, 0,
        QDateTime::fromString(QStringLiteral("2026-12-31T08:00:00.125+01:00"), Qt::ISODateWithMs));
}

} // namespace

class TestModuleMap : public QObject
{
    Q_OBJECT

private slots:
    void catalogueAddressesTheMap_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("field");
        QTest::addColumn<int>("channel");
        // The field travels as a plain int and is cast back in the test, which spares Field a
        // metatype declaration.
        for (const CatalogueTarget &t : catalogueTargets)
            QTest::newRow(t.control) << QString::fromLatin1(t.control) << int(t.field) << t.channel;
    }
    void catalogueAddressesTheMap()
    {
        QFETCH(QString, control);
        QFETCH(int, field);
        QFETCH(int, channel);
        // Every input a button may draw on gets a valid value, so BuildRequest does not refuse a
        // row for an empty field that has nothing to do with the address.
        RequestInputs in;
        in.slaveAddr = QStringLiteral("1");
        in.offsets.fill(QStringLiteral("0"));
        in.gprsAddr = QStringLiteral("1");
        in.btIndex = in.stopIndex = in.parityIndex = in.sensorIndex = 0;
        const RequestPlan plan = BuildRequest(control, in);
        QVERIFY2(plan.ok, qPrintable(plan.error));
        const std::optional<QByteArray> frame = GetByteArrForHexString(plan.requestText);
        // Six bytes cover station, function, register and the count or value after it, so the
        // reads up to index 5 below stay inside the frame.
        QVERIFY(frame && frame->size() >= 6);
        const int fn = quint8(frame->at(1));
        // High byte first. The casts matter where char is signed: 0xF4 would otherwise be negative
        // and spoil the sum. Bytes 01 F4 give 0x1F4.
        const int reg = quint8(frame->at(2)) << 8 | quint8(frame->at(3));
        const RegisterInfo &r = Register(Field(field));
        // Channels lie one register apart from the field's first. With the offsets starting at
        // 0x1F4, channel 3 is 0x1F4 + 2 = 0x1F6; channel 0, the whole field, starts at the first
        // register itself.
        QCOMPARE(reg, r.reg + (channel ? channel - 1 : 0));
        // Compares addresses, so the lookup must lead back to the very same map entry, also from a
        // register in the middle of a block.
        QCOMPARE(RegisterAt(reg), &r);
        if (fn == 0x03) {
            QVERIFY(r.readable);
            // In a read, bytes 4 and 5 are the register count: one for a single channel, the whole
            // field otherwise.
            QCOMPARE(quint8(frame->at(4)) << 8 | quint8(frame->at(5)), channel ? 1 : r.count);
        } else {
            QVERIFY(fn == 0x06 || fn == 0x10);
            QVERIFY(r.writable);
            // Only function 0x10 has a count here. In a 0x06 frame the same two bytes are the
            // value, which this test leaves alone.
            if (fn == 0x10)
                QCOMPARE(quint8(frame->at(4)) << 8 | quint8(frame->at(5)), r.count);
        }
    }

    // The table above leaves no request button out.
    void everyRequestButtonIsChecked()
    {
        // Goes the other way round, from the catalogue to the table, so a button added there
        // without a row above fails by name.
        for (const CatalogueEntry &e : Catalogue()) {
            // Entries of this kind are passed over and need no row in the table.
            if (e.data == RequestData::ResetOffsets)
                continue;
            // qstrcmp compares the letters; == on two char pointers would compare addresses.
            const auto found =
                std::find_if(std::begin(catalogueTargets), std::end(catalogueTargets),
                             [&](const CatalogueTarget &t) { return qstrcmp(t.control, e.control) == 0; });
            QVERIFY2(found != std::end(catalogueTargets), e.control);
        }
    }

    void temperatures_data()
    {
        QTest::addColumn<int>("raw");
        // INT_MIN can stand for a fault because a signed 16-bit reading never goes below -32768.
        QTest::addColumn<int>("tenths"); // INT_MIN: fault
        QTest::newRow("25.3") << 0x00FD << 253;
        // The register is signed: 0xFFFB is 65531 - 65536 = -5 tenths.
        QTest::newRow("-0.5") << 0xFFFB << -5;
        // Read as a number this would be -2048, but exactly this value means a fault. The next
        // row, -2047, is an ordinary reading again, so the test is for equality and not for a
        // range.
        QTest::newRow("fault marker") << 0xF800 << INT_MIN;
        QTest::newRow("one above the marker") << 0xF801 << -2047;
        QTest::newRow("lowest") << 0x8000 << -32768;
    }
    void temperatures()
    {
        QFETCH(int, raw);
        QFETCH(int, tenths);
        const std::optional<int> t = TemperatureTenths(quint16(raw));
        // Checked before the value is used, since a fault has none to compare.
        QCOMPARE(t.has_value(), tenths != INT_MIN);
        if (t)
            QCOMPARE(*t, tenths);
    }

    void offsets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("tenths"); // INT_MIN: refused
        QTest::newRow("-0.5") << "-0.5" << -5;
        QTest::newRow("whole") << "3" << 30;
        QTest::newRow("plus") << "+1.2" << 12;
        // An offset runs from -128 to 127 tenths. This row and the next are the last accepted
        // values, the two after them the first refused.
        QTest::newRow("top") << "12.7" << 127;
        QTest::newRow("bottom") << "-12.8" << -128;
        QTest::newRow("above") << "12.8" << INT_MIN;
        QTest::newRow("below") << "-12.9" << INT_MIN;
        // A second decimal is fine as long as it is zero: 1.50 is 15 whole tenths, while 1.25 in
        // the next row would need rounding and is refused.
        QTest::newRow("trailing zero") << "1.50" << 15;
        QTest::newRow("two decimals") << "1.25" << INT_MIN;
        // A general number parser would take this as 10; only plain decimals are accepted.
        QTest::newRow("exponent") << "1e1" << INT_MIN;
        QTest::newRow("comma") << "1,5" << INT_MIN;
        QTest::newRow("empty") << "" << INT_MIN;
        QTest::newRow("word") << "abc" << INT_MIN;
    }
    void offsets()
    {
        QFETCH(QString, text);
        QFETCH(int, tenths);
        const platform::Expected<int> t = ParseOffset(text);
        QCOMPARE(t.has_value(), tenths != INT_MIN);
        if (t)
            QCOMPARE(*t, tenths);
        else
            QVERIFY(!t.error().isEmpty());
    }

    void settings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // The register the setting is expected to go to; -1 marks text that must be refused, and
        // value16 then means nothing.
        QTest::addColumn<int>("reg"); // -1: refused
        QTest::addColumn<int>("value16");
        // Stations run from 1 to 247. Both ends are accepted here, and 0 and 248 just outside them
        // are refused.
        QTest::newRow("station 1") << "station"
                                   << "1" << 0x1E << 1;
        QTest::newRow("station 247") << "station"
                                     << "247" << 0x1E << 247;
        QTest::newRow("station 0") << "station"
                                   << "0" << -1 << 0;
        QTest::newRow("station 248") << "station"
                                     << "248" << -1 << 0;
        // Only decimal digits count, so 0x10 is not taken as 16.
        QTest::newRow("station hex") << "station"
                                     << "0x10" << -1 << 0;
        // The register takes an index and not the rate itself: 1200 is 2, 9600 is 5 and 115200 is
        // 11.
        QTest::newRow("baud 1200") << "baud"
                                   << "1200" << 0x1F << 2;
        QTest::newRow("baud 9600") << "baud"
                                   << "9600" << 0x1F << 5;
        QTest::newRow("baud 115200") << "baud"
                                     << "115200" << 0x1F << 11;
        // This rate has an index of its own, 8 as damagedBackups shows, and is refused all the
        // same.
        QTest::newRow("baud 43000 (window's guard)") << "baud"
                                                     << "43000" << -1 << 0;
        QTest::newRow("baud 56000 (no port runs it)") << "baud"
                                                      << "56000" << -1 << 0;
        QTest::newRow("baud 300 (not supported)") << "baud"
                                                  << "300" << -1 << 0;
        QTest::newRow("baud 14400") << "baud"
                                    << "14400" << -1 << 0;
        // Stop bits are stored as 0, 1 and 2 for 1, 1.5 and 2, so the number typed is not the
        // number written. The row with 2.0 shows that it is compared as a number and not as text.
        QTest::newRow("stop 1") << "stop"
                                << "1" << 0x22 << 0;
        QTest::newRow("stop 1.5") << "stop"
                                  << "1.5" << 0x22 << 1;
        QTest::newRow("stop 2.0") << "stop"
                                  << "2.0" << 0x22 << 2;
        QTest::newRow("stop 3") << "stop"
                                << "3" << -1 << 0;
        // Case does not matter in the word. Odd is 1 and even is 2.
        QTest::newRow("parity EVEN") << "parity"
                                     << "EVEN" << 0x23 << 2;
        QTest::newRow("parity odd") << "parity"
                                    << "odd" << 0x23 << 1;
        QTest::newRow("parity mark") << "parity"
                                     << "mark" << -1 << 0;
        QTest::newRow("sensor pt1000") << "sensor"
                                       << "pt1000" << 0x258 << 1;
        // The key is spelled with a capital here, so case is ignored in keys as well as in values.
        QTest::newRow("sensor PT100") << "Sensor"
                                      << "PT100" << 0x258 << 0;
        QTest::newRow("sensor k") << "sensor"
                                  << "k" << -1 << 0;
        // A known key can still be refused, when its register may not be written.
        QTest::newRow("id is read-only") << "id"
                                         << "5" << -1 << 0;
        QTest::newRow("unknown key") << "speed"
                                     << "9600" << -1 << 0;
    }
    void settings()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, reg);
        QFETCH(int, value16);
        const platform::Expected<SettingValue> v = ParseSetting(key, value);
        QCOMPARE(v.has_value(), reg >= 0);
        if (!v) {
            QVERIFY(!v.error().isEmpty());
            // A refused row has no field or value, and reading them below would not be valid.
            return;
        }
        QCOMPARE(Register(v->field).reg, reg);
        QCOMPARE(int(v->value), value16);
        // Whatever the parser lets through must be a register that can be written; this ties its
        // keys to the flags in the map.
        QVERIFY(Register(v->field).writable);
    }

    // The frames the writes send, from the window's own examples.
    void writeFrames_data()
    {
        QTest::addColumn<int>("kind"); // 0 offset, 1 offsets, 2 restart
        QTest::addColumn<QString>("frame");
        // -0.5 is -5 tenths, in 16 bits FF FB, written to the first offset's register 01 F4.
        QTest::newRow("offset CH1 -0.5") << 0 << "01 06 01 F4 FF FB";
        // Eight registers from 01 F4 with 0x10 = 16 data bytes. 1.0 becomes 00 0A in the first
        // pair and -0.1 becomes FF FF in the last, which fixes the channel order.
        QTest::newRow("set all") << 1
                                 << "01 10 01 F4 00 08 10 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 FF FF";
        QTest::newRow("restart") << 2 << "01 06 00 25 55 AA";
    }
    void writeFrames()
    {
        QFETCH(int, kind);
        QFETCH(QString, frame);
        // The offsets are given in tenths, and the channel counts from 1.
        const Write w = kind == 0   ? Write::offset(1, -5)
                        : kind == 1 ? Write::offsets({10, 0, 0, 0, 0, 0, 0, -1})
                                    : Write::restart();
        // Compared as text for station 1, without a CRC.
        QCOMPARE(GetHEXString(w.request(1)), frame);
        // Offset writes are marked for reading back; the restart, kind 2, is not.
        QCOMPARE(w.readBack, kind != 2);
    }

    void backupRoundTrip()
    {
        // Goes through the JSON text and not just the object, so writing and parsing are both
        // covered.
        const platform::Expected<Settings> p = ParseBackup(QJsonDocument(goodBackup()).toJson());
        QVERIFY2(p, qPrintable(p.error()));
        QCOMPARE(p->info.station, 5);
        QCOMPARE(p->info.baudIndex, 6);
        QCOMPARE(p->info.stopIndex, 1);
        QCOMPARE(p->info.parityIndex, 2);
        QCOMPARE(p->info.sensorIndex, 1);
        QCOMPARE(int(p->info.id), 0x1234);
        // All eight in order, with both limits: tenths must come back exact after being stored as
        // decimals.
        QCOMPARE(p->offsets, (std::array<int, Channels>{0, -5, 3, 127, -128, 0, 0, 10}));
    }

    void damagedBackups_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // Undefined: the key is removed
        // A piece of the expected error, in most rows the key that was changed, so that the user
        // can find the damaged entry.
        QTest::addColumn<QString>("says");
        QTest::newRow("format") << "format" << QJsonValue("other") << "format";
        QTest::newRow("version 3") << "version" << QJsonValue(3) << "version";
        QTest::newRow("stop as version 1 wrote it") << "stop" << QJsonValue("1.5") << "stop";
        QTest::newRow("no time") << "time" << QJsonValue(QJsonValue::Undefined) << "time";
        QTest::newRow("no line") << "line" << QJsonValue(QJsonValue::Undefined) << "line";
        QTest::newRow("station 0") << "station" << QJsonValue(0) << "station";
        // A fraction must be refused and not cut down to station 2; the next row asks the same of
        // a number written as text.
        QTest::newRow("station 2.5") << "station" << QJsonValue(2.5) << "station";
        QTest::newRow("station text") << "station" << QJsonValue("5") << "station";
        QTest::newRow("baud index 8 (43000)") << "baud_index" << QJsonValue(8) << "baud_index";
        QTest::newRow("baud index 12") << "baud_index" << QJsonValue(12) << "baud_index";
        // Rate and index are both stored and have to agree. The good backup has index 6, while
        // 9600 belongs to index 5.
        QTest::newRow("baud disagrees") << "baud" << QJsonValue(9600) << "baud";
        QTest::newRow("stop index 3") << "stop_index" << QJsonValue(3) << "stop_index";
        // The word is checked against its index in the same way: the good backup holds parity
        // index 2, which is even.
        QTest::newRow("parity word disagrees") << "parity" << QJsonValue("odd") << "parity";
        QTest::newRow("sensor missing")
            << "sensor_index" << QJsonValue(QJsonValue::Undefined) << "sensor_index";
        // One more than 16 bits can hold; cut down to a register it would turn into 0.
        QTest::newRow("id too big") << "id" << QJsonValue(65536) << "id";
        QTest::newRow("seven offsets")
            << "offsets" << QJsonValue(QJsonArray{0, 0, 0, 0, 0, 0, 0}) << "offsets";
        // Offsets are stored in degrees, so 12.8 is 128 tenths, one over the limit. The error
        // names the channel counting from 1, so the third entry is CH3.
        QTest::newRow("offset 12.8") << "offsets" << QJsonValue(QJsonArray{0, 0, 12.8, 0, 0, 0, 0, 0})
                                     << "CH3";
        // 2.5 tenths cannot be stored and are not rounded.
        QTest::newRow("offset 0.25") << "offsets" << QJsonValue(QJsonArray{0.25, 0, 0, 0, 0, 0, 0, 0})
                                     << "CH1";
        // A null entry must not pass for an offset of 0.
        QTest::newRow("offset null") << "offsets" << QJsonValue(QJsonArray{0, 0, 0, 0, 0, 0, 0, QJsonValue()})
                                     << "CH8";
    }
    void damagedBackups()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, says);
        QJsonObject o = goodBackup();
        if (value.isUndefined())
            o.remove(key);
        else
            o.insert(key, value);
        const platform::Expected<Settings> p = ParseBackup(QJsonDocument(o).toJson());
        QVERIFY(!p);
        QVERIFY2(p.error().contains(says), qPrintable(p.error()));
    }

    void notJson()
    {
        // An object cut off in the middle, as after an incomplete write, then valid JSON that is
        // no object, then nothing at all.
        QVERIFY(!ParseBackup("{\"format\": \"tq84-backup\",").has_value());
        QVERIFY(!ParseBackup("[1, 2]").has_value());
        QVERIFY(!ParseBackup("").has_value());
    }

    void ports_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind"); // -1: refused
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("tcpPort");
        // A bare number means the COM name with that number, looked up in the directory that
        // ports() sets through the environment. The name in the next row comes out in capitals.
        QTest::newRow("number") << "4" << int(modbus::PortTarget::Serial) << "/ports/COM4" << 0;
        QTest::newRow("COM name") << "com12" << int(modbus::PortTarget::Serial) << "/ports/COM12" << 0;
        QTest::newRow("COM0") << "COM0" << -1 << "" << 0;
        // A full path is taken as it stands, without the port directory.
        QTest::newRow("path") << "/dev/serial/by-id/usb-x" << int(modbus::PortTarget::Serial)
                              << "/dev/serial/by-id/usb-x" << 0;
        // Without a port number the Modbus TCP port 502 is used; the next row shows one that was
        // given being kept.
        QTest::newRow("tcp") << "tcp://10.0.0.5" << int(modbus::PortTarget::Tcp) << "10.0.0.5" << 502;
        QTest::newRow("tcp with port")
            << "tcp://gateway.local:1502" << int(modbus::PortTarget::Tcp) << "gateway.local" << 1502;
        QTest::newRow("tcp without host") << "tcp://" << -1 << "" << 0;
        QTest::newRow("tcp with a path") << "tcp://gw/x" << -1 << "" << 0;
        QTest::newRow("empty") << "" << -1 << "" << 0;
    }
    void ports()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QString, where);
        QFETCH(int, tcpPort);
        // Makes the expected paths the same on every machine. It is cleared again before the first
        // check, because a failing QCOMPARE leaves the function at once and the setting would
        // reach the later tests.
        qputenv("TQ84_PORT_DIR", "/ports");
        const modbus::PortTarget t = modbus::ResolvePort(text);
        qunsetenv("TQ84_PORT_DIR");
        QCOMPARE(t.error.isEmpty(), kind >= 0);
        // For refused text only the error counts; kind, place and port are not looked at.
        if (kind < 0)
            return;
        QCOMPARE(int(t.kind), kind);
        // The place is the host for TCP and the device path for a serial port.
        QCOMPARE(t.kind == modbus::PortTarget::Tcp ? t.host : t.device, where);
        if (t.kind == modbus::PortTarget::Tcp)
            QCOMPARE(t.tcpPort, tcpPort);
    }

    void portReasons_data()
    {
        // An errno value as the system gives it when opening a port fails.
        QTest::addColumn<int>("err");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("says");
        QTest::newRow("absent") << ENOENT << "no such device"
                                << "no such device";
        // Two texts come from one error: a short word for the state and a longer reason, of which
        // only a telling piece is checked.
        QTest::newRow("busy") << EBUSY << "busy"
                              << "another program";
        QTest::newRow("not permitted") << EACCES << "permission denied"
                                       << "dialout";
    }
    void portReasons()
    {
        QFETCH(int, err);
        QFETCH(QString, word);
        QFETCH(QString, says);
        QCOMPARE(modbus::PortStateWord(err), word);
        QVERIFY(modbus::PortErrorReason(err).contains(says));
    }

    // The words are the status column of the temperature log.
    void statusWords()
    {
        using modbus::Status;
        // Spelled out here and not taken from the program, so a changed word fails the test before
        // it reaches the log.
        const QPair<Status, const char *> words[] = {
            {Status::Ok, "ok"},
            {Status::NoAnswer, "no-answer"},
            {Status::BadCrc, "bad-crc"},
            {Status::WrongStation, "wrong-station"},
            {Status::Exception, "exception"},
            {Status::PortError, "port-error"},
            {Status::BadReply, "bad-reply"},
            {Status::Late, "late"},
        };
        for (const auto &[status, word] : words)
            QCOMPARE(modbus::StatusWord(status), QLatin1String(word));
        QCOMPARE(modbus::ExceptionName(2), QStringLiteral("illegal data address"));
        QCOMPARE(modbus::ExceptionName(0x0B), QStringLiteral("gateway target device failed to respond"));
        // A code without a name is shown by its number in decimal: 0x42 is 66.
        QCOMPARE(modbus::ExceptionName(0x42), QStringLiteral("exception 66"));
    }
};

QTEST_GUILESS_MAIN(TestModuleMap)
#include "tst_modulemap.moc"
