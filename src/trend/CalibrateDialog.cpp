#include "trend/CalibrateDialog.h"

#include "codec/Numbers.h"
#include "module/LogCsv.h"
#include "trend/PollThread.h"
#include "trend/TrendStore.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace trend
{

using namespace tq84;

namespace
{

const char *const Columns[] = {QT_TRANSLATE_NOOP("trend", "channel"), QT_TRANSLATE_NOOP("trend", "mean"),
                               QT_TRANSLATE_NOOP("trend", "spread"),  QT_TRANSLATE_NOOP("trend", "offset"),
                               QT_TRANSLATE_NOOP("trend", "new"),     QT_TRANSLATE_NOOP("trend", "change"),
                               QT_TRANSLATE_NOOP("trend", "status")};
enum Column { ColChannel, ColMean, ColSpread, ColOffset, ColNew, ColChange, ColStatus };

} // namespace

CalibrateDialog::CalibrateDialog(const TrendStore &store, PollThread *poller, QWidget *parent)
    : QDialog(parent), m_store(store), m_poller(poller)
{
    setWindowTitle(tr("Calibrate"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    auto *channels = new QHBoxLayout;
    for (int ch = 0; ch < Channels; ++ch) {
        m_channel[size_t(ch)] = new QCheckBox(QStringLiteral("ch%1").arg(ch + 1));
        channels->addWidget(m_channel[size_t(ch)]);
        connect(m_channel[size_t(ch)], &QCheckBox::toggled, this, &CalibrateDialog::refresh);
    }
    form->addRow(tr("Channels"), channels);
    m_reference = new QLineEdit;
    m_reference->setPlaceholderText(tr("what the reference thermometer reads, °C"));
    form->addRow(tr("Reference °C"), m_reference);
    m_samples = new QSpinBox;
    m_samples->setRange(1, 10000);
    m_samples->setValue(10);
    form->addRow(tr("Last polls"), m_samples);
    m_maxSpread = new QLineEdit(QStringLiteral("0.3"));
    form->addRow(tr("Max spread °C"), m_maxSpread);
    m_force = new QCheckBox(tr("calibrate unsettled channels all the same"));
    form->addRow(QString(), m_force);
    layout->addLayout(form);
    connect(m_reference, &QLineEdit::textChanged, this, &CalibrateDialog::refresh);
    connect(m_maxSpread, &QLineEdit::textChanged, this, &CalibrateDialog::refresh);
    connect(m_samples, &QSpinBox::valueChanged, this, &CalibrateDialog::refresh);
    connect(m_force, &QCheckBox::toggled, this, &CalibrateDialog::refresh);

    m_table = new QTableWidget(0, int(std::size(Columns)));
    QStringList heads;
    for (const char *c : Columns)
        heads << QCoreApplication::translate("trend", c);
    m_table->setHorizontalHeaderLabels(heads);
    m_table->verticalHeader()->hide();
    for (int c = 0; c < ColStatus; ++c)
        m_table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(m_table, 1);
    m_status = new QLabel;
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_write = new QPushButton(tr("Write offsets"));
    auto *close = new QPushButton(tr("Close"));
    buttons->addWidget(m_write);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(m_write, &QPushButton::clicked, this, &CalibrateDialog::writeOffsets);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    resize(720, 420);
    readOffsets();
    refresh();
}

QString CalibrateDialog::statusText() const
{
    return m_status->text();
}

void CalibrateDialog::readOffsets()
{
    if (!m_poller)
        return;
    m_busy = true;
    QPointer<CalibrateDialog> self(this);
    m_poller->exec([self](TrendReader &reader) {
        std::array<int, Channels> offsets{};
        Client *client = reader.client();
        const modbus::Result r = client ? client->readOffsets(reader.station(), offsets)
                                        : modbus::Result::fail(modbus::Status::PortError, tr("no module"));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, r, offsets] {
                if (!self)
                    return;
                self->m_busy = false;
                if (r.ok())
                    self->m_offsets = offsets;
                else
                    self->m_result = tr("The offsets could not be read: %1").arg(r.text);
                self->refresh();
            },
            Qt::QueuedConnection);
    });
}

Samples CalibrateDialog::lastSamples(int &readings) const
{
    Samples s;
    readings = 0;
    const int wanted = m_samples->value();
    for (qsizetype i = m_store.size() - 1; i >= 0 && readings < wanted; --i) {
        const Sample &p = m_store.at(i);
        if (p.ms < m_since)
            break;
        if (!p.answered())
            continue;
        std::array<std::optional<int>, Channels> tenths{};
        for (int ch = 0; ch < Channels; ++ch)
            if (p.has(ch))
                tenths[size_t(ch)] = p.tenths[size_t(ch)];
        s.add(tenths);
        ++readings;
    }
    return s;
}

void CalibrateDialog::refresh()
{
    CalibrationPlan plan;
    for (int ch = 0; ch < Channels; ++ch)
        if (m_channel[size_t(ch)]->isChecked())
            plan.channels << ch + 1;
    const std::optional<int> ref = ParseReference(m_reference->text());
    const std::optional<int> spread = ParseTenths(m_maxSpread->text());
    plan.referenceTenths = ref.value_or(0);
    plan.maxSpreadTenths = spread.value_or(0);
    plan.force = m_force->isChecked();
    m_reference10 = plan.referenceTenths;
    int readings = 0;
    const Samples samples = lastSamples(readings);
    m_rows = m_offsets ? PlanCalibration(plan, samples, *m_offsets) : QList<CalibrationRow>();
    m_pending = m_offsets ? CalibrationWrite(m_rows, *m_offsets) : std::nullopt;

    QString problem;
    if (plan.channels.isEmpty())
        problem = tr("Pick the channels to calibrate.");
    else if (!ref)
        problem = tr("Type what the reference thermometer reads, in °C with one decimal.");
    else if (!spread || *spread < 0)
        problem = tr("The max spread is degrees, 0 or more.");
    else if (!m_offsets)
        problem = m_busy ? tr("Reading the module's offsets…") : m_result;
    else if (readings < m_samples->value())
        problem = tr("%1 of %2 polls so far%3…")
                      .arg(readings)
                      .arg(m_samples->value())
                      .arg(m_since ? tr(" since the new offsets") : QString());
    // Without a reference and a spread to judge by, the rows show only what was read.
    const bool judged = ref && spread && *spread >= 0;
    if (!judged || readings < m_samples->value())
        m_pending.reset();
    if (problem.isEmpty() && !m_pending)
        problem = tr("Nothing to change.");
    showRows(problem, judged);
}

void CalibrateDialog::showRows(const QString &problem, bool judged)
{
    m_table->setRowCount(int(m_rows.size()));
    const auto set = [&](int row, int col, const QString &text) {
        QTableWidgetItem *item = m_table->item(row, col);
        if (!item) {
            item = new QTableWidgetItem;
            item->setTextAlignment(col == ColStatus ? Qt::AlignLeft | Qt::AlignVCenter
                                                    : Qt::AlignRight | Qt::AlignVCenter);
            m_table->setItem(row, col, item);
        }
        item->setText(text);
        if (col == ColStatus)
            item->setToolTip(text);
    };
    for (int i = 0; i < m_rows.size(); ++i) {
        const CalibrationRow &r = m_rows[i];
        const bool accepted = judged && r.accepted();
        const bool measured = r.before.count > 0;
        set(i, ColChannel, QStringLiteral("ch%1").arg(r.channel));
        set(i, ColMean, measured ? Hundredths(r.before.meanDegrees()) : QStringLiteral("–"));
        set(i, ColSpread, measured ? TenthsTextFixed(r.before.spread()) : QStringLiteral("–"));
        set(i, ColOffset, TenthsTextFixed(r.oldOffset));
        set(i, ColNew, accepted ? TenthsTextFixed(r.newOffset) : QStringLiteral("–"));
        set(i, ColChange,
            accepted ? (r.change() > 0 ? QStringLiteral("+") : QString()) + TenthsTextFixed(r.change())
                     : QStringLiteral("–"));
        set(i, ColStatus,
            !judged    ? QStringLiteral("–")
            : accepted ? tr("ok")
                       : tr("refused: ") + r.why);
    }
    QStringList lines;
    if (!m_result.isEmpty())
        lines << m_result;
    // The table's cell is narrow: why a channel is refused is said in full here.
    for (const CalibrationRow &r : m_rows)
        if (judged && !r.accepted())
            lines << tr("ch%1 refused: %2").arg(r.channel).arg(r.why);
    if (!problem.isEmpty() && problem != m_result)
        lines << problem;
    m_status->setText(lines.join(u'\n'));
    m_write->setEnabled(m_pending.has_value() && !m_busy);
}

void CalibrateDialog::writeOffsets()
{
    if (!m_pending || m_busy || !m_poller)
        return;
    m_busy = true;
    m_write->setEnabled(false);
    const Write w = *m_pending;
    QList<int> changed;
    for (const CalibrationRow &r : m_rows)
        if (r.accepted() && r.change() != 0)
            changed << r.channel;
    QPointer<CalibrateDialog> self(this);
    m_poller->exec([self, w, changed](TrendReader &reader) {
        Client *client = reader.client();
        std::array<int, Channels> offsets{};
        const modbus::Result none = modbus::Result::fail(modbus::Status::PortError, tr("no module"));
        WriteEntry e{w, WriteOutcome::NotSent, none, {}};
        if (client) {
            WriteJournal journal(*client, reader.station());
            e = journal.apply(w);
        }
        // Whatever became of it, the offsets shown are the module's own.
        modbus::Result read = none;
        if (client && e.outcome != WriteOutcome::NotSent)
            read = client->readOffsets(reader.station(), offsets);
        const qint64 at = QDateTime::currentMSecsSinceEpoch();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, e, read, offsets, changed, at] {
                if (!self)
                    return;
                self->m_busy = false;
                if (read.ok())
                    self->m_offsets = offsets;
                if (e.outcome == WriteOutcome::Written && read.ok()) {
                    self->m_since = at;
                    self->m_result = e.line();
                    QStringList names;
                    for (int ch : changed)
                        names << QStringLiteral("ch%1").arg(ch);
                    emit self->written(at, tr("calibrated %1 to %2")
                                               .arg(names.join(QStringLiteral(", ")), TenthsTextFixed(self->m_reference10)));
                } else if (e.outcome == WriteOutcome::NotSent || e.outcome == WriteOutcome::Refused) {
                    self->m_result = tr("Not written: %1").arg(e.result.text);
                } else {
                    // The module may hold some of it: said as it stands.
                    self->m_result = e.line();
                    if (e.mayHaveChanged())
                        self->m_since = at;
                }
                self->refresh();
            },
            Qt::QueuedConnection);
    });
}

} // namespace trend
