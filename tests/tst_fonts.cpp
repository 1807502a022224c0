// Every Chinese text of the windows in a face that has its characters, not a
// default face that draws boxes and leaves the rest to fallbacks.

#include "app/frmSplash.h"
#include "WindowFixture.h"
#include "ui/UiToolkit.h"

#include <QAbstractButton>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QtTest>

namespace
{

// The texts a widget shows itself.
QStringList shownTexts(QWidget *w)
{
    QStringList texts;
    if (auto *l = qobject_cast<QLabel *>(w))
        texts << l->text();
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        texts << b->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        texts << g->title();
    if (auto *c = qobject_cast<QComboBox *>(w)) {
        texts << c->currentText();
        for (int i = 0; i < c->count(); ++i)
            texts << c->itemText(i);
    }
    return texts;
}

bool isHan(char32_t c)
{
    return QChar::script(c) == QChar::Script_Han;
}

// "name: 读 in Family" for each Chinese character whose widget's own face
// lacks it or is not one the font system names for Chinese (a match of
// chance, as the default face's fallbacks are).
QStringList wrongFaces(QWidget *form)
{
    const QStringList chinese = ChineseFamilies();
    QStringList wrong;
    QList<QWidget *> widgets{form};
    widgets += form->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        const QFontMetrics metrics(w->font());
        const QString family = QFontInfo(w->font()).family();
        for (const QString &text : shownTexts(w))
            for (const char32_t c : text.toUcs4())
                if (isHan(c) && (!metrics.inFontUcs4(c) || !chinese.contains(family)))
                    wrong << QStringLiteral("%1: %2 in %3").arg(w->objectName(), QString::fromUcs4(&c, 1), family);
    }
    return wrong;
}

} // namespace

class TestFonts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The build machine installs fonts-noto-cjk (scripts/setup.sh).
        QVERIFY2(!ChineseFamilies().isEmpty(), "no installed font has Chinese characters");
    }

    void mainWindow()
    {
        WindowOnFake f({1});
        QVERIFY(!shownTexts(f.button(QStringLiteral("Command8"))).isEmpty());
        const QStringList wrong = wrongFaces(f.w.get());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
    }

    void splash()
    {
        frmSplash splash;
        const QStringList wrong = wrongFaces(&splash);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
    }
};

QTEST_MAIN(TestFonts)
#include "tst_fonts.moc"
