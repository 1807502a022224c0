#pragma once
// One-point (offset) calibration against a reference thermometer: readings
// of a channel taken over a while give its mean and spread; the offset that
// makes the mean read the reference is the current one plus the difference,
// since the module's reading already holds the current offset.
//
// Pure arithmetic and texts: tq84ctl calibrate and the trend window's dialog
// gather the readings their own way and write through Client::apply.

#include "module/Client.h"
#include "module/WriteJournal.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace tq84 {

// The readings of one channel over several polls, in tenths.
struct ChannelSamples
{
    int count = 0;  // readings with a value
    int faults = 0; // readings with the fault marker
    qint64 sum = 0;
    int min = 0, max = 0;

    void add(const std::optional<int> &tenths);
    int spread() const { return count ? max - min : 0; }
    double meanDegrees() const { return count ? double(sum) / count / 10.0 : 0.0; }
};

struct Samples
{
    std::array<ChannelSamples, Channels> channel{};
    int polls = 0; // answered polls added

    void add(const std::array<std::optional<int>, Channels> &tenths);
};

enum class Verdict {
    Ok,
    Unsettled,  // spread above the limit, not forced
    OutOfRange, // the new offset is outside what the module holds
    Faulty,     // the channel read "fault"
    NoReadings,
};
// "ok", "unsettled", "out-of-range", "fault", "no-readings".
QString VerdictWord(Verdict v);

// The reference as typed, in tenths: at most one decimal ("25", "25.0",
// ".5", "25.50"), since a second one would be rounded away unseen; within
// -3276.8 ... 3276.7.
std::optional<int> ParseReference(const QString &text);

struct CalibrationPlan
{
    QList<int> channels; // 1 ... 8, in the order given
    int referenceTenths = 0;
    int maxSpreadTenths = 3;
    bool force = false; // an unsettled channel is calibrated all the same
};

struct CalibrationRow
{
    int channel = 0; // 1 ... 8
    ChannelSamples before;
    int oldOffset = 0; // tenths
    int newOffset = 0; // tenths; the old one when refused
    Verdict verdict = Verdict::Ok;
    QString why; // for people, when refused: the likely cause
    bool forced = false; // unsettled, taken with --force
    // Of a channel the write changes, once it went out (or could not): its
    // outcome for this channel, and the offset the module then holds.
    std::optional<WriteOutcome> written;
    std::optional<int> holds; // tenths, when read back
    std::optional<ChannelSamples> after;

    bool accepted() const { return verdict == Verdict::Ok; }
    int change() const { return newOffset - oldOffset; }
    // Reference minus the mean after, in degrees; when measured again.
    std::optional<double> residual(int referenceTenths) const;
    // Above one step of resolution.
    bool residualTooLarge(int referenceTenths) const;
};

// The mean's distance to the reference in tenths, rounded half to even.
int CorrectionTenths(int referenceTenths, const ChannelSamples &s);

// One row per channel of the plan, each judged: a faulty channel, one without
// readings, an unsettled one (unless forced) and one whose offset would leave
// -12.8 ... 12.7 are refused and keep their offset.
QList<CalibrationRow> PlanCalibration(const CalibrationPlan &plan, const Samples &before,
                                      const std::array<int, Channels> &offsets);

// The one request that writes every accepted change: the offsets from the
// first changed channel to the last, those between kept as they are. Empty
// when nothing changes.
std::optional<Write> CalibrationWrite(const QList<CalibrationRow> &rows, const std::array<int, Channels> &offsets);

// The outcome of the write for each channel it changes; a read-back that
// differs counts against the channels whose value differs only.
void AddWriteOutcome(QList<CalibrationRow> &rows, const WriteEntry &write);
// The status word of a row, the same in the certificate and in JSON: the
// verdict of a refused channel; "not-written", "no-answer", "not-read-back"
// or "differs" when its write did not land; "written-not-measured" (or
// "not-measured", unchanged) when the measuring after was cut off;
// "residual" above a tenth; "forced" for an unsettled channel taken; "ok".
QString RowStatus(const CalibrationRow &row, int referenceTenths);
// The offset the module holds for the row's channel, as far as known: what
// was read back, the old one when the write did not go out, else the new.
int HeldOffset(const CalibrationRow &row);

// Fills in the means after, for the accepted rows.
void AddAfter(QList<CalibrationRow> &rows, const Samples &after);
// The channels whose residual is above a tenth.
QList<int> ResidualChannels(const QList<CalibrationRow> &rows, int referenceTenths);
// The channels refused, with their verdicts.
QList<int> RefusedChannels(const QList<CalibrationRow> &rows);

// The table for people, one line per channel under a header; the columns
// after the change appear once a row has a mean after.
QStringList CalibrationTable(const QList<CalibrationRow> &rows, int referenceTenths);
QJsonObject CalibrationRowJson(const CalibrationRow &row, int referenceTenths);

// The certificate: one CSV row per channel.
//   time,id,station,channel,reference,mean_before,spread,old_offset,new_offset,mean_after,residual,by,status
// new_offset is what the module holds, as far as known (HeldOffset).
QString CertificateHeader();
struct CertificateContext
{
    QDateTime time;
    quint16 id = 0;
    int station = 0;
    int referenceTenths = 0;
    QString by;
};
QString CertificateRow(const CertificateContext &c, const CalibrationRow &row);

// "23.46": a mean to hundredths; "0.03", "-0.12" the same for a residual.
QString Hundredths(double degrees);

} // namespace tq84
