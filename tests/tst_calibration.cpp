// The arithmetic and bookkeeping of calibrate and commission, without a
// module: new offsets from readings, what is refused and why, the one write,
// the residual, the certificate; the inventory, the stations and the checks.

#include "module/Calibration.h"
#include "module/Commission.h"
#include "module/CsvFile.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace tq84;

namespace {

// Builds one channel's readings in tenths of a degree. A std::nullopt entry stands for a poll that
// found the channel faulty, so it is added as a fault and not as a number.
ChannelSamples samplesOf(std::initializer_list<std::optional<int>> tenths)
{
    ChannelSamples s;
    for (const auto &t : tenths)
        s.add(t);
    return s;
}

// Gives each channel its own copy of the same readings. The poll count is left as it was
// constructed, so tests that use this helper must not depend on it.
Samples allChannels(std::initializer_list<std::optional<int>> tenths)
{
    Samples s;
    for (ChannelSamples &c : s.channel)
        c = samplesOf(tenths);
    return s;
}

// One reading on each of the first channels.
Samples oneReadingEach(std::initializer_list<int> firstChannels)
{
    // Readings go to CH1, CH2 and so on in list order, and the channels past the end of the list
    // stay without samples. The index is not checked here, so the list must not be longer than the
    // channel array.
    Samples s;
    size_t ch = 0;
    for (int t : firstChannels)
        s.channel[ch++] = samplesOf({t});
    s.polls = 1;
    return s;
}

} // namespace

// Each slot builds its own values and shares nothing with the others, so the order of the tests
// does not matter. Qt Test runs a slot once per row of the _data slot with the same name.
// Temperatures and offsets are whole tenths throughout, and enum values pass through the tables as
// int.
class TestCalibration : public QObject
{
    Q_OBJECT

private slots:
    // The correction is the reference minus the mean of the readings, rounded once to a whole
    // tenth. With readings 1012, 1013 and 1014 the mean is 1013, so a reference of 1000 gives -13.
    void correction_data()
    {
        QTest::addColumn<int>("reference");
        QTest::addColumn<QList<int>>("readings");
        QTest::addColumn<int>("correction");
        QTest::newRow("exact") << 1000 << QList<int>{995, 995} << 5;
        QTest::newRow("reading above") << 1000 << QList<int>{1012, 1013, 1014} << -13;
        // Means ending in a half tenth go to the even tenth, either side of zero.
        QTest::newRow("half to even, up") << 0 << QList<int>{-15, -16} << 16;
        // The mean is -14.5, so the exact correction is 14.5 and the even neighbour is 14.
        // Rounding half away from zero would give 15 here, yet would still pass the row above,
        // where 15.5 becomes 16 either way.
        QTest::newRow("half to even, down") << 0 << QList<int>{-14, -15} << 14;
        QTest::newRow("half to even, negative") << 0 << QList<int>{14, 15} << -14;
        // No tie here: the mean is 10.33, and -10.33 goes to the nearest tenth, -10.
        QTest::newRow("just above a half") << 0 << QList<int>{10, 10, 11} << -10;
        // -400 minus a mean of -395.5 is -4.5, which goes to the even -4. The tie rule has to hold
        // for the difference also when both the reference and the readings are below zero.
        QTest::newRow("half to even, below zero") << -400 << QList<int>{-395, -396} << -4;
    }
    void correction()
    {
        QFETCH(int, reference);
        QFETCH(QList<int>, readings);
        QFETCH(int, correction);
        ChannelSamples s;
        for (int r : readings)
            s.add(r);
        QCOMPARE(CorrectionTenths(reference, s), correction);
    }

