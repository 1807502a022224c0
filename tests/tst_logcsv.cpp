#include "module/LogCsv.h"

#include <QtTest>

using tq84::LogRow;

namespace
{
const char Header[] = "time,station,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8,faults,status,latency_ms\n";

LogRow sample()
{
    LogRow row;
    row.time = QDateTime(QDate(2026, 12, 31), QTime(8, 0, 0, 125), Qt::OffsetFromUTC, 3600);
    row.station = 2;
    row.tenths = {238, 241, std::nullopt, 239, -5, std::nullopt, 0, 1234};
    row.fault[2] = row.fault[5] = true;
    row.latencyMs = 6.24;
    return row;
}
} // namespace

class TestLogCsv : public QObject
{
    Q_OBJECT
private slots:
    void rowIsWrittenExactly()
    {
        QCOMPARE(tq84::LogCsvHeader() + u'\n', QString::fromLatin1(Header));
        QCOMPARE(
            tq84::FormatLogRow(sample()),
            QStringLiteral("2026-12-31T08:00:00.125+01:00,2,23.8,24.1,,23.9,-0.5,,0.0,123.4,3 6,ok,6.2"));

        LogRow silent;
        silent.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
        silent.station = 1;
        silent.status = QStringLiteral("no-answer");
        QCOMPARE(tq84::FormatLogRow(silent),
                 QStringLiteral("2026-01-02T03:04:05.006+00:00,1,,,,,,,,,,no-answer,"));
        silent.time =
            QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::OffsetFromUTC, -(9 * 3600 + 30 * 60));
        QCOMPARE(tq84::FormatLogTime(silent.time), QStringLiteral("2026-01-02T03:04:05.006-09:30"));
    }

    void roundTrip()
    {
        const LogRow row = sample();
        const auto parsed = tq84::ParseLogCsv(QByteArray(Header) + tq84::FormatLogRow(row).toUtf8() + "\r\n");
        QVERIFY2(parsed.ok(), qPrintable(parsed.error));
        QCOMPARE(parsed.rows.size(), 1);
        const LogRow &got = parsed.rows.first();
        QCOMPARE(got.time, row.time);
        QCOMPARE(got.time.offsetFromUtc(), 3600);
        QCOMPARE(got.station, 2);
        QCOMPARE(got.tenths, row.tenths);
        QCOMPARE(got.fault, row.fault);
        QCOMPARE(got.status, QStringLiteral("ok"));
        QCOMPARE(*got.latencyMs, 6.2);
    }

    void malformedIsRefusedWithItsLine_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("says");
        const QByteArray good = "2026-12-31T08:00:00.125+01:00,2,23.8,,,,,,,,,ok,6.2\n";
        const QByteArray at = "2026-12-31T08:00:00.125Z,2,";
        QTest::newRow("empty file") << QByteArray() << 1 << "empty file";
        QTest::newRow("other header") << QByteArray("a,b,c\n") << 1 << "not a temperature log header";
        QTest::newRow("missing cell") << QByteArray(Header) + good + "2026-12-31T08:00:01.000+01:00,2,23.8\n"
                                      << 3 << "3 cells, expected 13";
        QTest::newRow("bad time") << QByteArray(Header) + "yesterday,2,,,,,,,,,,ok,\n" << 2 << "bad time";
        QTest::newRow("bad station") << QByteArray(Header) + "2026-12-31T08:00:00.125Z,x,,,,,,,,,,ok,\n" << 2
                                     << "bad station";
        QTest::newRow("value not tenths") << QByteArray(Header) + at + "23.85,,,,,,,,,ok,\n" << 2
                                          << "bad value \"23.85\" in ch1";
        QTest::newRow("value and fault") << QByteArray(Header) + at + "23.8,,,,,,,,1,ok,\n" << 2
                                         << "ch1 has a value but no reading";
        QTest::newRow("value without answer") << QByteArray(Header) + at + "23.8,,,,,,,,,no-answer,\n" << 2
                                              << "ch1 has a value but no reading";
        QTest::newRow("fault channel 9") << QByteArray(Header) + at + ",,,,,,,,9,ok,\n" << 2
                                         << "bad fault list";
        QTest::newRow("bad latency") << QByteArray(Header) + at + ",,,,,,,,,ok,-1\n" << 2 << "bad latency";
        QTest::newRow("latency nan") << QByteArray(Header) + at + ",,,,,,,,,ok,nan\n" << 2 << "bad latency";
        QTest::newRow("latency inf") << QByteArray(Header) + good + at + ",,,,,,,,,ok,inf\n" << 3
                                     << "bad latency \"inf\"";
        QTest::newRow("empty status") << QByteArray(Header) + good + good + at + ",,,,,,,,,,\n" << 4
                                      << "empty status";
        // A misspelt word is named as such, not taken for a poll without answer whose values then fail.
        QTest::newRow("unknown status") << QByteArray(Header) + good + at + "23.8,,,,,,,,,okk,\n" << 3
                                        << "line 3: unknown status 'okk'";
    }
    void malformedIsRefusedWithItsLine()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, line);
        QFETCH(QString, says);
        const auto parsed = tq84::ParseLogCsv(text);
        QVERIFY(!parsed.ok());
        QCOMPARE(parsed.errorLine, line);
        QVERIFY(parsed.error.startsWith(QStringLiteral("line %1: ").arg(line)));
        QVERIFY2(parsed.error.contains(says), qPrintable(parsed.error));
        QVERIFY(parsed.rows.isEmpty());
    }
};

QTEST_APPLESS_MAIN(TestLogCsv)
#include "tst_logcsv.moc"
