#include "ui/UiToolkit.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QFontDatabase>
#include <QMessageBox>
#include <QWidget>
#include <utility>

#if TQ84_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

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
    // No parent: the window active now may close while the box waits (the
    // splash does, on its timer, over the main window's "no port" box) and
    // would delete its children, this box on the stack among them.
    QMessageBox box(toQt(icon), shownTitle, text, QMessageBox::Ok);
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

namespace
{
QStringList askChineseFamilies()
{
    QStringList families;
#if TQ84_FONTCONFIG
    // fontconfig's own order for sans-serif in Simplified Chinese, the user's
    // preferences included; only the fonts that cover the language.
    if (!FcInit())
        return families;
    FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>("sans-serif:lang=zh-cn"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet *sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    for (int i = 0; sorted && i < sorted->nfont; ++i) {
        FcLangSet *langs = nullptr;
        FcChar8 *family = nullptr;
        if (FcPatternGetLangSet(sorted->fonts[i], FC_LANG, 0, &langs) != FcResultMatch ||
            FcLangSetHasLang(langs, reinterpret_cast<const FcChar8 *>("zh-cn")) != FcLangEqual ||
            FcPatternGetString(sorted->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch)
            continue;
        const QString name = QString::fromUtf8(reinterpret_cast<const char *>(family));
        if (!families.contains(name))
            families << name;
    }
    if (sorted)
        FcFontSetDestroy(sorted);
    FcPatternDestroy(pattern);
#else
    families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
#endif
    return families;
}
} // namespace

QStringList ChineseFamilies()
{
    // Asked once: the fonts a process sees do not change under it.
    static const QStringList families = askChineseFamilies();
    return families;
}

void InstallFontSubstitutes()
{
    static const bool done = [] {
        const QStringList faces = ChineseFamilies();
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
