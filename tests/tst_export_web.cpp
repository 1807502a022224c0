// tq84ctl export's /metrics as a site's clients meet it: the methods HTTP
// says, clients that hold connections without finishing a request, and
// --web-config's TLS and basic auth with curl and a certificate made here.

#include "Collector.h"
#include "CtlRun.h"
#include "HttpAttack.h"
#include "SimProcess.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <crypt.h>

#include <csignal>

namespace
{

// A collector on the simulator's line, its metrics on a free port.
class Collector : public RunningCtl
{
public:
    Collector(const QStringList &more, const QString &portDir)
        : RunningCtl(QStringList{"-p", "COM1", "export", "--interval", "0.5", "--prometheus", "127.0.0.1:0"} + more,
                     CtlStart{portDir, {}, -1, {}})
    {
        const QRegularExpressionMatch m = waitForErr(QStringLiteral("metrics on https?://127\\.0\\.0\\.1:(\\d+)/"));
        m_port = m.hasMatch() ? m.captured(1).toInt() : 0;
    }
    int port() const { return m_port; }

private:
    int m_port = 0;
};

QByteArray bcrypt(const QByteArray &password)
{
    crypt_data data{};
    const char *salt = crypt_gensalt_rn("$2y$", 5, nullptr, 0, data.setting, sizeof data.setting);
    const char *hash = salt ? crypt_rn(password.constData(), salt, &data, sizeof data) : nullptr;
    return hash && hash[0] == '$' ? QByteArray(hash) : QByteArray();
}

// The status line and the body of a reply, and one of its headers.
struct Reply
{
    QByteArray status, body, raw;
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : raw.left(raw.indexOf("\r\n\r\n")).split('\n'))
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }
};

Reply parse(const QByteArray &raw)
{
    const qsizetype end = raw.indexOf("\r\n\r\n");
    return {raw.left(raw.indexOf("\r\n")), end < 0 ? QByteArray() : raw.mid(end + 4), raw};
}

} // namespace

