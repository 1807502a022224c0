// A site's file for the collector, as tq84ctl export --check-config reads it:
// what it says back, and every kind of mistake found at its line and column
// with nothing opened.

#include "Collector.h"
#include "CtlRun.h"
#include "SimProcess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace
{

// A site that is good as it stands; the rows below each break one thing.
const QByteArray goodSite =
    "[site]\n"
    "name = \"hall\"                       # in every topic\n"
    "\n"
    "[prometheus]\n"
    "listen = \"127.0.0.1:9184\"\n"
    "\n"
    "[mqtt]\n"
    "url = \"mqtt://127.0.0.1:1883\"\n"
    "\n"
    "[[line]]\n"
    "name = \"east\"\n"
    "port = \"/dev/ttyUSB0\"\n"
    "baud = 19200\n"
    "parity = \"even\"\n"
    "interval = 5\n"
    "\n"
    "  [[line.station]]\n"
    "  station = 1\n"
    "  name = \"Boiler 1\"\n"
    "  channels = { 1 = \"supply\", 2 = \"return\" }\n"
    "  skip = [7, 8]\n"
    "\n"
    "  [[line.station]]\n"
    "  station = 2\n"
    "\n"
    "[[line]]\n"
    "name = \"west\"\n"
    "port = \"tcp://127.0.0.1:1502\"\n"
    "interval = 2.5\n"
    "\n"
    "  [[line.station]]\n"
    "  station = 1\n";

} // namespace

