/*
 * Keeps the live window's start settings between runs and lets the user edit them in a dialog.
 * RecallStart reads the kept values over a fallback, the constructor fills the controls from a
 * LiveSettings, settings() reads the controls back, and RememberStart stores such a result. The
 * direction travels as words throughout: DirectionWords writes them and ReadDirection parses them,
 * for the store and the dialog alike. The combo boxes carry the stored form of a choice as item
 * data beside the text shown, except the format box, which goes by its index in Formats.
 */
#include "trend/StartDialog.h"

#include "modbus/Ports.h"
#include "module/LineOptions.h"
#include "module/Map.h"
#include "platform/Platform.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QCoreApplication>

namespace trend
{

QString DescribeLive(const LiveSettings &s)
{
    // Empty when the line has no direction to tell. The separator is therefore joined to the words
    // and not to the pattern: "COM4 · 1200 8N1 · rts up · station 2", but "COM4 · 1200 8N1 ·
    // station 2" without one.
    const QString direction = tq84::DirectionWords(s.line);
    return QCoreApplication::translate("trend", "%1 · %2 %3 · station %4")
        .arg(s.line.port)
        .arg(s.line.baud)
        .arg(tq84::CharFormatName({s.line.parity, s.line.stopBits}) +
             (direction.isEmpty() ? QString() : QStringLiteral(" · ") + direction))
        .arg(s.station);
}

namespace
{
// RecallStart and RememberStart must agree on this group and on the key names, or what was kept is
// not found again.
const char Group[] = "Start";
} // namespace

// Each value is checked by itself, so one that is missing or does not fit leaves the others in
// use.
LiveSettings RecallStart(const LiveSettings &fallback)
{
    LiveSettings s = fallback;
    const std::unique_ptr<QSettings> store = ::OpenSettings();
    store->beginGroup(QLatin1String(Group));
    s.line.port = store->value(QStringLiteral("port"), s.line.port).toString();
    const int baud = store->value(QStringLiteral("baud"), s.line.baud).toInt();
    if (modbus::IsLineRate(baud))
        s.line.baud = baud;
    // Matched by name against the formats offered. An absent or unknown name matches none, and the
    // fallback's parity and stop bits stay together.
    const QString format = store->value(QStringLiteral("format")).toString();
    for (const tq84::CharFormat &f : Formats)
        if (format == tq84::CharFormatName(f)) {
            s.line.parity = f.parity;
            s.line.stopBits = f.stopBits;
        }
    // One kept by an older or hand-edited file that does not read leaves the fallback's.
    if (store->contains(QStringLiteral("direction")))
        static_cast<void>(tq84::ReadDirection(store->value(QStringLiteral("direction")).toString(), s.line));
    // Text that is no number reads as 0, which gives station 0 here and the lower bound of 100 ms
    // for the interval below.
    s.station = std::clamp(store->value(QStringLiteral("station"), s.station).toInt(), 0, int(tq84::StationMax));
    // The same bounds as the dialog's 0.1 to 3600 s.
    s.intervalMs = std::clamp(store->value(QStringLiteral("interval_ms"), s.intervalMs).toInt(), 100, 3'600'000);
    return s;
}

void RememberStart(const LiveSettings &s)
{
    const std::unique_ptr<QSettings> store = ::OpenSettings();
    store->beginGroup(QLatin1String(Group));
    store->setValue(QStringLiteral("port"), s.line.port);
    store->setValue(QStringLiteral("baud"), s.line.baud);
    store->setValue(QStringLiteral("format"), tq84::CharFormatName({s.line.parity, s.line.stopBits}));
    // Stored even when empty: RecallStart tests whether the key exists, so "no direction" kept on
    // purpose still replaces the fallback's.
    store->setValue(QStringLiteral("direction"), tq84::DirectionWords(s.line));
    store->setValue(QStringLiteral("station"), s.station);
    store->setValue(QStringLiteral("interval_ms"), s.intervalMs);
}

StartDialog::StartDialog(const LiveSettings &initial, QWidget *parent) : QDialog(parent), m_initial(initial)
{
    setWindowTitle(QStringLiteral("tq84-trend"));
    // The controls are made without a parent; addRow hands them to the dialog, which then deletes
    // them.
    auto *form = new QFormLayout(this);

    // Editable: a device path or tcp://HOST may be typed in as well.
    m_port = new QComboBox;
    m_port->setObjectName(QStringLiteral("port"));
    m_port->setEditable(true);
    for (const modbus::PortEntry &p : modbus::ListPorts()) {
        QString text = QStringLiteral("COM%1").arg(p.com);
        QString detail = p.device;
        if (!p.product.isEmpty())
            detail += QStringLiteral(", ") + p.product;
        if (!p.usable())
            detail += QStringLiteral(", ") + p.state;
        // The list shows the name with its details, while the item data holds only the name, such
        // as "COM4", for settings() to return.
        m_port->addItem(QStringLiteral("%1  (%2)").arg(text, detail), text);
        // A port that can't be used stays in the list with its state, but can't be picked from it.
        if (!p.usable()) {
            if (auto *model = qobject_cast<QStandardItemModel *>(m_port->model()))
                model->item(m_port->count() - 1)->setEnabled(false);
        }
    }
    // In an editable box this sets only the text, not the index. A plain "COM4" differs from the
    // item's longer text, so settings() takes it as typed.
    if (!initial.line.port.isEmpty())
        m_port->setCurrentText(initial.line.port);
    form->addRow(tr("Port"), m_port);

    m_baud = new QComboBox;
    m_baud->setObjectName(QStringLiteral("baud"));
    const auto rates = tq84::BaudRates();
    for (int i = 0; i < int(rates.size()); ++i)
        if (tq84::SettableBaudIndex(i) && modbus::IsLineRate(rates[size_t(i)]))
            m_baud->addItem(QString::number(rates[size_t(i)]), rates[size_t(i)]);
    // findData gives -1 for a rate that is not offered; the first one is chosen then.
    m_baud->setCurrentIndex(std::max(0, m_baud->findData(initial.line.baud)));
    form->addRow(tr("Rate"), m_baud);

    m_format = new QComboBox;
    m_format->setObjectName(QStringLiteral("format"));
    for (const tq84::CharFormat &f : Formats) {
        m_format->addItem(tq84::CharFormatName(f));
        if (f.parity == initial.line.parity && f.stopBits == initial.line.stopBits)
            m_format->setCurrentIndex(m_format->count() - 1);
    }
    form->addRow(tr("Format"), m_format);

    // Typed too, in tq84ctl's words: the choices' delays, "rts up,after=50".
    m_direction = new QComboBox;
    m_direction->setObjectName(QStringLiteral("direction"));
    m_direction->setEditable(true);
    // The text shown, which is translated, and the words ReadDirection takes, which must not be.
    const std::pair<QString, const char *> directions[] = {
        {tr("none (the adapter's own)"), ""},
        {tr("RS-485 mode, RTS asserted while sending"), "rs485 rts-on-send"},
        {tr("RS-485 mode, RTS asserted after sending"), "rs485 rts-after-send"},
        {tr("RTS by this program, up while sending"), "rts up"},
        {tr("RTS by this program, down while sending"), "rts down"},
    };
    for (const auto &[text, words] : directions)
        m_direction->addItem(text, QLatin1String(words));
    // Words equal to an item's data select that item. Others, such as "rts up,after=50", go into
    // the edit field as they are.
    const QString words = tq84::DirectionWords(initial.line);
    if (const int i = m_direction->findData(words); i >= 0)
        m_direction->setCurrentIndex(i);
    else
        m_direction->setCurrentText(words);
    m_direction->setToolTip(tr("For a line without automatic direction. Typed as tq84ctl takes it: rs485 %1, or "
                               "rts %2")
                                .arg(QLatin1String(tq84::Rs485Form), QLatin1String(tq84::RtsForm)));
    form->addRow(tr("Direction"), m_direction);

    m_station = new QSpinBox;
    m_station->setObjectName(QStringLiteral("station"));
    m_station->setRange(0, tq84::StationMax);
    // Shown in place of the range's minimum, so it fits only while the range starts at 0.
    m_station->setSpecialValueText(tr("0 (the one module on the line)"));
    m_station->setValue(initial.station);
    form->addRow(tr("Station"), m_station);

    m_interval = new QDoubleSpinBox;
    m_interval->setObjectName(QStringLiteral("interval"));
    m_interval->setRange(0.1, 3600);
    m_interval->setDecimals(1);
    m_interval->setSuffix(tr(" s"));
    m_interval->setValue(initial.intervalMs / 1000.0);
    form->addRow(tr("Poll every"), m_interval);

    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("error"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #b00020"));
    m_error->hide();
    form->addRow(m_error);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Accepted only with a direction that reads: a typo is shown, not dropped.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Read into a scratch line just to learn whether the words parse; settings() parses them
        // again into its result.
        modbus::Line line;
        const platform::Expected<> read = tq84::ReadDirection(directionWords(), line);
        m_error->setText(read.error());
        m_error->setVisible(!read);
        if (read)
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// Starts from the initial settings, so parts of the line that have no control here pass through
// unchanged.
LiveSettings StartDialog::settings() const
{
    LiveSettings s = m_initial;
    const int i = m_port->currentIndex();
    // A listed port carries its COM name; a typed one is taken as it is.
    s.line.port = i >= 0 && m_port->itemText(i) == m_port->currentText() ? m_port->itemData(i).toString()
                                                                         : m_port->currentText().trimmed();
    s.line.baud = m_baud->currentData().toInt();
    // The index counts in the order of Formats, as the constructor added them; the box must not be
    // sorted or filtered.
    const tq84::CharFormat &f = Formats[std::max(0, m_format->currentIndex())];
    s.line.parity = f.parity;
    s.line.stopBits = f.stopBits;
    // The dialog is accepted only with words that read.
    static_cast<void>(tq84::ReadDirection(directionWords(), s.line));
    s.station = m_station->value();
    s.intervalMs = int(m_interval->value() * 1000);
    return s;
}

QString StartDialog::directionWords() const
{
    // The index can stay on an item after its text was edited, so it counts only while both texts
    // agree. "RTS by this program, up while sending" gives "rts up"; anything else is returned as
    // typed, without outer blanks.
    const int i = m_direction->currentIndex();
    return i >= 0 && m_direction->itemText(i) == m_direction->currentText() ? m_direction->itemData(i).toString()
                                                                             : m_direction->currentText().trimmed();
}

} // namespace trend