class TestExportWeb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    void methods_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("body");
        QTest::addColumn<QByteArray>("allow");
        const QByteArray host = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
        QTest::newRow("GET") << "GET /metrics HTTP/1.1\r\n" + host << QByteArray("200") << true << QByteArray();
        // A HEAD's head is the GET's, Content-Length too, without the body.
        QTest::newRow("HEAD") << "HEAD /metrics HTTP/1.1\r\n" + host << QByteArray("200") << false << QByteArray();
        for (const char *m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
            QTest::newRow(m) << QByteArray(m) + " /metrics HTTP/1.1\r\nContent-Length: 0\r\n" + host
                             << QByteArray("405") << true << QByteArray("GET, HEAD");
        QTest::newRow("another path") << "GET /metricsx HTTP/1.1\r\n" + host << QByteArray("404") << true
                                      << QByteArray();
        QTest::newRow("HTTP/1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << QByteArray("200") << true
                                  << QByteArray();
        // The forms civetweb itself leaves without an answer.
        QTest::newRow("OPTIONS *") << "OPTIONS * HTTP/1.1\r\n" + host << QByteArray("200") << false
                                   << QByteArray("GET, HEAD");
        QTest::newRow("another host's URI") << "GET http://tq84.invalid/metrics HTTP/1.1\r\n" + host
                                            << QByteArray("421") << true << QByteArray();
    }

    // Each request gets the answer HTTP gives it, and the connection closes
    // when the client said so.
    void methods()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(bool, body);
        QFETCH(QByteArray, allow);
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Collector c({}, sim.portDir());
        QVERIFY2(c.port() > 0, qPrintable(c.err()));
        QElapsedTimer clock;
        clock.start();
        const Reply r = parse(HttpExchange(c.port(), request, 5000));
        // Ended by the server, not by the wait.
        QVERIFY2(clock.elapsed() < 4000, r.raw.constData());
        QVERIFY2(r.status.contains(' ' + status + ' '), r.raw.constData());
        QCOMPARE(r.header("Allow"), allow);
        const qint64 length = r.header("Content-Length").toLongLong();
        QVERIFY2(r.raw.contains("\r\nContent-Length: "), r.raw.constData());
        QCOMPARE(r.body.size(), body ? length : 0);
        if (request.startsWith("HEAD"))
            QVERIFY(length > 0);
        if (status == "200" && body)
            QVERIFY2(r.body.contains("tq84_up{"), r.body.constData());
    }

    // Prometheus keeps its connection: two scrapes on one, then the server
    // lets an idle one go after its few seconds.
    void keepAlive()
    {
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Collector c({}, sim.portDir());
        QVERIFY2(c.port() > 0, qPrintable(c.err()));
        const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        QElapsedTimer clock;
        clock.start();
        const QByteArray raw = HttpExchange(c.port(), get + get, 8000);
        QCOMPARE(raw.count("HTTP/1.1 200 OK"), 2);
        QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    }

    // An absolute URI naming the server is its path; the request is answered.
    void absoluteUri()
    {
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Collector c({}, sim.portDir());
        QVERIFY2(c.port() > 0, qPrintable(c.err()));
        const Reply r = parse(HttpExchange(
            c.port(), QStringLiteral("GET http://127.0.0.1:%1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                     "close\r\n\r\n")
                          .arg(c.port())
                          .toLatin1()));
        QVERIFY2(r.status.contains(" 200 "), r.raw.constData());
        QVERIFY(r.body.contains("tq84_up{"));
    }

    // Two slowloris clients and 300 idle connections, each opened again as
    // soon as the server lets it go: every scrape is still answered within
    // a second, and the server does let them go.
    void slowAndIdleClients()
    {
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Collector c({}, sim.portDir());
        QVERIFY2(c.port() > 0, qPrintable(c.err()));
        HttpAttack attack(c.port(), 300, 2);
        QVERIFY(attack.start());
        QTest::qWait(500);
        QElapsedTimer clock;
        clock.start();
        qint64 worst = 0;
        int scrapes = 0;
        while (clock.elapsed() < 8000) {
            QElapsedTimer one;
            one.start();
            const Reply r = parse(HttpExchange(
                c.port(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5000));
            worst = std::max(worst, one.elapsed());
            QVERIFY2(r.status.contains(" 200 ") && r.body.contains("tq84_up{"),
                     qPrintable(QStringLiteral("scrape %1 after %2 ms: %3")
                                    .arg(scrapes)
                                    .arg(one.elapsed())
                                    .arg(QString::fromLatin1(r.raw.left(200)))));
            ++scrapes;
            QTest::qWait(100);
        }
        QVERIFY2(worst < 1000, qPrintable(QStringLiteral("slowest of %1 scrapes: %2 ms").arg(scrapes).arg(worst)));
        // The request timeout let every one of them go at least once.
        QVERIFY2(attack.closedByServer() >= 302, qPrintable(QString::number(attack.closedByServer())));
    }

    void badWebConfig_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("why");
        QTest::newRow("not a bcrypt hash") << QByteArray("basic_auth_users:\n  a: x\n")
                                           << "line 2: a's password is not a bcrypt hash";
        QTest::newRow("setting not taken") << QByteArray("\n\nhttp_server_config:\n  http2: false\n")
                                           << "line 3: http_server_config is not a setting";
        QTest::newRow("TLS setting not taken")
            << QByteArray("tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n  cipher_suites: [x]\n")
            << "line 4: tls_server_config's cipher_suites is not one";
        QTest::newRow("certificate without key") << QByteArray("tls_server_config:\n  cert_file: c.pem\n")
                                                 << "line 1: tls_server_config needs cert_file and key_file";
        QTest::newRow("old TLS") << QByteArray("tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: "
                                               "TLS11\n")
                                 << "line 4: min_version takes TLS12 or TLS13";
        QTest::newRow("client auth without CA")
            << QByteArray("tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: "
                          "RequireAndVerifyClientCert\n")
            << "line 4: client_auth_type RequireAndVerifyClientCert needs client_ca_file";
        QTest::newRow("client certificate not checked")
            << QByteArray("tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: c\n  "
                          "client_auth_type: RequireAnyClientCert\n")
            << "line 5: client_auth_type takes NoClientCert";
        QTest::newRow("files not there") << QByteArray("tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n")
                                         << "/c.pem cannot be read";
        QTest::newRow("not YAML") << QByteArray("basic_auth_users:\n  a: b\n c: [\n") << "line 3:";
        QTest::newRow("a list") << QByteArray("- a\n- b\n") << "line 1: the file takes settings";
        QTest::newRow("a user twice") << QByteArray("basic_auth_users:\n  a: " + bcrypt("x") + "\n  a: " +
                                                    bcrypt("y") + "\n")
                                      << "line 3: a is there twice";
    }

    // Refused before the line is opened, saying where.
    void badWebConfig()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString file = writeFile(dir.filePath("web.yml"), text, OwnerOnly);
        QVERIFY(!file.isEmpty());
        const CtlResult r =
            RunCtl({"export", "--port", dir.filePath("none"), "--prometheus", "0", "--web-config", file});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(file + ": " ) && r.err.contains(why), qPrintable(r.err));
    }

    // TLS with a certificate made here and basic auth with a bcrypt hash, as
    // curl meets them.
    void tlsAndAuth()
    {
        if (QStandardPaths::findExecutable("openssl").isEmpty() || QStandardPaths::findExecutable("curl").isEmpty())
            QSKIP("openssl or curl is not installed");
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const auto run = [&](const QString &program, const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(dir.path());
            p.start(program, args);
            p.waitForFinished(30000);
            return std::make_pair(p.exitCode(), p.readAllStandardOutput() + p.readAllStandardError());
        };
        QVERIFY(!writeFile(dir.filePath("ext.cnf"), "subjectAltName=IP:127.0.0.1\n", OwnerOnly).isEmpty());
        for (const QStringList &args :
             {QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                          "-days", "2", "-subj", "/CN=TQ84 test CA"},
              QStringList{"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                          "-subj", "/CN=127.0.0.1"},
              QStringList{"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                          "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"}}) {
            const auto [code, said] = run("openssl", args);
            QVERIFY2(code == 0, said.constData());
        }
        const QByteArray hash = bcrypt("s3cret pass");
        QVERIFY(!hash.isEmpty());
        // Relative to the file's folder, the hash quoted as YAML allows.
        const QString config = writeFile(dir.filePath("web.yml"),
                                         "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                                         "basic_auth_users:\n  prometheus: '" + hash + "'\n",
                                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        QVERIFY(!config.isEmpty());
        Collector c({"--web-config", config}, sim.portDir());
        QVERIFY2(c.port() > 0, qPrintable(c.err()));
        QVERIFY2(c.err().contains("https://127.0.0.1:" + QString::number(c.port()) + "/metrics (basic auth)"),
                 qPrintable(c.err()));
        QVERIFY2(c.err().contains(config + " holds password hashes or key paths and others may read it"),
                 qPrintable(c.err()));

        const QString url = QStringLiteral("https://127.0.0.1:%1/metrics").arg(c.port());
        const QStringList curl{"-sS", "--max-time", "10", "--cacert", dir.filePath("ca.pem"), "-o", "-", "-w",
                               "\n%{http_code}"};
        const auto status = [&](const QStringList &more) {
            const auto [code, said] = run("curl", curl + more);
            return code == 0 ? said.mid(said.lastIndexOf('\n') + 1) : QByteArray("curl failed: " + said);
        };
        QCOMPARE(status({"-u", "prometheus:s3cret pass", url}), QByteArray("200"));
        // Again, from what bcrypt has already passed.
        QCOMPARE(status({"-u", "prometheus:s3cret pass", url}), QByteArray("200"));
        QCOMPARE(status({"-u", "prometheus:s3cret", url}), QByteArray("401"));
        QCOMPARE(status({"-u", "nobody:s3cret pass", url}), QByteArray("401"));
        QCOMPARE(status({url}), QByteArray("401"));
        const auto [code, said] = run("curl", curl + QStringList{"-u", "prometheus:s3cret pass", "-i", url});
        QCOMPARE(code, 0);
        QVERIFY2(said.contains("tq84_up{"), said.constData());
        const auto [c401, said401] = run("curl", curl + QStringList{"-i", url});
        QVERIFY2(said401.contains("WWW-Authenticate: Basic realm=\"tq84\""), said401.constData());
        // Not in plain HTTP, nor in TLS 1.1, nor to a client that does not trust the CA.
        QVERIFY(status({"--tls-max", "1.1", "-u", "prometheus:s3cret pass", url}).startsWith("curl failed"));
        QVERIFY(status({"-u", "prometheus:s3cret pass", QString(url).replace("https:", "http:")}) != "200");
        const auto [untrusted, why] = run("curl", {"-sS", "--max-time", "10", url});
        QVERIFY2(untrusted != 0, why.constData());
    }

    // A site's web config edited where it is (a password changed): a reload
    // does not call it unchanged, it refuses it as the endpoint's, which is
    // set at the start.
    void siteWebConfigEdited()
    {
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QByteArray before = bcrypt("one"), after = bcrypt("two");
        QVERIFY(!before.isEmpty() && !after.isEmpty());
        const QString web = dir.filePath("web.yml");
        QVERIFY(!writeFile(web, "basic_auth_users:\n  prometheus: '" + before + "'\n", OwnerOnly).isEmpty());
        const QString site = writeFile(dir.filePath("site.toml"),
                                       "[site]\nname = \"w\"\n[prometheus]\nlisten = \"127.0.0.1:0\"\n"
                                       "web_config = \"web.yml\"\n[[line]]\nname = \"a\"\nport = \"COM1\"\n"
                                       "  [[line.station]]\n  station = 1\n",
                                       QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        QVERIFY(!site.isEmpty());
        RunningCtl p({"export", "--config", site}, CtlStart{sim.portDir(), {}, -1, {}});
        const auto waitFor = [&](const QString &text) {
            return p.waitForErr(QRegularExpression::escape(text)).hasMatch();
        };
        QVERIFY2(waitFor("metrics on http://127.0.0.1:"), qPrintable(p.err()));
        QVERIFY(!writeFile(web, "basic_auth_users:\n  prometheus: '" + after + "'\n", OwnerOnly).isEmpty());
        QCOMPARE(::kill(pid_t(p.process().processId()), SIGHUP), 0);
        QVERIFY2(waitFor("not taken: the configuration running is kept. It changes [prometheus]"), qPrintable(p.err()));
        QVERIFY2(!p.err().contains("read again"), qPrintable(p.err()));
        p.process().terminate();
        QVERIFY(p.process().waitForFinished(10000));
    }

    // Basic auth without TLS off loopback: the passwords are said to cross
    // the network as they are, from the options and from a site's file.
    void clearPasswords_data()
    {
        QTest::addColumn<bool>("site");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<bool>("warned");
        QTest::newRow("options, every address") << false << "0.0.0.0:0" << true;
        QTest::newRow("options, loopback") << false << "127.0.0.1:0" << false;
        QTest::newRow("site, every address") << true << "0.0.0.0:0" << true;
        QTest::newRow("site, loopback") << true << "127.0.0.1:0" << false;
    }
    void clearPasswords()
    {
        QFETCH(bool, site);
        QFETCH(QString, listen);
        QFETCH(bool, warned);
        QTemporaryDir dir;
        const QByteArray hash = bcrypt("x");
        QVERIFY(!hash.isEmpty());
        const QString web = writeFile(dir.filePath("web.yml"), "basic_auth_users:\n  prometheus: '" + hash + "'\n", OwnerOnly);
        QVERIFY(!web.isEmpty());
        // The port is never opened: the warning comes first, with the settings.
        const CtlResult r =
            site ? RunCtl({"export", "--check-config",
                           writeFile(dir.filePath("site.toml"),
                                     "[prometheus]\nlisten = \"" + listen.toUtf8() +
                                         "\"\nweb_config = \"web.yml\"\n[[line]]\nname = \"a\"\n"
                                         "port = \"/nonexistent/tty\"\n  [[line.station]]\n  station = 1\n",
                                     OwnerOnly)})
                 : RunCtl({"-p", "/nonexistent/tty", "export", "--prometheus", listen, "--web-config", web});
        QVERIFY2(r.err.contains("the passwords cross the network in the clear") == warned, qPrintable(r.err));
        // Read whole: the check says what it would serve, the collector stops at the port.
        QVERIFY2(r.code == (site ? 0 : 4), qPrintable(r.err));
    }

    // A key that is not the certificate's ends the start, saying so.
    void wrongKey()
    {
        if (QStandardPaths::findExecutable("openssl").isEmpty())
            QSKIP("openssl is not installed");
        QTemporaryDir dir;
        for (const QStringList &args :
             {QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "a.key", "-out", "a.pem",
                          "-days", "2", "-subj", "/CN=a"},
              QStringList{"genrsa", "-out", "b.key", "2048"}}) {
            QProcess p;
            p.setWorkingDirectory(dir.path());
            p.start("openssl", args);
            QVERIFY(p.waitForFinished(30000) && p.exitCode() == 0);
        }
        const QString config =
            writeFile(dir.filePath("web.yml"), "tls_server_config:\n  cert_file: a.pem\n  key_file: b.key\n",
                      OwnerOnly);
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl({"-p", "COM1", "export", "--prometheus", "0", "--web-config", config}, sim.portDir());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(dir.filePath("b.key") + ": ") && r.err.contains("key values mismatch"),
                 qPrintable(r.err));
    }
};

QTEST_GUILESS_MAIN(TestExportWeb)
#include "tst_export_web.moc"
