#include "trend/Decimate.h"

#include <QtTest>

using namespace trend;

namespace
{

// "0:10 1000:F 2000:- 3000:-5": time in ms and channel 1's tenths, F for a
// fault of channel 1, - for a poll without answer, S for one skipped.
std::vector<Sample> samples(const QString &text)
{
    std::vector<Sample> out;
    for (const QString &item : text.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList f = item.split(u':');
        Sample s;
        s.ms = f[0].toLongLong();
        if (f[1] == QLatin1String("F"))
            s.faults = 1;
        else if (f[1] == QLatin1String("-") || f[1] == QLatin1String("S"))
            s.status = 1;
        else
            s.tenths[0] = f[1].toInt();
        s.skipped = f[1] == QLatin1String("S");
        out.push_back(s);
    }
    return out;
}

// Channel 1 column by column: "." nothing polled, "x" polled without a
// reading, else m (a new piece) or j (joined to the piece before) with the
// column's min..max.
QString describe(const Decimated &d)
{
    QStringList cols;
    int prev = -1;
    for (int c = 0; c < d.columns; ++c) {
        const Column &col = d.ch[0][size_t(c)];
        if (col.count == 0) {
            cols << (col.broken() ? QStringLiteral("x") : QStringLiteral("."));
            continue;
        }
        QString t = d.joins(0, prev, c) ? QStringLiteral("j") : QStringLiteral("m");
        t += col.min == col.max ? QString::number(col.min)
                                : QStringLiteral("%1..%2").arg(col.min).arg(col.max);
        cols << t;
        prev = c;
    }
    return cols.join(u' ');
}

// Per column: n shaded as a silence, f channel 1 marked faulty, | a new run
// begins after a break.
QString flags(const Decimated &d)
{
    QString out;
    for (int c = 0; c < d.columns; ++c)
        out += d.silent[size_t(c)]          ? u'n'
               : d.ch[0][size_t(c)].fault   ? u'f'
               : d.runStart[size_t(c)]      ? u'|'
                                            : u'.';
    return out;
}

// The log's row of a sample, for a store.
tq84::LogRow row(const Sample &s)
{
    tq84::LogRow r;
    r.time = QDateTime::fromMSecsSinceEpoch(s.ms, Qt::UTC);
    if (!s.answered())
        r.status = QLatin1String(s.skipped ? "skipped" : "no-answer");
    for (int ch = 0; ch < Channels; ++ch) {
        r.fault[size_t(ch)] = s.faulty(ch);
        if (s.answered() && s.has(ch))
            r.tenths[size_t(ch)] = s.tenths[size_t(ch)];
    }
    return r;
}

// The samples added one by one to a Decimator, as the window does.
Decimated incremental(const std::vector<Sample> &s, qint64 t0, qint64 t1, int columns)
{
    Decimator d;
    d.reset(t0, t1, columns, 1500);
    for (const Sample &x : s)
        d.add(x);
    return d.result();
}

} // namespace

class TestTrendDecimate : public QObject
{
    Q_OBJECT
private slots:
    void columns_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<qint64>("t0");
        QTest::addColumn<qint64>("t1");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("marks");

