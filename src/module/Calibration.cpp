/*
 * Works out new channel offsets from sampled readings, and reports on them as a table, JSON and
 * certificate rows. Samples collects the polls, PlanCalibration judges each channel into a
 * CalibrationRow, and CalibrationWrite turns the accepted changes into one register write.
 * AddWriteOutcome and AddAfter then add to the same rows what the write did and what was measured
 * afterwards, and the reporting functions read the rows as far as they are filled. Temperatures
 * and offsets are whole tenths throughout the arithmetic; channels count from 1, arrays from 0.
 */
#include "module/Calibration.h"

#include "module/CsvFile.h"
#include "module/LogCsv.h"

#include "codec/Numbers.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tq84 {

namespace {

// a / b rounded half to even, b > 0.
qint64 roundedQuotient(qint64 a, qint64 b)
{
    // Division truncates toward zero, so a negative remainder is moved up to get the floor and 0
    // <= r < b. For -7 / 2, q = -3 and r = -1 become q = -4 and r = 1; the tie then stays at the
    // even -4.
    qint64 q = a / b, r = a % b;
    if (r < 0) {
        r += b;
        --q;
    }
    if (2 * r > b || (2 * r == b && (q & 1)))
        ++q;
    return q;
}

// Far beyond what a probe or a bath is ever off by: the module measures
// something else than a probe at the reference's temperature.
constexpr int GrossErrorTenths = 500;

// Expects row.newOffset to hold the offset that would be needed, although the row is about to be
// refused.
QString outOfRangeWhy(const CalibrationRow &row, int referenceTenths)
{
    const QString reads = QStringLiteral("reads %1 against the reference %2, an offset of %3 would be needed")
                              .arg(Hundredths(row.before.meanDegrees()), TenthsTextFixed(referenceTenths),
                                   TenthsTextFixed(row.newOffset));
    // The hint depends on the distance between mean and reference, not on the resulting offset. A
    // mean of 90.0 against 25.0 is 650 tenths off and points to sensor type or wiring; 45.0 is 200
    // off and points to the bath.
    const int error = std::abs(CorrectionTenths(referenceTenths, row.before));
    if (error >= GrossErrorTenths)
        return reads + QStringLiteral(" (the module holds -12.8 ... 12.7): is the sensor type right "
                                      "(pt100 or pt1000), and the wiring whole?");
    return reads + QStringLiteral(" (the module holds -12.8 ... 12.7): is the probe in the bath and at its "
                                  "temperature? Otherwise check the sensor type and the wiring");
}

} // namespace

void ChannelSamples::add(const std::optional<int> &tenths)
{
    if (!tenths) {
        ++faults;
        return;
    }
    // The first reading sets both limits. Starting from the initial 0 instead would give a channel
    // steady at 25.0 a spread of 25.0. This relies on count being raised last.
    min = count ? std::min(min, *tenths) : *tenths;
    max = count ? std::max(max, *tenths) : *tenths;
    sum += *tenths;
    ++count;
}

void Samples::add(const std::array<std::optional<int>, Channels> &tenths)
{
    for (int i = 0; i < Channels; ++i)
        channel[size_t(i)].add(tenths[size_t(i)]);
    ++polls;
}

std::optional<int> ParseReference(const QString &text)
{
    // Zeros after the first decimal are let through, so "25.50" matches and "25.55" does not. The
    // pattern only limits the decimals; ParseTenths makes the number.
    static const QRegularExpression tenthsAtMost(QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d?|\\.\\d)0*\\s*$"));
    return tenthsAtMost.match(text).hasMatch() ? ParseTenths(text) : std::nullopt;
}

QString VerdictWord(Verdict v)
{
    switch (v) {
    case Verdict::Ok:
        return QStringLiteral("ok");
    case Verdict::Unsettled:
        return QStringLiteral("unsettled");
    case Verdict::OutOfRange:
        return QStringLiteral("out-of-range");
    case Verdict::Faulty:
        return QStringLiteral("fault");
    case Verdict::NoReadings:
        return QStringLiteral("no-readings");
    }
    return {};
}

int CorrectionTenths(int referenceTenths, const ChannelSamples &s)
{
    // Avoids a division by zero; a correction of 0 leaves the proposed offset at the current one.
    if (!s.count)
        return 0;
    // Stays in integers, so the mean is not rounded before the difference is taken. Reference 250
    // with readings summing to 752 over 3 gives -2 / 3, rounded to -1 tenth.
    return int(roundedQuotient(qint64(referenceTenths) * s.count - s.sum, s.count));
}

