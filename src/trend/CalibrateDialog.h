#pragma once
// "Calibrate…" of the live window: the channels picked, the reference typed,
// each channel's mean and spread over the last polls on the chart, shown live
// so the probe is seen to settle, and the new offsets written on "Write" as
// tq84ctl calibrate writes them.

#include "module/Calibration.h"

#include <QDialog>

#include <array>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace trend
{

class PollThread;
class TrendStore;

class CalibrateDialog : public QDialog
{
    Q_OBJECT
public:
    // The store the window polls into, and its poller, which writes.
    CalibrateDialog(const TrendStore &store, PollThread *poller, QWidget *parent = nullptr);

    // Everything again from the polls on the chart; the window calls it after each.
    void refresh();

    QCheckBox *channelBox(int ch) const { return m_channel[size_t(ch)]; }
    QLineEdit *referenceEdit() const { return m_reference; }
    QLineEdit *spreadEdit() const { return m_maxSpread; }
    QSpinBox *samplesBox() const { return m_samples; }
    QPushButton *writeButton() const { return m_write; }
    QTableWidget *table() const { return m_table; }
    QString statusText() const;
    const QList<tq84::CalibrationRow> &rows() const { return m_rows; }
    const std::optional<std::array<int, tq84::Channels>> &offsets() const { return m_offsets; }

signals:
    // Offsets were written and read back at ms: the window marks the moment.
    void written(qint64 ms, const QString &label);

private:
    void readOffsets();
    void writeOffsets();
    // The last samples answered since the last write, as the command's readings.
    tq84::Samples lastSamples(int &readings) const;
    void showRows(const QString &problem, bool judged);

    const TrendStore &m_store;
    PollThread *m_poller;
    std::array<QCheckBox *, tq84::Channels> m_channel{};
    QLineEdit *m_reference = nullptr;
    QLineEdit *m_maxSpread = nullptr;
    QSpinBox *m_samples = nullptr;
    QCheckBox *m_force = nullptr;
    QTableWidget *m_table = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_write = nullptr;
    std::optional<std::array<int, tq84::Channels>> m_offsets;
    QList<tq84::CalibrationRow> m_rows;
    std::optional<tq84::Write> m_pending; // what "Write" sends
    int m_reference10 = 0;
    qint64 m_since = 0; // polls before this are of the old offsets
    bool m_busy = false; // a read or write is on its way
    QString m_result;   // what the last write did
};

} // namespace trend