    // The reading holds the current offset: the new one adds the difference
    // to it, and a second run over the corrected readings changes nothing.
    void offsetFromCurrent()
    {
        std::array<int, Channels> offsets{};
        offsets[1] = -7; // CH2 reads 0.7 lower than its probe
        // The plan names channels from 1, while the offsets array counts from 0: channel 2 here is
        // offsets[1]. The reference of 1000 is 100.0 degrees.
        const CalibrationPlan plan{{2}, 1000, 3, false};
        // The probe is at 100.3; the module shows 100.3 - 0.7 = 99.6.
        QList<CalibrationRow> rows = PlanCalibration(plan, allChannels({996, 996}), offsets);
        // There is one row per channel in the plan, not one per channel of the module, so rows[0]
        // is CH2.
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0].accepted());
        // The difference is 1000 - 996 = 4, and -7 + 4 = -3. Storing the bare difference of 4
        // would throw away the -7 already contained in the reading.
        QCOMPARE(rows[0].newOffset, -3);
        QCOMPARE(rows[0].change(), 4);
        // Plays the part of the module taking the new offset: the probe at 100.3 now shows 100.3 -
        // 0.3 = 100.0, which is what the second set of readings holds.
        offsets[1] = rows[0].newOffset;
        rows = PlanCalibration(plan, allChannels({1000, 1000}), offsets);
        QCOMPARE(rows[0].newOffset, -3);
        QCOMPARE(rows[0].change(), 0);
        // With no offset changed there is no write at all, rather than one that repeats the values
        // already held.
        QVERIFY(!CalibrationWrite(rows, offsets));
    }

    // The reference as typed: a second decimal is refused, never rounded.
    void reference_data()
    {
        QTest::addColumn<QString>("text");
        // The marker lies far outside the values the accepted rows expect, so a refusal can share
        // the int column with real results. An empty result from ParseReference becomes this
        // number through value_or().
        QTest::addColumn<int>("tenths"); // -99999: refused
        QTest::newRow("whole") << "25" << 250;
        QTest::newRow("one decimal") << "25.3" << 253;
        // A second decimal is accepted when it is zero, because nothing is lost: 25.50 is exactly
        // 255 tenths. 25.05 and 25.25 have no whole number of tenths and are refused.
        QTest::newRow("trailing zero") << "25.50" << 255;
        QTest::newRow("leading point") << "-.5" << -5;
        QTest::newRow("point last") << "25." << 250;
        QTest::newRow("two decimals") << "25.05" << -99999;
        QTest::newRow("a half of a tenth") << "25.25" << -99999;
        // 3276.7 degrees is 32767 tenths, the largest signed 16-bit value; one tenth more no
        // longer fits.
        QTest::newRow("top") << "3276.7" << 32767;
        QTest::newRow("past the top") << "3276.8" << -99999;
        QTest::newRow("a word") << "warm" << -99999;
    }
    void reference()
    {
        QFETCH(QString, text);
        QFETCH(int, tenths);
        QCOMPARE(ParseReference(text).value_or(-99999), tenths);
    }

    // The new offset is the old one plus the reference minus the mean, and it must stay within
    // -128 to 127 tenths. The rows sit on both sides of each limit, so a limit moved by a single
    // tenth makes one of them fail.
    void refusals_data()
    {
        QTest::addColumn<int>("reference");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QList<int>>("readings"); // -9999: the fault marker
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<QString>("why");
        // 100 + (250 - 223) = 127 is still accepted; in the next row a reading of 222 gives 128
        // and is refused.
        QTest::newRow("at the top") << 250 << 100 << QList<int>{223} << false << int(Verdict::Ok) << "";
        QTest::newRow("above the top") << 250 << 100 << QList<int>{222} << false << int(Verdict::OutOfRange)
                                       << "in the bath";
        // -100 + (250 - 278) = -128 is the lowest offset accepted; a reading of 279 gives -129.
        QTest::newRow("at the bottom") << 250 << -100 << QList<int>{278} << false << int(Verdict::Ok) << "";
        QTest::newRow("below the bottom") << 250 << -100 << QList<int>{279} << false << int(Verdict::OutOfRange)
                                          << "in the bath";
        // A difference of -7000 tenths is also out of range, but the reason must point to the
        // sensor type and not to the bath, so the size of the error selects the text.
        QTest::newRow("gross: sensor type") << 1000 << 0 << QList<int>{8000} << false << int(Verdict::OutOfRange)
                                            << "sensor type";
        // One fault refuses the channel even though the good readings lie exactly on the
        // reference; it is not skipped when the mean is taken.
        QTest::newRow("one fault among readings") << 250 << 0 << QList<int>{250, -9999, 250} << false
                                                  << int(Verdict::Faulty) << "broken wire";
        // The readings differ by 4 tenths, one more than is let through below. Their mean is
        // exactly 250, so the spread alone causes the refusal, and the reason has to mention the
        // option that overrides it.
        QTest::newRow("unsettled") << 250 << 0 << QList<int>{248, 252} << false << int(Verdict::Unsettled)
                                   << "--force";
        QTest::newRow("unsettled, forced") << 250 << 0 << QList<int>{248, 252} << true << int(Verdict::Ok) << "";
        // A spread of exactly 3 tenths still passes. The mean of 250.5 gives a correction of -0.5,
        // which rounds to 0.
        QTest::newRow("spread at the limit") << 250 << 0 << QList<int>{249, 252} << false << int(Verdict::Ok) << "";
    }
    void refusals()
    {
        QFETCH(int, reference);
        QFETCH(int, offset);
        QFETCH(QList<int>, readings);
        QFETCH(bool, force);
        QFETCH(int, verdict);
        QFETCH(QString, why);
        Samples s;
        // The marker is turned into an empty reading; added as a number it would enter the mean as
        // -999.9 degrees.
        for (int r : readings)
            s.channel[0].add(r == -9999 ? std::nullopt : std::optional<int>(r));
        std::array<int, Channels> offsets{};
        offsets[0] = offset;
        const QList<CalibrationRow> rows = PlanCalibration({{1}, reference, 3, force}, s, offsets);
        QCOMPARE(int(rows[0].verdict), verdict);
        // Only a part of the reason is compared, so its wording can change around that part. For
        // accepted rows the expected part is empty, which each string contains, so their reason is
        // not checked.
        QVERIFY2(rows[0].why.contains(why), qPrintable(rows[0].why));
        if (!rows[0].accepted()) {
            // A refused row keeps the old offset as its new one. That makes it count as unchanged,
            // so it cannot lead to a write.
            QCOMPARE(rows[0].newOffset, offset);
            QVERIFY(!CalibrationWrite(rows, offsets));
        }
    }

    // One request for every change: from the first changed channel to the
    // last, the ones between as they are.
    void oneWrite()
    {
        std::array<int, Channels> offsets{1, 2, 3, 4, 5, 6, 7, 8};
        Samples s = allChannels({250});
        // Index 4 is CH5. It is in the plan but faulty, so it must keep its offset although it
        // lies inside the range that is written.
        s.channel[4] = samplesOf({std::nullopt});
        const QList<CalibrationRow> rows = PlanCalibration({{2, 5, 6}, 251, 3, false}, s, offsets);
        const std::optional<Write> w = CalibrationWrite(rows, offsets);
        QVERIFY(w);
        // The offset registers follow each other in channel order, so a write that begins at CH2
        // starts one register after the field's first.
        QCOMPARE(w->reg, Register(Field::Offsets).reg + 1);
        // CH2 goes from 2 to 3 and CH6 from 6 to 7, each corrected by 251 - 250 = 1. CH3 and CH4
        // were not asked for and CH5 was refused, so 3, 4 and 5 are sent back unchanged. CH1, CH7
        // and CH8 lie outside the range and are not sent.
        QCOMPARE(w->values, (QList<quint16>{3, 3, 4, 5, 7}));
        QCOMPARE(w->what, QStringLiteral("offsets CH2-6 = 0.3 0.3 0.4 0.5 0.7"));

        const QList<CalibrationRow> one = PlanCalibration({{8}, 240, 3, false}, s, offsets);
        const std::optional<Write> single = CalibrationWrite(one, offsets);
        QVERIFY(single);
        // 8 + (240 - 250) = -2. A negative offset travels as a 16-bit two's complement value, here
        // 65534.
        QCOMPARE(single->values, (QList<quint16>{quint16(qint16(-2))}));
        // The second byte of a Modbus request is the function code, and 06 writes a single
        // register. A change to just one channel must use it.
        QCOMPARE(single->request(1).at(1), char(0x06));
    }

    // The residual may be one tenth in either direction but no more, and it is judged on the
    // unrounded mean: 251, 252 and 251 average 251.33, which is too far from 250 although it would
    // round to an accepted 251.
    void residual_data()
    {
        QTest::addColumn<QList<int>>("after");
        QTest::addColumn<bool>("tooLarge");
        QTest::newRow("on the reference") << QList<int>{250, 250} << false;
        QTest::newRow("a tenth off") << QList<int>{251, 251} << false;
        QTest::newRow("a tenth below") << QList<int>{249} << false;
        QTest::newRow("just over a tenth") << QList<int>{251, 252, 251} << true;
        QTest::newRow("two tenths below") << QList<int>{248} << true;
    }
    void residual()
    {
        QFETCH(QList<int>, after);
        QFETCH(bool, tooLarge);
        std::array<int, Channels> offsets{};
        // The plan is for CH3 alone, so the readings taken afterwards go to index 2, and
        // AddAfter() has to match them to the row by channel rather than by the row's position.
        QList<CalibrationRow> rows = PlanCalibration({{3}, 250, 3, false}, allChannels({248}), offsets);
        Samples s;
        for (int t : after)
            s.channel[2].add(t);
        AddAfter(rows, s);
        QCOMPARE(rows[0].residualTooLarge(250), tooLarge);
        // The result lists channel numbers counted from 1, not row indices.
        QCOMPARE(ResidualChannels(rows, 250), tooLarge ? QList<int>{3} : QList<int>{});
        QVERIFY(CalibrationTable(rows, 250).first().contains("residual"));
    }

    // Traces one good and one faulty channel into the certificate. CH1 averages 99.85, so its
    // correction of 1.5 tenths rounds to 2 and the offset goes from 0.5 to 0.7. Afterwards it
    // averages 100.05, a residual of -0.05, which is within a tenth and therefore ok. Means keep
    // two decimals, while offsets have one.
    void certificate()
    {
        std::array<int, Channels> offsets{};
        offsets[0] = 5;
        QList<CalibrationRow> rows = PlanCalibration({{1, 6}, 1000, 3, false}, allChannels({998, 999}), offsets);
        // Makes CH6 a faulty row by hand. All three changes belong together: no valid reading, a
        // refusing verdict, and a new offset equal to the old one.
        rows[1].before = samplesOf({std::nullopt});
        rows[1].verdict = Verdict::Faulty;
        rows[1].newOffset = rows[1].oldOffset;
        AddAfter(rows, allChannels({1000, 1001}));
        const CertificateContext c{QDateTime(QDate(2026, 12, 31), QTime(9, 30), Qt::OffsetFromUTC, 3600),
                                   884, 11, 1000, QStringLiteral("Smith, J.")};
        QCOMPARE(CertificateRow(c, rows[0]),
                 QStringLiteral("2026-12-31T09:30:00.000+01:00,884,11,1,100.0,99.85,0.1,0.5,0.7,100.05,-0.05,"
                                "\"Smith, J.\",ok"));
        // CH6 did get readings from AddAfter(), yet its cells for the mean and residual afterwards
        // stay empty, as do those for the mean and spread before. Empty cells keep the columns in
        // place and cannot be mistaken for a measured 0.0.
        QCOMPARE(CertificateRow(c, rows[1]),
                 QStringLiteral("2026-12-31T09:30:00.000+01:00,884,11,6,100.0,,,0.0,0.0,,,\"Smith, J.\",fault"));
    }

    // What a spreadsheet would run as a formula gets a leading ', and the
    // quoting still holds around it.
    void csvText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cell");
        QTest::newRow("a name") << "J. Smith" << "J. Smith";
        QTest::newRow("a comma") << "Smith, J." << "\"Smith, J.\"";
        // The apostrophe goes inside the quotes, directly before the equals sign, and each inner
        // quote is doubled. Put outside the quotes, it would break the quoting of the cell.
        QTest::newRow("a formula") << "=HYPERLINK(\"http://x\",\"y\")" << "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"";
        QTest::newRow("plus") << "+1" << "'+1";
        // The minus rule is for free text. Numeric cells are written without an apostrophe, as the
        // residual of -0.05 in the certificate test shows.
        QTest::newRow("minus") << "-2+3" << "'-2+3";
        QTest::newRow("at") << "@SUM(A1)" << "'@SUM(A1)";
        QTest::newRow("tab") << "\t=1" << "'\t=1";
        // Unlike the tab, a carriage return also needs quotes, because a bare one could be read as
        // the end of the row.
        QTest::newRow("carriage return") << "\r=1" << "\"'\r=1\"";
        QTest::newRow("empty") << "" << "";
    }
    void csvText()
    {
        QFETCH(QString, text);
        QFETCH(QString, cell);
        QCOMPARE(CsvText(text), cell);
    }

    // Each channel's row says what its write left on the module: the status
    // word, and the offset the module holds in new_offset.
    void rowAfterWrite_data()
    {
        // The outcome describes the whole write, while status and offset are worked out per
        // channel. When something was read back, that is what new_offset shows; without a
        // read-back it shows the planned offset if the write may have taken effect, and the old
        // one if it did not.
        QTest::addColumn<int>("outcome"); // WriteOutcome
        QTest::addColumn<QList<int>>("holds"); // read back, CH1 and CH2
        QTest::addColumn<bool>("measured");
        QTest::addColumn<QStringList>("status"); // CH1, CH2
        QTest::addColumn<QStringList>("newOffset");
        QTest::newRow("written, measured") << int(WriteOutcome::Written) << QList<int>{5, -3} << true
                                           << QStringList{"ok", "ok"} << QStringList{"0.5", "-0.3"};
        QTest::newRow("written, measuring cut off") << int(WriteOutcome::Written) << QList<int>{5, -3} << false
                                                    << QStringList{"written-not-measured", "written-not-measured"}
                                                    << QStringList{"0.5", "-0.3"};
        // One write covers both channels, but only CH1 still holds 0 instead of 5. CH2 holds the
        // -3 it was sent, so it is ok despite the outcome of the whole.
        QTest::newRow("CH1 stuck") << int(WriteOutcome::Differs) << QList<int>{0, -3} << true
                                   << QStringList{"differs", "ok"} << QStringList{"0.0", "-0.3"};
        // Without an answer the module may or may not have taken the values, so the row keeps the
        // planned offsets and leaves the doubt to the status word.
        QTest::newRow("no answer") << int(WriteOutcome::NoAnswer) << QList<int>{} << false
                                   << QStringList{"no-answer", "no-answer"} << QStringList{"0.5", "-0.3"};
        QTest::newRow("not read back") << int(WriteOutcome::NotReadBack) << QList<int>{} << false
                                       << QStringList{"not-read-back", "not-read-back"} << QStringList{"0.5", "-0.3"};
        // A refused write left the module as it was, so new_offset falls back to the old 0.0. A
        // write that was not sent ends in the same row.
        QTest::newRow("refused") << int(WriteOutcome::Refused) << QList<int>{} << false
                                 << QStringList{"not-written", "not-written"} << QStringList{"0.0", "0.0"};
        QTest::newRow("not sent") << int(WriteOutcome::NotSent) << QList<int>{} << false
                                  << QStringList{"not-written", "not-written"} << QStringList{"0.0", "0.0"};
    }
    void rowAfterWrite()
    {
        QFETCH(int, outcome);
        QFETCH(QList<int>, holds);
        QFETCH(bool, measured);
        QFETCH(QStringList, status);
        QFETCH(QStringList, newOffset);
        const std::array<int, Channels> offsets{};
        // CH1 reads 0.5 low, CH2 0.3 high: offsets 0.5 and -0.3.
        QList<CalibrationRow> rows =
            PlanCalibration({{1, 2}, 250, 3, false}, oneReadingEach({245, 253}), offsets);
        const std::optional<Write> w = CalibrationWrite(rows, offsets);
        QVERIFY(w);
        WriteEntry e{*w, WriteOutcome(outcome), {}, {}};
        // The cast through qint16 gives the register form of a negative offset, so -3 is stored as
        // 65533, just as the write holds it.
        for (int h : holds)
            e.holds << quint16(qint16(h));
        AddWriteOutcome(rows, e);
        if (measured)
            AddAfter(rows, oneReadingEach({250, 250}));
        const CertificateContext c{QDateTime(QDate(2026, 12, 31), QTime(9, 30), Qt::UTC), 884, 11, 250, {}};
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(RowStatus(rows[i], 250), status[i]);
            // Field 8, counted from 0, is new_offset. Splitting at bare commas works only because
            // the operator's name is left empty here; a quoted name with a comma would shift the
            // fields after it.
            QCOMPARE(CertificateRow(c, rows[i]).section(u',', 8, 8), newOffset[i]);
            QCOMPARE(CalibrationRowJson(rows[i], 250).value("status").toString(), status[i]);
            // The table names what a channel that did not take its offset holds.
            QCOMPARE(CalibrationTable(rows, 250)[i + 1].contains("the module holds " + newOffset[i]),
                     status[i] == "differs");
        }
    }

    // A channel taken unsettled is recorded as forced, unless its residual
    // is what stands out.
    void forcedRow()
    {
        const std::array<int, Channels> offsets{};
        Samples moving;
        // A spread of 10 tenths would be refused as unsettled without the force flag. The mean of
        // 245 gives the offset of 5 that is read back below.
        for (int t : {240, 250})
            moving.channel[0].add(t);
        moving.polls = 2;
        QList<CalibrationRow> rows = PlanCalibration({{1}, 250, 3, true}, moving, offsets);
        QVERIFY(rows[0].accepted() && rows[0].forced);
        AddWriteOutcome(rows, {*CalibrationWrite(rows, offsets), WriteOutcome::Written, {}, {quint16(5)}});
        AddAfter(rows, allChannels({250}));
        QCOMPARE(RowStatus(rows[0], 250), QStringLiteral("forced"));
        // AddAfter() replaces the earlier readings instead of adding to them. The last step shows
        // it: 253 alone gives -0.3, while all three together would average 254.33.
        AddAfter(rows, allChannels({260}));
        QCOMPARE(RowStatus(rows[0], 250), QStringLiteral("residual"));
        // Rounded as the table gives it, not -0.3000000000000007.
        AddAfter(rows, allChannels({253}));
        QCOMPARE(CalibrationRowJson(rows[0], 250).value("residual").toDouble(), -0.3);
    }

    // A file is only ever grown: a new one gets the header, one with another
    // header is left alone, a torn last row is cut off (it may look whole),
    // and what is no file (whose rows nothing would keep) is refused.
    void csvFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("inv.csv");
        {
            // The inner scope closes the file before the test appends to it by other means.
            CsvFile f;
            QVERIFY2(f.open(path, "a,b"), qPrintable(f.error()));
            QVERIFY(f.append("1,2"));
        }
        QFile raw(path);
        QVERIFY(raw.open(QIODevice::Append));
        // A row without its line end, as an interrupted write leaves it. These are the two bytes
        // that cutBytes() reports after the next open.
        raw.write("3,");
        raw.close();
        {
            CsvFile f;
            QVERIFY2(f.open(path, "a,b"), qPrintable(f.error()));
            QCOMPARE(f.cutBytes(), 2);
            // earlier() gives the content after the cut, with the header and without the torn row.
            QCOMPARE(f.earlier(), QByteArray("a,b\n1,2\n"));
            QVERIFY(f.append("5,6"));
            // This run's rows, replaced as they gain what they lacked.
            const qint64 at = f.size();
            // The size was taken before this append, so it marks where the row starts.
            // replaceFrom() drops everything from there on and may put back more rows than it
            // removed, here two for one.
            QVERIFY(f.append("7,"));
            QVERIFY2(f.replaceFrom(at, {"7,8", "9,10"}), qPrintable(f.error()));
        }
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QCOMPARE(raw.readAll(), QByteArray("a,b\n1,2\n5,6\n7,8\n9,10\n"));
        raw.close();
        CsvFile other;
        QVERIFY(!other.open(path, "x,y"));
        QVERIFY(other.error().contains("left as it is"));
        CsvFile device;
        // /dev/full is a Linux device that can be opened but fails each write for lack of space.
        // The third argument is the name the error message gives to the file.
        QVERIFY(!device.open("/dev/full", "a,b", "an inventory"));
        QCOMPARE(device.error(), QStringLiteral("/dev/full: a device; an inventory must be a file"));
    }

    // Writes a row and reads it back. The offsets include both ends of the range, -128 and 127,
    // and the time has milliseconds, so a loss in either direction shows up.
    void inventory()
    {
        Settings s;
        s.info = {12, 6, 1, 2, 1, 0};
        s.offsets = {-128, 127, 0, 5, -5, 0, 0, 1};
        const QDateTime t(QDate(2026, 12, 31), QTime(10, 0, 0, 125), Qt::OffsetFromUTC, 0);
        // The ID in the row is the 884 passed here; it does not come from the settings.
        const InventoryRow row = InventoryFor(t, 884, s, QStringLiteral("ok"));
        const QString text = FormatInventoryRow(row);
        QCOMPARE(text, QStringLiteral("2026-12-31T10:00:00.125+00:00,884,12,19200,8E1.5,pt1000,-12.8,12.7,0.0,0.5,"
                                      "-0.5,0.0,0.0,0.1,ok"));
        const InventoryParse p = ParseInventory((InventoryHeader() + '\n' + text + '\n').toUtf8());
        QVERIFY2(p.ok(), qPrintable(p.error));
        QCOMPARE(p.rows.size(), 1);
        QCOMPARE(p.rows[0].id, quint16(884));
        QCOMPARE(p.rows[0].offsets, s.offsets);
        QCOMPARE(p.rows[0].time, t);

        QVERIFY(ParseInventory("").ok());
        QCOMPARE(ParseInventory("time,ch1\n").errorLine, 1);
        // The cut row is the third line, after the header and one good row. Lines are counted from
        // 1, header included.
        const InventoryParse bad = ParseInventory((InventoryHeader() + '\n' + text + '\n' + text.left(40) + '\n').toUtf8());
        QCOMPARE(bad.errorLine, 3);
    }

    // Only a module that was done uses up its station and counts as done.
    void stations()
    {
        // The status is not set, so this row relies on the default of InventoryRow counting as
        // done.
        InventoryRow done;
        done.id = 1;
        done.station = 12;
        InventoryRow failed;
        failed.id = 2;
        failed.station = 11;
        failed.status = QStringLiteral("restart:no-answer");
        // A new module whose random ID repeats a done one's, given 13.
        InventoryRow repeat = done;
        repeat.station = 13;
        Batch b({11, 12, 13, 14}, {done, failed, repeat});
        QVERIFY(b.isDone(1, 12) && b.isDone(1, 13));
        QVERIFY(!b.isDone(1, 1)); // the same ID at the factory station: yet another module
        QCOMPARE(b.doneStations(1), (QList<int>{12, 13}));
        QVERIFY(!b.isDone(2, 11));
        QCOMPARE(b.doneStations(2), QList<int>());
        // Stations are handed out in the order of the list. 12 and 13 are taken, but the failed
        // module left 11 free, so 11 and 14 remain.
        QCOMPARE(b.nextStation(), std::optional<int>(11));
        QCOMPARE(b.freeStations(), 2);
        InventoryRow next;
        next.id = 3;
        next.station = 11;
        // A row added during the run uses up its station just like one read from the inventory: 11
        // is now gone, 12 and 13 were before, so 14 is next.
        b.add(next);
        QCOMPARE(b.nextStation(), std::optional<int>(14));
        next.id = 4;
        next.station = 14;
        b.add(next);
        QCOMPARE(b.nextStation(), std::nullopt);
        QCOMPARE(b.freeStations(), 0);
    }

    // CommissionWrites() begins with a single write of all the offsets and ends with the station.
    // TemplateFor() gives the settings expected afterwards: the template with its own station
    // replaced by the one assigned.
    void templateAndCheck()
    {
        Settings tmpl;
        tmpl.info = {1, 6, 0, 0, 1, 77};
        tmpl.offsets = {1, 2, 3, 4, 5, 6, 7, 8};
        const QList<Write> writes = CommissionWrites(tmpl, 21);
        QCOMPARE(writes.first().values.size(), Channels);
        QCOMPARE(writes.last().what, QStringLiteral("station = 21"));
        Settings got = TemplateFor(tmpl, 21);
        got.info.id = 900; // the module's own: not compared
        QVERIFY(Differences(TemplateFor(tmpl, 21), got).isEmpty());
        got.info.baudIndex = 5;
        got.offsets[7] = 0;
        // Each line gives the value found first and the wanted one second. Index 5 stands for 9600
        // baud and index 6 for 19200, and the offsets are listed after the other settings.
        QCOMPARE(Differences(TemplateFor(tmpl, 21), got),
                 (QStringList{"baud is 9600, not 19200", "offset CH8 is 0.0, not 0.8"}));
    }

    // What a failed module's row says it holds, from each write's outcome.
    void holding()
    {
        Settings before;
        before.info = {1, 5, 0, 0, 0, 77};
        Settings tmpl;
        tmpl.info = {1, 6, 0, 2, 1, 77};
        tmpl.offsets = {1, 2, 3, 4, 5, 6, 7, 8};
        const QList<Write> writes = CommissionWrites(tmpl, 21); // offsets, sensor, stop, parity, baud, station
        QList<WriteEntry> entries;
        // Each entry starts as not sent, so the writes left untouched below, stop and station,
        // keep the values from before. That is why the station is still 1 and not 21.
        for (const Write &w : writes)
            entries << WriteEntry{w, WriteOutcome::NotSent, {}, {}};
        entries[0].outcome = WriteOutcome::Written;
        entries[1].outcome = WriteOutcome::Differs; // sensor: the module kept pt100
        // The value read back wins over the value asked for: the template wants sensor index 1,
        // but the module holds 0.
        entries[1].holds = {0};
        entries[3].outcome = WriteOutcome::NotReadBack; // parity: most likely even
        entries[4].outcome = WriteOutcome::NoAnswer;    // baud: not known, so not counted
        // Starts from the settings before and applies the entries to them. A written value counts
        // as asked even with nothing in holds, as the offsets show, and so does one that was not
        // read back.
        const Settings held = Holding(before, entries);
        QCOMPARE(held.offsets, tmpl.offsets);
        QCOMPARE(held.info.sensorIndex, 0);
        QCOMPARE(held.info.parityIndex, 2);
        QCOMPARE(held.info.baudIndex, 5);
        QCOMPARE(held.info.station, 1);
    }
};

// The guiless main creates only a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(TestCalibration)
#include "tst_calibration.moc"