std::optional<double> CalibrationRow::residual(int referenceTenths) const
{
    if (!after || !after->count)
        return std::nullopt;
    return Degrees(referenceTenths) - after->meanDegrees();
}

// Multiplies by the count instead of dividing. With reference 250 and 4 readings, a sum of 1004 is
// exactly one tenth off and still within the limit; 1005 is above it. False is also the answer
// when there are no readings after.
bool CalibrationRow::residualTooLarge(int referenceTenths) const
{
    if (!after || !after->count)
        return false;
    // |reference - sum / count| > 1 tenth, without rounding on the way.
    return std::abs(qint64(referenceTenths) * after->count - after->sum) > after->count;
}

// The tests run from the strongest reason to the weakest, and the first that applies gives the
// verdict. The force flag lifts the spread limit alone; faults, missing readings and an offset out
// of range refuse the channel regardless. The offsets must be those in effect while the samples
// were taken, because the correction is added to them.
QList<CalibrationRow> PlanCalibration(const CalibrationPlan &plan, const Samples &before,
                                      const std::array<int, Channels> &offsets)
{
    QList<CalibrationRow> rows;
    for (int ch : plan.channels) {
        CalibrationRow row;
        row.channel = ch;
        row.before = before.channel[size_t(ch - 1)];
        row.oldOffset = row.newOffset = offsets[size_t(ch - 1)];
        // With an old offset of -5, a mean of 25.2 and a reference of 25.0, the correction is -2
        // and the proposal -7.
        const int proposed = row.oldOffset + CorrectionTenths(plan.referenceTenths, row.before);
        // A single fault is enough, however many good readings there are. Testing this before the
        // count gives a channel with nothing but faults the fault verdict.
        if (row.before.faults > 0) {
            row.verdict = Verdict::Faulty;
            row.why = QStringLiteral("read \"fault\" %1 of %2 times: a broken wire or no probe connected")
                          .arg(row.before.faults)
                          .arg(row.before.faults + row.before.count);
        } else if (row.before.count == 0) {
            row.verdict = Verdict::NoReadings;
            row.why = QStringLiteral("no readings");
        } else if (proposed < OffsetMinTenths || proposed > OffsetMaxTenths) {
            row.verdict = Verdict::OutOfRange;
            // Set for outOfRangeWhy only, which quotes it, and put back right after: a refused row
            // keeps its old offset, so its change() is 0.
            row.newOffset = proposed;
            row.why = outOfRangeWhy(row, plan.referenceTenths);
            row.newOffset = row.oldOffset;
        } else if (row.before.spread() > plan.maxSpreadTenths && !plan.force) {
            row.verdict = Verdict::Unsettled;
            row.why = QStringLiteral("not settled: it moved %1 over %2 readings, more than %3 (wait until it "
                                     "settles, or --force)")
                          .arg(TenthsTextFixed(row.before.spread()))
                          .arg(row.before.count)
                          .arg(TenthsTextFixed(plan.maxSpreadTenths));
        } else {
            // A spread above the limit reaches this branch only under force, so a settled channel
            // is not marked as forced.
            row.forced = row.before.spread() > plan.maxSpreadTenths;
            row.newOffset = proposed;
        }
        rows << row;
    }
    return rows;
}

std::optional<Write> CalibrationWrite(const QList<CalibrationRow> &rows, const std::array<int, Channels> &offsets)
{
    std::array<int, Channels> wanted = offsets;
    // Both start outside 1 ... 8, so any change replaces them, and last still being 0 means that
    // nothing changes.
    int first = Channels + 1, last = 0;
    for (const CalibrationRow &r : rows)
        if (r.accepted() && r.change() != 0) {
            wanted[size_t(r.channel - 1)] = r.newOffset;
            first = std::min(first, r.channel);
            last = std::max(last, r.channel);
        }
    if (last == 0)
        return std::nullopt;
    if (first == last)
        return Write::offset(first, wanted[size_t(first - 1)]);
    // If only CH2 and CH5 change, the write starts one register after the first offset and carries
    // four values, with CH3 and CH4 at their current offsets.
    Write w{first == 1 && last == Channels ? QStringLiteral("offsets =")
                                           : QStringLiteral("offsets CH%1-%2 =").arg(first).arg(last),
            Register(Field::Offsets).reg + first - 1,
            {}};
    for (int ch = first; ch <= last; ++ch) {
        // Negative tenths travel as 16-bit two's complement: -5 becomes 65531.
        w.values << quint16(qint16(wanted[size_t(ch - 1)]));
        w.what += QLatin1Char(' ') + TenthsTextFixed(wanted[size_t(ch - 1)]);
    }
    return w;
}

