// The writing commands however they end: a signal in a write, a reader that
// went away, a full disk, a line lost after a write, a register that keeps
// its value. Each must end by the signal itself where one came, say on
// standard error what became of each write, leave the module as it says,
// and leave a certificate whose rows say what the module holds.

#include "CtlRun.h"
#include "SimProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Register -> value as a signed 16-bit number (offsets are signed).
using Holds = QMap<int, int>;

// CH1 to CH8 sit in consecutive registers, so CH8 is 0x01F4 + 7 = 0x01FB. The same numbers turn up
// below as hex text: "01 F4" in the requests of the module's log, "0x1F4" and "0x23" after
// --stuck.
constexpr int Ch1 = 0x01F4, Ch2 = 0x01F5, Ch8 = 0x01FB, Sensor = 0x0258, Stop = 0x0022, Parity = 0x0023;

// A backup: offsets 1.5 on CH1 and -0.3 on CH8, pt1000, 1 stop bit, odd
// parity, 19200 baud.
const QByteArray backup = R"({"format": "tq84-backup", "version": 1, "time": "2026-12-31T08:00:00.125+01:00",
 "line": {"port": "COM4", "baud": 9600, "parity": "none", "stop": 1, "station": 0},
 "id": 4660, "station": 3, "baud_index": 6, "baud": 19200, "stop_index": 0, "stop": "1",
 "parity_index": 1, "parity": "odd", "sensor_index": 1, "sensor": "pt1000",
 "offsets": [1.5, 0, 0, 0, 0, 0, 0, -0.3]})";

// How the run is ended.
enum Ending { Sigint, Sigterm, ReaderGone, FullDisk, RecordFull, ByModule };

// Asks the simulator itself, not tq84ctl, so a check rests on what the module holds and not on
// what the program reports. An answer that is no number gives -100000, which no 16-bit register
// can hold, so it never equals an expected value.
int get(SimProcess &sim, int reg)
{
    bool ok = false;
    const int v = sim.command(QStringLiteral("get %1").arg(reg)).toInt(&ok);
    // Going through quint16 makes both spellings of a negative offset come out alike: 65532 and -4
    // each become 0xFFFC and then -4.
    return ok ? qint16(quint16(v)) : -100000;
}

// The status word of each certificate row after the header.
QStringList rowStatuses(const QString &path)
{
    QFile f(path);
    // An unreadable file gives one made-up word, not an empty list, so a missing certificate
    // cannot pass for one that has no rows.
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no file)")};
    // Skipping empty parts drops the piece after the final newline, which would otherwise count as
    // a row with an empty status.
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QStringList words;
    for (const QString &line : lines.mid(1))
        words << line.section(u',', -1);
    return words;
}

} // namespace

// Lets the test table carry an Ending through QVariant for addColumn and QFETCH. The macro has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Ending)

