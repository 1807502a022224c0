// A station that stops answering among others that do: asked less and less
// often, the others keep their pace, and its first answer brings it back.

#include "CtlRun.h"
#include "SimProcess.h"

#include "modbus/Backoff.h"
#include "module/LogCsv.h"

#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <csignal>

using modbus::Backoff;
using modbus::Status;

namespace
{

// A dead poll costs about 200 ms instead of the default reply time's 2 s.
const QStringList quick{QStringLiteral("--timeout"), QStringLiteral("100")};

tq84::LogParse readLog(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return tq84::ParseLogCsv(QByteArray());
    return tq84::ParseLogCsv(f);
}

QList<tq84::LogRow> rowsOf(const QList<tq84::LogRow> &rows, int station)
{
    QList<tq84::LogRow> out;
    for (const tq84::LogRow &r : rows)
        if (r.station == station)
            out << r;
    return out;
}

qint64 msBetween(const tq84::LogRow &a, const tq84::LogRow &b)
{
    return a.time.msecsTo(b.time);
}

} // namespace

Q_DECLARE_METATYPE(Status)

class TestCtlBackoff : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    void pauses_data()
    {
        QTest::addColumn<int>("misses");
        QTest::addColumn<qint64>("pauseMs");
        QTest::newRow("answering") << 0 << qint64(0);
        QTest::newRow("a lost reply or two") << 2 << qint64(0);
        QTest::newRow("the third miss") << 3 << qint64(2000);
        QTest::newRow("then doubling") << 4 << qint64(4000);
        QTest::newRow("32 s") << 7 << qint64(32000);
        QTest::newRow("capped at a minute") << 8 << qint64(60000);
        QTest::newRow("a month dead") << 100000 << qint64(60000);
    }
    void pauses()
    {
        QFETCH(int, misses);
        QFETCH(qint64, pauseMs);
        QCOMPARE(modbus::BackoffPauseMs(misses), pauseMs);
    }

    // What each outcome does to a station's account; all at 0 ms on the
    // clock, so a pause shows as the next ask.
    void account_data()
    {
        QTest::addColumn<QList<Status>>("outcomes");
        QTest::addColumn<int>("misses");
        QTest::addColumn<qint64>("nextMs");
        QTest::addColumn<QList<int>>("changes"); // per outcome, Backoff::Change
        const Status none = Status::NoAnswer;
        const int same = int(Backoff::Change::None), started = int(Backoff::Change::Started),
                  ended = int(Backoff::Change::Ended);
        QTest::newRow("said once, when it starts")
            << QList<Status>{none, none, none, none} << 4 << qint64(4000) << QList<int>{same, same, started, same};
        QTest::newRow("an answer ends it") << QList<Status>{none, none, none, Status::Ok} << 0 << qint64(0)
                                           << QList<int>{same, same, started, ended};
        QTest::newRow("a refusal is an answer") << QList<Status>{none, none, none, Status::Exception} << 0
                                                << qint64(0) << QList<int>{same, same, started, ended};
        QTest::newRow("a late reply is one") << QList<Status>{none, none, none, Status::Late} << 0 << qint64(0)
                                             << QList<int>{same, same, started, ended};
        QTest::newRow("garbled: something is there") << QList<Status>{none, none, Status::BadCrc, none} << 1
                                                     << qint64(0) << QList<int>{same, same, same, same};
        QTest::newRow("a lost port tells nothing") << QList<Status>{none, none, Status::PortError, none} << 3
                                                   << qint64(2000) << QList<int>{same, same, same, started};
    }
    void account()
    {
        QFETCH(QList<Status>, outcomes);
        QFETCH(int, misses);
        QFETCH(qint64, nextMs);
        QFETCH(QList<int>, changes);
        Backoff b;
        QList<int> seen;
        for (Status s : outcomes)
            seen << int(b.record(7, s, 0));
        QCOMPARE(seen, changes);
        QCOMPARE(b.misses(7), misses);
        QCOMPARE(b.nextMs(7), nextMs);
        QVERIFY(b.due(7, nextMs));
        if (nextMs > 0)
            QVERIFY(!b.due(7, nextMs - 1));
        QVERIFY(b.due(8, 0)); // another station keeps its own account
    }

    // Stations 1 and 2 answer, 3 has gone silent: 3 is asked after 2 s, then
    // 4 s; the rows between say skipped while 1 and 2 keep the interval; its
    // first answer brings it back to every round.
    void deadStationInALog()
    {
        SimProcess bus(SimProcess::busArgs({{1, 5, {"no-drift"}}, {2, 5, {"no-drift"}}, {3, 5, {"no-answer"}}}));
        QVERIFY2(bus.isReady(), qPrintable(bus.error()));
        QTemporaryDir dir;
        const QString csv = dir.filePath("t.csv");
        const auto ctl = StartCtl(quick + QStringList{"-p", "COM1", "-s", "1-3", "log", "--interval", "0.1",
                                                      "--csv", csv, "--json"},
                                  bus.portDir());
        // Its fifth ask, after the pauses of 2 and 4 s, is the one it answers.
        const auto asks = [&] {
            int n = 0;
            for (const tq84::LogRow &r : rowsOf(readLog(csv).rows, 3))
                n += r.status != QLatin1String("skipped");
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(asks() >= 4, 15000);
        QCOMPARE(bus.moduleCommand(3, "mode normal"), QStringLiteral("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(rowsOf(readLog(csv).rows, 3).size() >= 2 &&
                                     rowsOf(readLog(csv).rows, 3).last().answered(),
                                 15000);
        // A few rounds at full rate again.
        QTest::qWait(500);
        ::kill(pid_t(ctl->processId()), SIGINT);
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 130);

        const tq84::LogParse log = readLog(csv);
        QVERIFY2(log.ok(), qPrintable(log.error));
        const QList<tq84::LogRow> third = rowsOf(log.rows, 3);
        QStringList words;
        QList<qsizetype> askedAt;
        for (qsizetype i = 0; i < third.size(); ++i) {
            if (words.isEmpty() || words.last() != third[i].status)
                words << third[i].status;
            if (third[i].status != QLatin1String("skipped"))
                askedAt << i;
        }
        QCOMPARE(words, (QStringList{"no-answer", "skipped", "no-answer", "skipped", "ok"}));
        // Three misses back to back, then 2 s and 4 s from one ask to the next
        // (each pause counts from the end of the ask before: 100 ms more).
        QVERIFY(askedAt.size() >= 6);
        QCOMPARE(askedAt.mid(0, 3), (QList<qsizetype>{0, 1, 2}));
        const qint64 first = msBetween(third[askedAt[2]], third[askedAt[3]]);
        const qint64 second = msBetween(third[askedAt[3]], third[askedAt[4]]);
        QVERIFY2(first >= 2000 && first < 2600, qPrintable(QString::number(first)));
        QVERIFY2(second >= 4000 && second < 4600, qPrintable(QString::number(second)));
        // Back: every row after its first answer is an ask.
        for (qsizetype i = askedAt[4]; i < third.size(); ++i)
            QCOMPARE(third[i].status, QStringLiteral("ok"));
        QVERIFY(third.size() - askedAt[4] >= 3);
        for (const tq84::LogRow &row : third)
            if (row.status == QLatin1String("skipped"))
                QVERIFY(!row.latencyMs && !row.tenths[0]);

        // 1 and 2 answered every round, and a round that skipped 3 was
        // followed by the next one at the interval, not after a timeout.
        const QList<tq84::LogRow> one = rowsOf(log.rows, 1);
        QVERIFY(one.size() == third.size() || one.size() == third.size() + 1); // Ctrl-C within a round
        for (const tq84::LogRow &row : one + rowsOf(log.rows, 2))
            QCOMPARE(row.status, QStringLiteral("ok"));
        int steps = 0;
        for (qsizetype i = 0; i + 1 < one.size() && i < third.size(); ++i) {
            if (third[i].status != QLatin1String("skipped"))
                continue;
            ++steps;
            QVERIFY2(msBetween(one[i], one[i + 1]) < 200,
                     qPrintable(QStringLiteral("round %1: %2 ms").arg(i).arg(msBetween(one[i], one[i + 1]))));
        }
        QVERIFY(steps >= 40);

        // Said once each way; the summary counts the skipped apart from polls.
        QCOMPARE(r.err.count("station 3 did not answer 3 polls in a row"), 1);
        QCOMPARE(r.err.count("station 3 answers again"), 1);
        QJsonObject summary;
        for (const QJsonValue &v : r.json().value("stations").toArray())
            if (v.toObject().value("station").toInt() == 3)
                summary = v.toObject();
        QCOMPARE(summary.value("polls").toInt(), askedAt.size());
        QCOMPARE(summary.value("skipped").toInt(), third.size() - askedAt.size());
    }

    // Every poll asked: with --no-backoff, and for a station alone on the
    // line, which holds nobody up.
    void everyPollAsked_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("silence"); // how a poll without answer shows
        QTest::addColumn<int>("code");
        QTest::newRow("--no-backoff") << QStringList{"-s", "1,3", "log", "--no-backoff"} << ",no-answer," << 0;
        QTest::newRow("alone") << QStringList{"-s", "3", "log"} << ",no-answer," << 2;
        QTest::newRow("watch --no-backoff") << QStringList{"-s", "1,3", "watch", "--no-backoff"}
                                            << "  no-answer  " << 0;
    }
    void everyPollAsked()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, silence);
        QFETCH(int, code);
        SimProcess sim({"--address", "1"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r =
            RunCtl(quick + QStringList{"-p", "COM1"} + args + QStringList{"--interval", "0", "--count", "5"},
                   sim.portDir());
        QCOMPARE(r.code, code);
        const QString all = r.out + r.err;
        QVERIFY2(r.out.count(silence) == 5, qPrintable(all));
        QVERIFY2(!all.contains("skipped"), qPrintable(all));
        QVERIFY2(!all.contains("did not answer 3 polls"), qPrintable(all));
    }
};

QTEST_GUILESS_MAIN(TestCtlBackoff)
#include "tst_ctl_backoff.moc"