void AddWriteOutcome(QList<CalibrationRow> &rows, const WriteEntry &write)
{
    // Reverses the address arithmetic of CalibrationWrite: a write starting one register after the
    // first offset begins at CH2, so CH5 finds its value at index 3.
    const int first = write.write.reg - Register(Field::Offsets).reg + 1;
    for (CalibrationRow &r : rows) {
        const int at = r.channel - first;
        // Channels that were only carried along between two changed ones keep an empty outcome.
        if (!r.accepted() || r.change() == 0 || at < 0 || at >= write.write.values.size())
            continue;
        r.written = write.outcome;
        if (at < write.holds.size()) {
            r.holds = Signed(write.holds[at]);
            // The outcome covers the whole request. If CH2 and CH5 were written and only CH5 reads
            // back differently, CH2 is set to Written here. The other outcomes apply to each
            // changed channel as they are.
            if (write.outcome == WriteOutcome::Differs)
                r.written = *r.holds == r.newOffset ? WriteOutcome::Written : WriteOutcome::Differs;
        }
    }
}

// The earliest stage that went wrong decides: verdict, then write, then measurement, then
// residual. A forced channel with too large a residual therefore reports "residual", not "forced".
QString RowStatus(const CalibrationRow &r, int referenceTenths)
{
    if (!r.accepted())
        return VerdictWord(r.verdict);
    if (r.written && *r.written != WriteOutcome::Written)
        return *r.written == WriteOutcome::Refused || *r.written == WriteOutcome::NotSent
                   ? QStringLiteral("not-written")
                   : OutcomeWord(*r.written);
    if (!r.after)
        return r.written ? QStringLiteral("written-not-measured") : QStringLiteral("not-measured");
    if (r.residualTooLarge(referenceTenths))
        return QStringLiteral("residual");
    return r.forced ? QStringLiteral("forced") : QStringLiteral("ok");
}

int HeldOffset(const CalibrationRow &r)
{
    // A value read back outranks the outcome, so a channel that differs reports what the module
    // returned.
    if (r.holds)
        return *r.holds;
    if (r.written && (*r.written == WriteOutcome::NotSent || *r.written == WriteOutcome::Refused))
        return r.oldOffset;
    // A refused or unchanged channel's new offset is its old one.
    return r.newOffset;
}

// Accepted channels get their samples even when their offset did not change; refused ones stay
// without.
void AddAfter(QList<CalibrationRow> &rows, const Samples &after)
{
    for (CalibrationRow &r : rows)
        if (r.accepted())
            r.after = after.channel[size_t(r.channel - 1)];
}

QList<int> ResidualChannels(const QList<CalibrationRow> &rows, int referenceTenths)
{
    QList<int> off;
    for (const CalibrationRow &r : rows)
        if (r.residualTooLarge(referenceTenths))
            off << r.channel;
    return off;
}

QList<int> RefusedChannels(const QList<CalibrationRow> &rows)
{
    QList<int> refused;
    for (const CalibrationRow &r : rows)
        if (!r.accepted())
            refused << r.channel;
    return refused;
}

QString Hundredths(double degrees)
{
    // No "-0.00" for a value that rounds to nothing.
    const double rounded = std::round(degrees * 100.0) / 100.0;
    // Negative zero compares equal to 0, so -0.004, rounded to -0.0, is replaced by a plain 0.0.
    return QString::number(rounded == 0 ? 0.0 : rounded, 'f', 2);
}