class TestExportSite : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString file(const QByteArray &text, QFile::Permissions perms = OwnerOnly)
    {
        return writeFile(m_dir.filePath(QStringLiteral("site.toml")), text, perms);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set");
        QVERIFY(m_dir.isValid());
    }

    void saysWhatItWouldDo()
    {
        const CtlResult r = RunCtl({"export", "--check-config", file(goodSite)});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
        const QStringList want{
            "line east: /dev/ttyUSB0 at 19200 8E1, every 5 s",
            "station 1 \"Boiler 1\": 1 supply, 2 return, 3 ch3, 4 ch4, 5 ch5, 6 ch6; skipped 7,8",
            "station 2 \"east 2\": 1 ch1, 2 ch2, 3 ch3, 4 ch4, 5 ch5, 6 ch6, 7 ch7, 8 ch8\n"
            "      mqtt tq84/hall/east/2/..., unique_id tq84_hall_east_2_ch<n>",
            "line west: tcp://127.0.0.1:1502 at 9600 8N1, every 2.5 s",
            "station 1 \"west 1\"",
            "prometheus: http://127.0.0.1:9184/metrics",
            "mqtt: mqtt://127.0.0.1:1883, topics tq84/hall/<line>/<station>/..., discovery homeassistant",
        };
        for (const QString &w : want)
            QVERIFY2(r.out.contains(w), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(w, r.out)));
    }

    // Each row replaces one piece of the good site (or adds to it): the error
    // must point at the place and say what is wrong there.
    void badFile_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("place"); // LINE:COL
        QTest::addColumn<QString>("why");   // a regular expression

        QTest::newRow("unknown key") << QByteArray("interval = 5\n") << QByteArray("interval = 5\ncolour = 1\n")
                                     << "16:1" << "line\\[1\\] has no key colour";
        QTest::newRow("unknown table") << QByteArray("[mqtt]") << QByteArray("[broker]") << "7:2"
                                       << "the file has no key broker";
        QTest::newRow("station twice on a line")
            << QByteArray("  station = 2\n") << QByteArray("  station = 1\n") << "24:13" << "station 1 twice on line east";
        QTest::newRow("the same station on two lines is fine, the same name is not")
            << QByteArray("  station = 2\n") << QByteArray("  station = 2\n  name = \"Boiler 1\"\n") << "25:10"
            << "a second station named \"Boiler 1\"";
        QTest::newRow("port twice") << QByteArray("tcp://127.0.0.1:1502") << QByteArray("/dev/ttyUSB0") << "28:8"
                                    << "port /dev/ttyUSB0 is line east's already";
        QTest::newRow("the same gateway twice")
            << QByteArray("port = \"/dev/ttyUSB0\"") << QByteArray("port = \"tcp://127.0.0.1:1502\"") << "28:8"
            << "is line east's already";
        QTest::newRow("line name twice") << QByteArray("\"west\"") << QByteArray("\"east\"") << "27:8"
                                         << "a second line named east";
        QTest::newRow("site name a topic cannot hold") << QByteArray("\"hall\"") << QByteArray("\"hall/2\"") << "2:8"
                                                       << "letters, digits and '-'";
        QTest::newRow("line name with a space") << QByteArray("\"east\"") << QByteArray("\"east 1\"") << "11:8"
                                                << "line\\[1\\].name \"east 1\" goes into topics";
        QTest::newRow("channel outside 1-8") << QByteArray("2 = \"return\"") << QByteArray("9 = \"return\"") << "20:30"
                                             << "9 is no channel; they are 1 ... 8";
        QTest::newRow("channel 0 skipped") << QByteArray("[7, 8]") << QByteArray("[0, 8]") << "21:11"
                                           << "skip: channels are 1 ... 8";
        QTest::newRow("channel named and skipped") << QByteArray("[7, 8]") << QByteArray("[2, 8]") << "21:11"
                                                   << "channel 2 is both named and skipped";
        QTest::newRow("two channels of one name") << QByteArray("\"return\"") << QByteArray("\"supply\"") << "20:34"
                                                  << "\"supply\" names two channels";
        QTest::newRow("channel name with a line break")
            << QByteArray("\"return\"") << QByteArray("\"re\\nturn\"") << "20:34" << "printable characters";
        QTest::newRow("station outside 1-247") << QByteArray("  station = 2\n") << QByteArray("  station = 248\n")
                                               << "24:13" << "station is a whole number, 1 ... 247";
        QTest::newRow("a rate no port runs") << QByteArray("19200") << QByteArray("19201") << "13:8"
                                             << "line\\[1\\]\\.baud 19201 is not a rate";
        QTest::newRow("a parity that is none") << QByteArray("\"even\"") << QByteArray("\"mark\"") << "14:10"
                                               << "line\\[1\\]\\.parity takes none, odd or even";
        QTest::newRow("rate as text") << QByteArray("19200") << QByteArray("\"19200\"") << "13:8"
                                      << "baud is a whole number";
        QTest::newRow("direction control on a gateway")
            << QByteArray("interval = 2.5") << QByteArray("interval = 2.5\nrs485 = true") << "30:9"
            << "line\\[2\\]\\.rs485 is for a serial line";
        QTest::newRow("bad interval") << QByteArray("interval = 5") << QByteArray("interval = 0") << "15:12"
                                      << "interval is seconds";
        QTest::newRow("a port that leads nowhere") << QByteArray("\"/dev/ttyUSB0\"") << QByteArray("\"tcp://\"")
                                                   << "12:8" << "tcp://";
        QTest::newRow("no station") << QByteArray("interval = 2.5\n\n  [[line.station]]\n  station = 1\n")
                                    << QByteArray("interval = 2.5\n") << "26:1"
                                    << "line\\[2\\] has no \\[\\[line.station\\]\\]";
        QTest::newRow("bad listen") << QByteArray("127.0.0.1:9184") << QByteArray("127.0.0.1:99999") << "5:10"
                                    << "prometheus.listen";
        QTest::newRow("bad broker") << QByteArray("mqtt://127.0.0.1:1883") << QByteArray("http://x") << "8:7"
                                    << "mqtt.url";
        QTest::newRow("a password in the broker's address")
            << QByteArray("mqtt://127.0.0.1:1883") << QByteArray("mqtt://hall:secret@127.0.0.1:1883") << "8:7"
            << "mqtt.url: no user or password in the address: credentials = FILE";
        QTest::newRow("malformed") << QByteArray("[mqtt]") << QByteArray("[mqtt") << "7:6" << "expected '\\]'";
        QTest::newRow("a listener by a host name")
            << QByteArray("interval = 2.5\n") << QByteArray("interval = 2.5\nlisten = \"localhost:1502\"\n") << "30:10"
            << "listen takes HOST:PORT";
        QTest::newRow("a listener twice")
            << QByteArray("interval = 2.5\n")
            << QByteArray("interval = 2.5\nlisten = [\"127.0.0.1:1502\", \"127.0.0.1:1502\"]\n") << "30:10"
            << "127.0.0.1:1502 twice";
        QTest::newRow("a listener on the metrics' address")
            << QByteArray("interval = 2.5\n") << QByteArray("interval = 2.5\nlisten = \"127.0.0.1:9184\"\n") << "30:10"
            << "127.0.0.1:9184 is the metrics' already";
        QTest::newRow("a listener under another's wildcard")
            << QByteArray("interval = 2.5\n")
            << QByteArray("interval = 2.5\nlisten = [\"127.0.0.1:1502\", \"0.0.0.0:1502\"]\n") << "30:10"
            << "0.0.0.0:1502 cannot be had beside 127.0.0.1:1502, line west's: one port";
        QTest::newRow("writes over TCP without a listener")
            << QByteArray("interval = 2.5\n") << QByteArray("interval = 2.5\nallow_writes = true\n") << "30:16"
            << "allow_writes is for a listen";
        QTest::newRow("a key twice") << QByteArray("baud = 19200\n") << QByteArray("baud = 19200\nbaud = 9600\n")
                                     << "14:8" << "cannot redefine existing integer .baud.";
    }
    void badFile()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, place);
        QFETCH(QString, why);
        QByteArray text = goodSite;
        const qsizetype at = text.indexOf(from);
        QVERIFY2(at >= 0, from.constData());
        text.replace(at, from.size(), to);
        const QString path = file(text);
        const CtlResult r = RunCtl({"export", "--check-config", path});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
        const QRegularExpression want(QRegularExpression::escape(path + u':' + place + u':') + QStringLiteral(".*") + why);
        QVERIFY2(want.match(r.err).hasMatch(), qPrintable(QStringLiteral("wanted %1, got:\n%2").arg(want.pattern(), r.err)));
    }

    // What is no site's file at all: said, status 1.
    void notAFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        QTest::newRow("missing") << "missing" << "No such file or directory";
        QTest::newRow("a folder") << "folder" << "a folder, not a file";
        QTest::newRow("a named pipe") << "fifo" << "a named pipe";
        QTest::newRow("over 1 MiB") << "huge" << "larger than";
        QTest::newRow("not text") << "binary" << "";
    }
    void notAFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        QString path = m_dir.filePath(kind);
        if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "huge")
            // Comments only: good TOML, but no site is this large.
            QVERIFY(!writeFile(path, QByteArray(1024 * 1024, '#') + "\n" + goodSite, OwnerOnly).isEmpty());
        else if (kind == "binary")
            QVERIFY(!writeFile(path, QByteArray("\x7f" "ELF\x02\x01\x01\0\0\0", 10), OwnerOnly).isEmpty());
        const CtlResult r = RunCtl({"export", "--check-config", path}, QString(), 10000);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
        QVERIFY2(r.err.startsWith(path + u':'), qPrintable(r.err));
        QVERIFY2(r.err.contains(why), qPrintable(r.err));
    }

    // A password in the file, or in the credentials file it names, that
    // others may read is said; the same file kept to its owner is not.
    void passwordOthersMayRead_data()
    {
        QTest::addColumn<bool>("inCredentialsFile");
        QTest::addColumn<bool>("othersRead");
        QTest::newRow("in the site's file, readable") << false << true;
        QTest::newRow("in the site's file, the owner's") << false << false;
        QTest::newRow("in a credentials file, readable") << true << true;
        QTest::newRow("in a credentials file, the owner's") << true << false;
    }
    void passwordOthersMayRead()
    {
        QFETCH(bool, inCredentialsFile);
        QFETCH(bool, othersRead);
        const QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner | (othersRead ? QFile::ReadOther : QFile::Permissions());
        QByteArray text = goodSite;
        QString secret;
        if (inCredentialsFile) {
            secret = writeFile(m_dir.filePath("mqtt.cred"), "username=tq84\npassword=s3cret\n", perms);
            QVERIFY(!secret.isEmpty());
            text.replace("url = \"mqtt://127.0.0.1:1883\"", "url = \"mqtt://127.0.0.1:1883\"\ncredentials = \"mqtt.cred\"");
        } else {
            text.replace("url = \"mqtt://127.0.0.1:1883\"", "url = \"mqtt://127.0.0.1:1883\"\nusername = \"tq84\"\npassword = \"s3cret\"");
        }
        const QString path = file(text, inCredentialsFile ? QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther : perms);
        const CtlResult r = RunCtl({"export", "--check-config", path});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("as user tq84"), qPrintable(r.out));
        QVERIFY(!r.out.contains("s3cret") && !r.err.contains("s3cret"));
        const QString named = inCredentialsFile ? secret : path;
        QCOMPARE(r.err.contains(named + " holds a password and others may read it"), othersRead);
    }

    // The example the package ships is a site's file as it stands, read
    // without a word on standard error: two lines, named stations and
    // channels, skipped channels. Its ports are not opened (nothing is), so
    // adapters absent here change nothing.
    void shippedExample()
    {
        const QString packaging = qEnvironmentVariable("TQ84_PACKAGING");
        QVERIFY2(!packaging.isEmpty(), "TQ84_PACKAGING is not set");
        const CtlResult r = RunCtl({"export", "--check-config", packaging + "/site.toml"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
        for (const char *w : {"line east: /dev/serial/by-id/", "line west: /dev/ttyUSB1 at 19200 8E1, every 10 s",
                              "station 1 \"boiler-1\": 1 supply, 2 return, 3 ch3", "; skipped 7,8",
                              "unique_id tq84_hall_west_5_ch<n>"})
            QVERIFY2(r.out.contains(QLatin1String(w)), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(w, r.out)));
    }

    // The example runs as it stands, its adapters replaced by simulated
    // lines and its endpoints by free loopback ones: every station it names
    // answers under its name, and Home Assistant is told its names.
    void shippedExampleRuns()
    {
        QFile example(qEnvironmentVariable("TQ84_PACKAGING") + "/site.toml");
        QVERIFY(example.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(example.readAll());
        SimProcess east(SimProcess::busArgs({{1, 5, {"no-drift"}}, {2, 5, {"no-drift"}}}));
        SimProcess west({"--address", "5", "--baud-index", "6", "--no-drift"});
        QVERIFY2(east.isReady() && west.isReady(), qPrintable(east.error() + west.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        QVERIFY(watch.isSubscribed());
        // The example's two lines, and no third: east, then west.
        QList<QRegularExpressionMatch> ports;
        for (const QRegularExpressionMatch &m : QRegularExpression(QStringLiteral("(?m)^port = \"[^\"]*\"$")).globalMatch(text))
            ports << m;
        QCOMPARE(ports.size(), 2);
        text.replace(ports[1].capturedStart(), ports[1].capturedLength(), QStringLiteral("port = \"%1\"").arg(west.devicePath()));
        text.replace(ports[0].capturedStart(), ports[0].capturedLength(), QStringLiteral("port = \"%1\"").arg(east.devicePath()));
        text.replace(QRegularExpression(QStringLiteral("(?m)^listen = \"[^\"]*\"")), QStringLiteral("listen = \"127.0.0.1:0\""));
        text.replace(QRegularExpression(QStringLiteral("(?m)^url = \"[^\"]*\"")), QStringLiteral("url = \"%1\"").arg(broker.url()));
        const QString path = file(text.toUtf8());
        QVERIFY(!path.isEmpty());

        Export ex({"export", "--config", path}, QString());
        const bool up = ex.scrapeUntil([](const QList<Sample> &s) {
            for (const char *name : {"boiler-1", "boiler-2", "Cold store"})
                if (valueOf(s, "tq84_up", {{"site", "hall"}, {"name", name}}) != 1.0)
                    return false;
            return true;
        });
        QVERIFY2(up, qPrintable(ex.err()));
        const QList<Sample> scrape = ex.scrape();
        QVERIFY(valueOf(scrape, "tq84_temperature_celsius", {{"name", "boiler-1"}, {"channel_name", "supply"}}));
        QVERIFY(samplesOf(scrape, "tq84_temperature_celsius", {{"name", "boiler-1"}, {"channel", "7"}}).isEmpty());

        const QJsonObject config = jsonOf(watch.waitFor(QStringLiteral("homeassistant/sensor/tq84_hall_east_1/ch1/config")));
        QCOMPARE(config.value("name").toString(), QStringLiteral("supply"));
        QCOMPARE(config.value("unique_id").toString(), QStringLiteral("tq84_hall_east_1_ch1"));
        QCOMPARE(config.value("device").toObject().value("name").toString(), QStringLiteral("boiler-1"));
    }

    // The file says where the lines are; the options that say the same are refused beside it.
    void optionsTheFileSays()
    {
        const CtlResult r = RunCtl({"-p", "COM1", "export", "--check-config", file(goodSite)});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("--port is the site file's to say"), qPrintable(r.err));
    }
};

QTEST_GUILESS_MAIN(TestExportSite)
#include "tst_export_site.moc"
