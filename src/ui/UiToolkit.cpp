#include "ui/UiToolkit.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QMessageBox>
#include <QWidget>
#include <utility>

namespace
{
MsgBoxHandler &handler()
{
    static MsgBoxHandler h;
    return h;
}

QMessageBox::Icon toQt(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Information:
        return QMessageBox::Information;
    case MsgIcon::Exclamation:
        return QMessageBox::Warning;
    case MsgIcon::Critical:
        return QMessageBox::Critical;
    case MsgIcon::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::Information;
}
} // namespace

void MsgBox(const QString &text, MsgIcon icon, const QString &title)
{
    const QString shownTitle = title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
    if (handler()) {
        handler()(text, icon, shownTitle);
        return;
    }
    QMessageBox box(toQt(icon), shownTitle, text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

MsgBoxHandler SetMsgBoxHandler(MsgBoxHandler h)
{
    return std::exchange(handler(), std::move(h));
}

MsgBoxRecorder::MsgBoxRecorder()
    : m_previous(SetMsgBoxHandler([this](const QString &text, MsgIcon icon, const QString &title) {
          calls.append({text, icon, title});
      }))
{
}

MsgBoxRecorder::~MsgBoxRecorder()
{
    SetMsgBoxHandler(std::move(m_previous));
}

QStringList MsgBoxRecorder::texts() const
{
    QStringList out;
    for (const Call &c : calls)
        out << c.text;
    return out;
}

bool SetListIndex(QComboBox *box, int index)
{
    // QComboBox would take an unknown position as "no selection".
    if (!box || index < -1 || index >= box->count())
        return false;
    box->setCurrentIndex(index);
    return true;
}

void InstallFontSubstitutes()
{
    static const bool done = [] {
        const QStringList faces = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC"),
                                   QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("WenQuanYi Zen Hei"),
                                   QStringLiteral("Droid Sans Fallback")};
        QFont::insertSubstitutions(QStringLiteral("宋体"), faces);
        QFont::insertSubstitutions(QStringLiteral("SimSun"), faces);
        return true;
    }();
    Q_UNUSED(done);
}

void ApplyFormFonts(QWidget *form)
{
    QList<QWidget *> widgets{form};
    widgets += form->findChildren<QWidget *>(); // parents come before their children
    for (QWidget *w : widgets) {
        const QVariant pt = w->property("fontPt");
        if (!pt.isValid())
            continue;
        QFont f = w->font();
        f.setPixelSize(qRound(pt.toDouble() * 96.0 / 72.0));
        w->setFont(f);
    }
}