// The widths in the header and in the rows must match pairwise; the first column is 7 wide, the
// length of "channel".
QStringList CalibrationTable(const QList<CalibrationRow> &rows, int referenceTenths)
{
    const bool afterShown = std::any_of(rows.begin(), rows.end(), [](const CalibrationRow &r) { return r.after; });
    const auto cell = [](const QString &s, int width) { return s.rightJustified(width); };
    QString head = QStringLiteral("channel") + cell(QStringLiteral("mean"), 9) + cell(QStringLiteral("spread"), 8) +
                   cell(QStringLiteral("offset"), 8) + cell(QStringLiteral("new"), 7) +
                   cell(QStringLiteral("change"), 8);
    if (afterShown)
        head += cell(QStringLiteral("after"), 9) + cell(QStringLiteral("residual"), 10);
    QStringList lines{head};
    for (const CalibrationRow &r : rows) {
        QString line = QStringLiteral("CH%1").arg(r.channel).leftJustified(7);
        const bool measured = r.before.count > 0;
        line += cell(measured ? Hundredths(r.before.meanDegrees()) : QStringLiteral("-"), 9);
        line += cell(measured ? TenthsTextFixed(r.before.spread()) : QStringLiteral("-"), 8);
        line += cell(TenthsTextFixed(r.oldOffset), 8);
        if (r.accepted()) {
            line += cell(TenthsTextFixed(r.newOffset), 7);
            line += cell((r.change() > 0 ? QStringLiteral("+") : QString()) + TenthsTextFixed(r.change()), 8);
        } else {
            line += cell(QStringLiteral("-"), 7) + cell(QStringLiteral("-"), 8);
        }
        if (afterShown) {
            // An engaged residual implies that after exists and has readings, which makes the
            // access through r.after below valid.
            const std::optional<double> res = r.residual(referenceTenths);
            line += cell(res ? Hundredths(r.after->meanDegrees()) : QStringLiteral("-"), 9);
            line += cell(res ? Hundredths(*res) : QStringLiteral("-"), 10);
        }
        if (!r.accepted())
            line += QStringLiteral("   refused: ") + r.why;
        else if (r.written == WriteOutcome::Differs)
            line += QStringLiteral("   the module holds %1").arg(TenthsTextFixed(HeldOffset(r)));
        else if (r.residualTooLarge(referenceTenths))
            line += QStringLiteral("   residual above 0.1");
        lines << line;
    }
    return lines;
}

QJsonObject CalibrationRowJson(const CalibrationRow &r, int referenceTenths)
{
    // To hundredths, as the table and the certificate give them.
    const auto rounded = [](double degrees) { return Hundredths(degrees).toDouble(); };
    QJsonObject o{{QStringLiteral("channel"), r.channel},
                  {QStringLiteral("readings"), r.before.count},
                  {QStringLiteral("offset"), Degrees(r.oldOffset)},
                  {QStringLiteral("status"), RowStatus(r, referenceTenths)}};
    // Mean, spread, new offset and change are always present and null when there is no value,
    // while "holds", "why", "mean_after" and "residual" are left out entirely.
    o.insert(QStringLiteral("mean"), r.before.count ? QJsonValue(rounded(r.before.meanDegrees())) : QJsonValue());
    o.insert(QStringLiteral("spread"), r.before.count ? QJsonValue(Degrees(r.before.spread())) : QJsonValue());
    o.insert(QStringLiteral("new_offset"), r.accepted() ? QJsonValue(Degrees(r.newOffset)) : QJsonValue());
    o.insert(QStringLiteral("change"), r.accepted() ? QJsonValue(Degrees(r.change())) : QJsonValue());
    if (r.holds)
        o.insert(QStringLiteral("holds"), Degrees(*r.holds));
    if (!r.why.isEmpty())
        o.insert(QStringLiteral("why"), r.why);
    if (const std::optional<double> res = r.residual(referenceTenths)) {
        o.insert(QStringLiteral("mean_after"), rounded(r.after->meanDegrees()));
        o.insert(QStringLiteral("residual"), rounded(*res));
    }
    return o;
}

// The names must keep the order and number of the fields that CertificateRow joins.
QString CertificateHeader()
{
    return QStringLiteral("time,id,station,channel,reference,mean_before,spread,old_offset,new_offset,mean_after,"
                          "residual,by,status");
}

QString CertificateRow(const CertificateContext &c, const CalibrationRow &r)
{
    const std::optional<double> res = r.residual(c.referenceTenths);
    const bool measured = r.before.count > 0;
    // Values that were not measured become empty fields, so the later columns keep their places.
    // The name in by is free text and goes through CsvText before the fields are joined with
    // commas.
    return QStringList{FormatLogTime(c.time),
                       QString::number(c.id),
                       QString::number(c.station),
                       QString::number(r.channel),
                       TenthsTextFixed(c.referenceTenths),
                       measured ? Hundredths(r.before.meanDegrees()) : QString(),
                       measured ? TenthsTextFixed(r.before.spread()) : QString(),
                       TenthsTextFixed(r.oldOffset),
                       TenthsTextFixed(HeldOffset(r)),
                       res ? Hundredths(r.after->meanDegrees()) : QString(),
                       res ? Hundredths(*res) : QString(),
                       CsvText(c.by),
                       RowStatus(r, c.referenceTenths)}
        .join(u',');
}

} // namespace tq84
