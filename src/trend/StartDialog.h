#pragma once
// What the live window polls, and the small dialog that asks for it when the
// command line did not say.

#include "modbus/Master.h"
#include "module/Map.h"

#include <QDialog>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSpinBox;

namespace trend
{

struct LiveSettings {
    modbus::Line line;
    int station = 0; // 0: the one module on the line
    int intervalMs = 1000;
};

// "COM4 · 1200 8N1 · station 2"
QString DescribeLive(const LiveSettings &s);

// What the dialog was last accepted with, over fallback where nothing is kept.
LiveSettings RecallStart(const LiveSettings &fallback);
void RememberStart(const LiveSettings &s);

// The line formats offered.
inline constexpr tq84::CharFormat Formats[] = {{'N', 1}, {'O', 1}, {'E', 1}, {'N', 2}, {'O', 2}, {'E', 2}};

class StartDialog : public QDialog
{
    Q_OBJECT
public:
    explicit StartDialog(const LiveSettings &initial, QWidget *parent = nullptr);
    LiveSettings settings() const;

private:
    // The direction control as chosen or typed, in the options' words.
    QString directionWords() const;

    LiveSettings m_initial;
    QComboBox *m_port = nullptr;
    QComboBox *m_baud = nullptr;
    QComboBox *m_format = nullptr;
    QComboBox *m_direction = nullptr;
    QLabel *m_error = nullptr;
    QSpinBox *m_station = nullptr;
    QDoubleSpinBox *m_interval = nullptr;
};

} // namespace trend