class TestCtlEndings : public QObject
{
    Q_OBJECT

private slots:
    // A failure here keeps Qt Test from running the tests below, so a missing setting gives one
    // message instead of one per row.
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    // Each row pairs a command and a kind of ending with the account expected of it. The exit
    // codes group the endings: 2 when the module stops answering, 3 when it holds another value
    // than was written, 5 when output cannot be written, and above 128 for a signal, such as 130
    // for SIGINT (2) and 143 for SIGTERM (15).
    void endings_data()
    {
        QTest::addColumn<QStringList>("command"); // BACKUP and CERT stand for files
        QTest::addColumn<QStringList>("module");  // simulator options
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<QString>("signalAt"); // the request the signal waits for in the module's log
        QTest::addColumn<int>("code");         // 128 + n: ended by signal n itself
        QTest::addColumn<QStringList>("says"); // lines of standard error, in order
        // Only the registers named here are compared; a row leaves out those that do not matter to
        // it.
        QTest::addColumn<Holds>("holds");
        QTest::addColumn<QStringList>("rows"); // the certificate's status words; empty: no certificate

        const QStringList offsets{"set-offsets", "1.5", "-0.4", "0", "0", "0", "0", "0", "0"};
        const QString offsetsWritten = "  offsets = 1.5 -0.4 0.0 0.0 0.0 0.0 0.0 0.0: written and read back";
        // Offsets are held in tenths: 1.5 is 15 and -0.4 is -4.
        const Holds offsetsHeld{{Ch1, 15}, {Ch2, -4}};
        // Slows the module's answers so that the signal arrives while the request is still under
        // way. The delay has to stay below the --timeout of 1500 that endings() passes, because
        // with no retries a later answer would count as none.
        const QStringList slow{"--delay", "400"};
        QTest::newRow("set-offsets, Ctrl-C in the write")
            << offsets << slow << Sigint << "rx 01 10 01 F4" << 130
            << QStringList{"tq84ctl: ended by Ctrl-C: offsets written, nothing was left to send"} << offsetsHeld
            << QStringList{};
        QTest::newRow("set-offsets, SIGTERM in the write")
            << offsets << slow << Sigterm << "rx 01 10 01 F4" << 143
            << QStringList{"tq84ctl: ended by SIGTERM: offsets written, nothing was left to send"} << offsetsHeld
            << QStringList{};
        // This command has a single write, so by the time its output fails nothing is left to hold
        // back, and the message lacks the "nothing more was sent" of the restore rows.
        QTest::newRow("set-offsets, reader gone")
            << offsets << QStringList{} << ReaderGone << "" << 5
            << QStringList{"tq84ctl: standard output closed: its reader has gone (Broken pipe)",
                           "tq84ctl: what became of each write:", offsetsWritten}
            << offsetsHeld << QStringList{};
        QTest::newRow("set-offsets, full disk")
            << offsets << QStringList{} << FullDisk << "" << 5
            << QStringList{"tq84ctl: standard output: No space left on device", offsetsWritten} << offsetsHeld
            << QStringList{};
        // The module takes the write and then goes silent: the registers hold the new values, but
        // the program can only say that they were not read back.
        QTest::newRow("set-offsets, line lost after the write")
            << offsets << QStringList{"--silent-after-writes", "1"} << ByModule << "" << 2
            << QStringList{"tq84ctl: offsets = 1.5 -0.4 0.0 0.0 0.0 0.0 0.0 0.0: no answer",
                           "  offsets = 1.5 -0.4 0.0 0.0 0.0 0.0 0.0 0.0: written, not read back (no answer"}
            << offsetsHeld << QStringList{};
        // One stuck register does not undo the rest of the write: CH1 stays 0 while CH2 takes -4.
        QTest::newRow("set-offsets, CH1 stuck")
            << offsets << QStringList{"--stuck", "0x1F4"} << ByModule << "" << 3
            << QStringList{"tq84ctl: CH1: wrote 1.5, the module holds 0.0"} << Holds{{Ch1, 0}, {Ch2, -4}}
            << QStringList{};

        const QStringList restore{"restore", "BACKUP"};
        const QString offsetsRestored = "  offsets = 1.5 0.0 0.0 0.0 0.0 0.0 0.0 -0.3: written and read back";
        const QString mix = ": the module holds a mix of old and new values; restore again";
        // A restore writes offsets, sensor, stop, parity and baud in that order. The signal comes
        // during the first, which is still finished and read back; the sensor's 0 shows that the
        // second was never sent.
        QTest::newRow("restore, Ctrl-C in the first write")
            << restore << slow << Sigint << "rx 01 10 01 F4" << 130
            << QStringList{"tq84ctl: ended by Ctrl-C: offsets written, sensor, stop, parity and baud not" + mix,
                           offsetsRestored, "  sensor = pt1000: not sent", "  baud = 19200: not sent"}
            << Holds{{Ch1, 15}, {Ch8, -3}, {Sensor, 0}} << QStringList{};
        // 02 58 is the sensor's register, so the signal waits for the second write. Offsets and
        // sensor are then new, and parity is still 0 where the backup asks for 1.
        QTest::newRow("restore, SIGTERM in the sensor's write")
            << restore << slow << Sigterm << "rx 01 06 02 58" << 143
            << QStringList{"tq84ctl: ended by SIGTERM: offsets and sensor written, stop, parity and baud not" + mix,
                           "  sensor = pt1000: written and read back", "  stop = 1: not sent"}
            << Holds{{Ch1, 15}, {Sensor, 1}, {Parity, 0}} << QStringList{};
        // The output fails after the first write, and the restore stops there instead of changing
        // the module with nobody to tell.
        QTest::newRow("restore, reader gone")
            << restore << QStringList{} << ReaderGone << "" << 5
            << QStringList{"tq84ctl: standard output closed: its reader has gone (Broken pipe); nothing more was sent",
                           offsetsRestored, "  sensor = pt1000: not sent"}
            << Holds{{Ch1, 15}, {Sensor, 0}} << QStringList{};
        QTest::newRow("restore, full disk")
            << restore << QStringList{} << FullDisk << "" << 5
            << QStringList{"tq84ctl: standard output: No space left on device; nothing more was sent",
                           offsetsRestored, "  sensor = pt1000: not sent"}
            << Holds{{Ch1, 15}, {Sensor, 0}} << QStringList{};
        QTest::newRow("restore, line lost after the first write")
            << restore << QStringList{"--silent-after-writes", "1"} << ByModule << "" << 2
            << QStringList{"  offsets = 1.5 0.0 0.0 0.0 0.0 0.0 0.0 -0.3: written, not read back",
                           "  sensor = pt1000: not sent"}
            << Holds{{Ch1, 15}, {Ch8, -3}, {Sensor, 0}} << QStringList{};
        // The mismatch at parity ends the run, so the baud rate, which comes after it, is not
        // sent.
        QTest::newRow("restore, parity stuck")
            << restore << QStringList{"--stuck", "0x23"} << ByModule << "" << 3
            << QStringList{"tq84ctl: parity: wrote odd, the module holds none", "  stop = 1: written and read back",
                           "  parity = odd: written, but the module holds none", "  baud = 19200: not sent"}
            << Holds{{Ch1, 15}, {Sensor, 1}, {Stop, 0}, {Parity, 0}} << QStringList{};

        // CH1 reads 24.0 and CH2 25.4 against 25.0: offsets 1.0 and -0.4.
        const QStringList calibrate{"calibrate", "1-2", "--ref", "25", "--samples", "1", "--interval", "0",
                                    "--settle", "0", "--record", "CERT"};
        // Without drift the readings stay exact, so the offsets can be compared to the tenth: 25.0
        // - 24.0 = 1.0 is held as 10, and 25.0 - 25.4 = -0.4 as -4.
        const QStringList warm{"--no-drift", "--temp", "1=24.0", "--temp", "2=25.4"};
        const QString calibrated = "  offsets CH1-2 = 1.0 -0.4: written and read back";
        const Holds calibratedHeld{{Ch1, 10}, {Ch2, -4}};
        const Holds untouched{{Ch1, 0}, {Ch2, 0}};
        // One word for each channel of "1-2".
        const QStringList notMeasured{"written-not-measured", "written-not-measured"};
        QTest::newRow("calibrate, Ctrl-C in the write")
            << calibrate << warm + slow << Sigint << "rx 01 10 01 F4" << 130
            << QStringList{"tq84ctl: ended by Ctrl-C: the offsets were written, but not measured again", calibrated}
            << calibratedHeld << notMeasured;
        // The last four words, the settle time and the record option, are swapped for ones with a
        // long settle time. The signal waits for the answer that carries 00 0A and FF FC, which
        // are 10 and -4: the offsets have just been read back, and the second measurement has not
        // begun.
        QTest::newRow("calibrate, SIGTERM while it settles")
            << calibrate.mid(0, calibrate.size() - 4) + QStringList{"--settle", "20", "--record", "CERT"}
            << warm << Sigterm << "tx 01 03 04 00 0A FF FC" << 143
            << QStringList{"tq84ctl: ended by SIGTERM: the offsets were written, but not measured again", calibrated}
            << calibratedHeld << notMeasured;
        // Calibrate has output to write before it touches the module, so here a failing output
        // leaves both offsets at 0, unlike in the set-offsets rows.
        QTest::newRow("calibrate, reader gone")
            << calibrate << warm << ReaderGone << "" << 5
            << QStringList{"tq84ctl: standard output closed: its reader has gone (Broken pipe); nothing was written"}
            << untouched << QStringList{};
        QTest::newRow("calibrate, full disk")
            << calibrate << warm << FullDisk << "" << 5
            << QStringList{"tq84ctl: standard output: No space left on device; nothing was written"} << untouched
            << QStringList{};
        // The certificate's path lies between the first two pieces and changes with each run, so
        // the message is matched in two parts.
        QTest::newRow("calibrate, certificate's disk full")
            << calibrate << warm << RecordFull << "" << 5
            << QStringList{"tq84ctl: ", "File too large; the offsets are on the module already", calibrated}
            << calibratedHeld << QStringList{};
        QTest::newRow("calibrate, line lost after the write")
            << calibrate << warm + QStringList{"--silent-after-writes", "1"} << ByModule << "" << 2
            << QStringList{"tq84ctl: offsets CH1-2 = 1.0 -0.4: no answer",
                           "  offsets CH1-2 = 1.0 -0.4: written, not read back"}
            << calibratedHeld << QStringList{"not-read-back", "not-read-back"};
        // The certificate judges each channel by itself: CH1 holds 0.0 instead of 1.0 and differs,
        // CH2 holds its -0.4 and is ok.
        QTest::newRow("calibrate, CH1 stuck")
            << calibrate << warm + QStringList{"--stuck", "0x1F4"} << ByModule << "" << 3
            << QStringList{"tq84ctl: CH1: the module holds another offset than was written",
                           "  offsets CH1-2 = 1.0 -0.4: written, but the module holds 0.0 -0.4"}
            << Holds{{Ch1, 0}, {Ch2, -4}} << QStringList{"differs", "ok"};
    }
    // Starts a fresh simulator for each row, so no register carries over from the row before. The
    // program is ended first, then its account is checked, then the registers and the certificate.
    void endings()
    {
        QFETCH(QStringList, command);
        QFETCH(QStringList, module);
        QFETCH(Ending, ending);
        QFETCH(QString, signalAt);
        QFETCH(int, code);
        QFETCH(QStringList, says);
        QFETCH(Holds, holds);
        QFETCH(QStringList, rows);

        // The requests that signalAt looks for are in the simulator's log only with --verbose.
        // COM3 and address 1 have to match the -p 3 and -s 1 given to tq84ctl.
        SimProcess sim(QStringList{"--address", "1", "--verbose"} + module, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString backupPath = dir.filePath("b.json");
        const QString certPath = dir.filePath("cert.csv");
        QFile b(backupPath);
        // The write alone may only fill a buffer; the flush brings out a failure before tq84ctl
        // reads the file.
        QVERIFY(b.open(QIODevice::WriteOnly) && b.write(backup) == backup.size() && b.flush());
        b.close();
        // The table is built before the temporary folder exists, so its placeholders become paths
        // here. Commands without them stay as they are.
        command.replaceInStrings("BACKUP", backupPath);
        command.replaceInStrings("CERT", certPath);

        CtlStart start;
        start.portDir = sim.portDir();
        start.stdoutReaderGone = ending == ReaderGone;
        if (ending == FullDisk)
            start.stdoutFile = QStringLiteral("/dev/full");
        // The header fits, a row does not.
        if (ending == RecordFull)
            start.fileSizeLimit = 200;
        // With no retries a lost answer ends the run after one timeout, and no write is sent a
        // second time.
        const auto ctl =
            StartCtl(QStringList{"-p", "3", "-s", "1", "--retries", "0", "--timeout", "1500"} + command, start);
        // Waiting for the request in the log, not for a fixed time, puts the signal at the same
        // step on a slow machine too.
        if (ending == Sigint || ending == Sigterm) {
            QVERIFY2(QTest::qWaitFor([&] { return sim.error().contains(signalAt); }, 20000), qPrintable(sim.error()));
            const qsizetype seen = sim.error().indexOf(signalAt);
            ::kill(pid_t(ctl->processId()), ending == Sigint ? SIGINT : SIGTERM);
            const CtlResult r = FinishCtl(*ctl);
            // Nothing was written after the request under way.
            const QString after = sim.error().mid(seen).section(u'\n', 1);
            // 06 and 10 are the function codes of the two write requests. Reads are let through,
            // since the program still reads back the write it was in. The rest of the log line
            // with the awaited request was cut off above, so that request does not count against
            // itself.
            QVERIFY2(!after.contains(QRegularExpression("rx 01 (06|10) ")), qPrintable(after));
            check(r, code, says);
        } else {
            check(FinishCtl(*ctl), code, says);
        }
        // Asked only after the program has ended, so no write can still be on its way.
        for (auto it = holds.begin(); it != holds.end(); ++it)
            QVERIFY2(get(sim, it.key()) == it.value(), qPrintable(QStringLiteral("register %1 holds %2, not %3")
                                                                     .arg(it.key(), 0, 16)
                                                                     .arg(get(sim, it.key()))
                                                                     .arg(it.value())));
        if (command.contains("--record"))
            QCOMPARE(rowStatuses(certPath), rows);
    }

    // Under --json the same account: the document of the run, each write's outcome.
    void jsonAccount_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QStringList>("module");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("outcomes");
        // The outcomes stand in the order of writing: offsets, sensor and stop are written, parity
        // differs, baud is not sent.
        QTest::newRow("restore, parity stuck")
            << QStringList{"restore", "BACKUP"} << QStringList{"--stuck", "0x23"} << 3 << "mismatch"
            << QStringList{"written", "written", "written", "differs", "not-sent"};
        // The restart counts as a write of its own, which makes three outcomes for two settings.
        QTest::newRow("set, line lost after the first write")
            << QStringList{"set", "sensor=pt1000", "parity=even", "--restart"}
            << QStringList{"--silent-after-writes", "1"} << 2 << "no-answer"
            << QStringList{"not-read-back", "not-sent", "not-sent"};
    }
    void jsonAccount()
    {
        QFETCH(QStringList, command);
        QFETCH(QStringList, module);
        QFETCH(int, code);
        QFETCH(QString, status);
        QFETCH(QStringList, outcomes);
        SimProcess sim(QStringList{"--address", "1"} + module, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        QFile b(dir.filePath("b.json"));
        QVERIFY(b.open(QIODevice::WriteOnly) && b.write(backup) == backup.size() && b.flush());
        b.close();
        command.replaceInStrings("BACKUP", b.fileName());
        const CtlResult r = RunCtl(QStringList{"-p", "3", "-s", "1", "--retries", "0", "--timeout", "1500", "--json"} +
                                       command,
                                   sim.portDir());
        QCOMPARE(r.code, code);
        const QJsonObject doc = r.json();
        QCOMPARE(doc.value("status").toString(), status);
        QStringList got;
        for (const QJsonValue &w : doc.value("writes").toArray())
            got << w.toObject().value("outcome").toString();
        QCOMPARE(got, outcomes);
        // Exactly one newline: the document is a single line, and nothing else went to standard
        // output.
        QCOMPARE(r.out.count(u'\n'), 1);
    }

private:
    // A failing check returns from this function only, so endings() goes on and also reports what
    // the registers hold.
    static void check(const CtlResult &r, int code, const QStringList &says)
    {
        QVERIFY2(r.code == code, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        // A signal's end is the signal's own, so that a shell loop stops.
        QCOMPARE(r.bySignal, code > 128);
        // Each search starts where the last match ended, so the texts must come in the given order
        // and one stretch of output cannot serve two of them. They are matched as parts of lines,
        // so a text may leave out the end of its line.
        qsizetype from = 0;
        for (const QString &line : says) {
            const qsizetype at = r.err.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing, in order: %1\n%2").arg(line, r.err)));
            from = at + line.size();
        }
    }
};

QTEST_GUILESS_MAIN(TestCtlEndings)
#include "tst_ctl_endings.moc"