        // Column of a time: (ms - t0) * columns / (t1 - t0), the last one holding t1.
        QTest::newRow("fewer polls than columns: joined across empty ones")
            << "0:10 1000:12 2000:-5 3000:16" << 0ll << 3000ll << 7 << "m10 . j12 . j-5 . j16"
            << ".......";
        QTest::newRow("more polls than columns: min and max of each")
            << "0:10 100:30 200:20 300:5 400:15 500:40 600:41 700:39 800:42 900:38" << 0ll << 999ll << 2
            << "m5..30 j38..42"
            << "..";
        QTest::newRow("a fault alone in a column breaks the curve")
            << "0:10 1000:11 2000:F 3000:13 4000:14" << 0ll << 4000ll << 5 << "m10 j11 x m13 j14"
            << "..f..";
        QTest::newRow("a poll without answer breaks it and is marked")
            << "0:10 1000:11 2000:- 3000:13" << 0ll << 3000ll << 4 << "m10 j11 x m13"
            << "..n.";
        QTest::newRow("a fault after a column's last reading")
            << "0:10 1000:F 2000:12 3000:13" << 0ll << 3999ll << 2 << "m10 m12..13"
            << "f.";
        QTest::newRow("a fault before a column's first reading")
            << "0:10 1000:11 2000:F 3000:13" << 0ll << 3999ll << 2 << "m10..11 m13"
            << ".f";
        QTest::newRow("a fault between two readings of a column is only marked")
            << "0:10 1000:F 2000:12 3000:13" << 0ll << 5999ll << 2 << "m10..12 j13"
            << "f.";
        QTest::newRow("a pause longer than the gap breaks the curve")
            << "0:10 1000:11 5000:12 6000:13" << 0ll << 6000ll << 7 << "m10 j11 . . . m12 j13"
            << ".....|.";
        // Grey is "asked and no answer": from such a poll to the next one.
        QTest::newRow("a silence reaches the next poll, not back to the one before")
            << "0:10 1000:- 2000:12" << 0ll << 2000ll << 5 << "m10 . x . m12"
            << "..nn.";
        // Skipped: not asked, so no silence, but polling went on.
        QTest::newRow("skipped polls after a silence: no grey, no break")
            << "0:10 1000:- 2000:S 3000:S 4000:S 5000:- 6000:12" << 0ll << 6000ll << 7 << "m10 x x x x x m12"
            << ".n...n.";
        QTest::newRow("nothing before the first poll")
            << "2000:- 3000:- 4000:10" << 0ll << 4000ll << 5 << ". . x x m10"
            << "..nn.";
        QTest::newRow("nothing between two runs; the new one is marked")
            << "0:- 1000:10 6000:10 7000:11" << 0ll << 7000ll << 8 << "x m10 . . . . m10 j11"
            << "n.....|.";
        QTest::newRow("a run ending without answer, the next much later")
            << "0:10 1000:- 100000:12" << 0ll << 100000ll << 5 << "m10 . . . m12"
            << "n...|";
        // Its timeout and retries hold the next poll up: still the same run.
        QTest::newRow("a long wait after a poll without answer is no break")
            << "0:10 1000:- 5000:12 6000:13" << 0ll << 6000ll << 7 << "m10 x . . . m12 j13"
            << ".nnnn..";
        QTest::newRow("a fault holds up to the next poll")
            << "0:10 1000:F 2000:13" << 0ll << 2000ll << 5 << "m10 . x x m13"
            << "..ff.";
        QTest::newRow("a silence before the span reaches into it")
            << "0:- 1000:10" << 500ll << 1000ll << 2 << ". m10"
            << "n.";
        QTest::newRow("polls outside the span are left out")
            << "0:99 1000:10 2000:11 3000:12 4000:99" << 1000ll << 3000ll << 3 << "m10 j11 j12"
            << "...";
    }
    void columns()
    {
        QFETCH(QString, input);
        QFETCH(qint64, t0);
        QFETCH(qint64, t1);
        QFETCH(int, columns);
        QFETCH(QString, expected);
        QFETCH(QString, marks);
        const std::vector<Sample> s = samples(input);
        const Decimated d = Decimate(s.data(), s.data() + s.size(), t0, t1, columns, 1500);
        QCOMPARE(describe(d), expected);
        QCOMPARE(flags(d), marks);
        // Poll by poll, as the window adds them.
        const Decimated live = incremental(s, t0, t1, columns);
        QCOMPARE(describe(live), expected);
        QCOMPARE(flags(live), marks);
    }

    // Each column keeps its first and last reading (the line's ends, and
    // where a fault mark starts, depend on them), whatever lies between.
    void columnEnds_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("columns");  // over 0 ... 999 ms
        QTest::addColumn<QString>("ends"); // first>last of channel 1 per column, . for none
        QTest::newRow("one column, the ends neither min nor max")
            << "0:20 100:50 200:5 300:30" << 1 << "20>30";
        QTest::newRow("two columns") << "0:7 100:9 200:8 600:1 700:3 900:2" << 2 << "7>8 1>2";
        QTest::newRow("one reading: both ends") << "0:4 600:6 700:5" << 2 << "4>4 6>5";
        QTest::newRow("a fault and a silence are no reading")
            << "0:F 100:11 200:12 300:- 600:13 700:F 800:14 900:-" << 2 << "11>12 13>14";
        QTest::newRow("an empty column between") << "0:1 100:2 900:3 950:4" << 3 << "1>2 . 3>4";
    }
    void columnEnds()
    {
        QFETCH(QString, input);
        QFETCH(int, columns);
        QFETCH(QString, ends);
        const std::vector<Sample> s = samples(input);
        const auto text = [](const Decimated &d) {
            QStringList cols;
            for (const Column &c : d.ch[0])
                cols << (c.count ? QStringLiteral("%1>%2").arg(c.first).arg(c.last) : QStringLiteral("."));
            return cols.join(u' ');
        };
        QCOMPARE(text(Decimate(s.data(), s.data() + s.size(), 0, 999, columns, 1500)), ends);
        QCOMPARE(text(incremental(s, 0, 999, columns)), ends);
    }

    // A range of polls folded at once, in pieces of any size, comes out as
    // the polls added one by one: every channel, flag and column, over
    // dense and sparse columns, faults, silences and breaks. From a store,
    // whole blocks are folded where they fit: quiet polls give many of them,
    // with a fault, a silence, a break, a missing reading, a clock set back
    // or a step longer than the gap in one now and then, a channel that never
    // reads, blocks across a column's edge, and the store's last block short
    // while it grows.
    void rangeIsPollByPoll_data()
    {
        QTest::addColumn<int>("polls");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("seed");
        QTest::addColumn<bool>("quiet");
        QTest::newRow("many polls a column") << 2000 << 7 << 1 << false;
        QTest::newRow("a few polls a column") << 2000 << 300 << 2 << false;
        QTest::newRow("about one a column") << 2000 << 1900 << 3 << false;
        QTest::newRow("fewer polls than columns") << 2000 << 5000 << 4 << false;
        QTest::newRow("quiet: thousands a column") << 20000 << 7 << 5 << true;
        QTest::newRow("quiet: a few hundred a column") << 20000 << 60 << 6 << true;
        QTest::newRow("quiet: tens a column") << 20000 << 700 << 7 << true;
    }
    void rangeIsPollByPoll()
    {
        QFETCH(int, polls);
        QFETCH(int, columns);
        QFETCH(int, seed);
        QFETCH(bool, quiet);
        QRandomGenerator rng{quint32(seed)};
        // One in n.
        const auto chance = [&](int noisy, int calm) { return rng.bounded(quiet ? calm : noisy) == 0; };
        std::vector<Sample> s(static_cast<size_t>(polls));
        // Times on whole tenths of a second, as the columns' edges are, so
        // that polls fall on the edges too.
        qint64 ms = 0;
        int silentFor = 0;
        std::pair<int, int> faultyFor{0, 0}; // polls, channel
        for (Sample &x : s) {
            // Quiet: a step longer than 1050 ms rarely.
            const int r = rng.bounded(1000);
            ms += 100 * (r < (quiet ? 1 : 30)   ? rng.bounded(20, 900)
                         : r < (quiet ? 2 : 32) ? -rng.bounded(1, 50)
                         : r < 60               ? 0
                         : !quiet               ? rng.bounded(9, 12)
                         : r < 70               ? 11
                         : r < 80               ? 9
                                                : 10);
            x.ms = ms;
            // Quiet: now and then a module silent, or a sensor faulty, for
            // hundreds of polls.
            if (quiet && rng.bounded(4000) == 0)
                silentFor = rng.bounded(20, 400);
            if (quiet && rng.bounded(4000) == 0)
                faultyFor = {rng.bounded(20, 400), rng.bounded(Channels)};
            if (chance(25, 3000) || silentFor-- > 0) {
                x.status = 1;
                continue;
            }
            for (int ch = 0; ch < Channels; ++ch) {
                if (chance(40, 20000) || (faultyFor.first > 0 && ch == faultyFor.second))
                    x.faults |= quint8(1u << ch);
                if (!chance(30, 5000) && !x.faulty(ch) && !(quiet && ch == Channels - 1))
                    x.tenths[size_t(ch)] = rng.bounded(-500, 500);
            }
            --faultyFor.first;
        }
        // Spans from a poll, with polls before it: one whose columns are
        // whole tenths wide, one that ends a millisecond before a poll.
        const size_t first = s.size() / 20, last = s.size() - s.size() / 20;
        const qint64 t0 = s[first].ms;
        for (const qint64 t1 : {t0 + columns * std::max<qint64>(100, (s[last].ms - t0) / columns / 100 * 100),
                                s[last].ms - 1}) {
            for (const qint64 gap : {1500, 1050}) {
                Decimator one, range, blocks;
                TrendStore store; // grows as the window's does
                one.reset(t0, t1, columns, gap);
                range.reset(t0, t1, columns, gap);
                blocks.reset(t0, t1, columns, gap);
                for (const Sample &x : s)
                    one.add(x);
                for (qsizetype from = 0; from < polls;) {
                    const qsizetype to = std::min<qsizetype>(
                        polls, from + (rng.bounded(2) ? rng.bounded(1, 400) : rng.bounded(1, polls)));
                    range.add(s.data() + from, s.data() + to);
                    // Now and then the store holds polls beyond the range.
                    const qsizetype ahead =
                        std::min<qsizetype>(polls, to + (rng.bounded(3) ? 0 : rng.bounded(1, 300)));
                    while (store.size() < std::max(to, ahead))
                        store.append(row(s[size_t(store.size())]));
                    blocks.add(store, from, to);
                    from = to;
                }
                Decimator storedOne;
                storedOne.reset(t0, t1, columns, gap);
                for (qsizetype i = 0; i < store.size(); ++i)
                    storedOne.add(store.at(i));
                const auto same = [](const Decimated &a, const Decimated &b) {
                    for (int ch = 0; ch < Channels; ++ch)
                        QVERIFY2(a.ch[size_t(ch)] == b.ch[size_t(ch)],
                                 qPrintable(QStringLiteral("channel %1").arg(ch + 1)));
                    QVERIFY(a.noAnswer == b.noAnswer);
                    QVERIFY(a.polled == b.polled);
                    QVERIFY(a.silent == b.silent);
                    QVERIFY(a.runStart == b.runStart);
                };
                same(one.result(), range.result());
                if (QTest::currentTestFailed())
                    return;
                same(storedOne.result(), blocks.result());
                if (QTest::currentTestFailed())
                    return;
                // The comparison sees breaks, silences and faults in the span.
                for (const Decimated *d : {&one.result(), &storedOne.result()}) {
                    bool faults = false;
                    for (int ch = 0; ch < Channels; ++ch)
                        faults = faults || !d->faultSpans(ch).empty();
                    QVERIFY(std::count(d->runStart.begin(), d->runStart.end(), 1) > 0);
                    QVERIFY(std::count(d->silent.begin(), d->silent.end(), 1) > 0);
                    QVERIFY(faults);
                }
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestTrendDecimate)
#include "tst_trend_decimate.moc"
