// The desktop window's language: chosen from --lang, the remembered choice or
// the user's locale, and in English nothing of it left in Chinese.

#include "WindowFixture.h"
#include "codec/Module1.h"
#include "app/CommandLine.h"
#include "app/Main.h"
#include "app/frmSplash.h"
#include "ShownTexts.h"
#include "platform/Language.h"
#include "platform/Platform.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QRegularExpression>
#include <QSettings>
#include <QTranslator>
#include <QtTest>

using platform::Language;

Q_DECLARE_METATYPE(Language)

namespace
{

bool HasChinese(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return text.contains(han);
}

QStringList Chinese(const QStringList &texts)
{
    QStringList out;
    for (const QString &t : texts)
        if (HasChinese(t))
            out << t;
    return out;
}

// The English translation, as the program installs it, for one test.
class English
{
public:
    English()
    {
        m_loaded = m_translator.load(QStringLiteral(":/i18n/tq84_en.qm"));
        if (m_loaded)
            QCoreApplication::installTranslator(&m_translator);
    }
    ~English() { QCoreApplication::removeTranslator(&m_translator); }
    bool loaded() const { return m_loaded; }

private:
    QTranslator m_translator;
    bool m_loaded = false;
};

} // namespace

class TestLanguage : public QObject
{
    Q_OBJECT

private slots:
    void fromLocale_data()
    {
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<Language>("expected");
        QTest::newRow("zh_CN") << QStringList{"zh-CN", "zh-Hans-CN", "zh"} << Language::Chinese;
        QTest::newRow("zh_TW") << QStringList{"zh-TW", "zh-Hant-TW"} << Language::Chinese;
        QTest::newRow("C") << QStringList{"C"} << Language::Chinese;
        QTest::newRow("POSIX") << QStringList{"POSIX"} << Language::Chinese;
        QTest::newRow("none") << QStringList{} << Language::Chinese;
        QTest::newRow("en_US") << QStringList{"en-US", "en-Latn-US", "en"} << Language::English;
        QTest::newRow("de_DE") << QStringList{"de-DE", "de-Latn-DE", "de"} << Language::English;
        // LANGUAGE's first choice rules, as gettext's does.
        QTest::newRow("fr then zh") << QStringList{"fr-FR", "zh-CN"} << Language::English;
    }
    void fromLocale()
    {
        QFETCH(QStringList, uiLanguages);
        QFETCH(Language, expected);
        QCOMPARE(platform::LanguageOf(uiLanguages), expected);
    }

    void argument_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("refused");
        QTest::newRow("absent") << QStringList{"-style", "fusion"} << QString() << false;
        QTest::newRow("--lang en") << QStringList{"--lang", "en"} << "en" << false;
        QTest::newRow("--lang=zh") << QStringList{"--lang=zh"} << "zh" << false;
        QTest::newRow("the last wins") << QStringList{"--lang", "zh", "--lang=en"} << "en" << false;
        QTest::newRow("--lang fr") << QStringList{"--lang", "fr"} << QString() << true;
        QTest::newRow("--lang without a word") << QStringList{"--lang"} << QString() << true;
        QTest::newRow("--lang=") << QStringList{"--lang="} << QString() << true;
    }
    void argument()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, word);
        QFETCH(bool, refused);
        std::vector<QByteArray> bytes{QByteArray("tq84")};
        for (const QString &a : args)
            bytes.push_back(a.toUtf8());
        std::vector<const char *> argv;
        for (const QByteArray &b : bytes)
            argv.push_back(b.constData());
        std::string error;
        const auto got = LanguageArgument(int(argv.size()), argv.data(), error);
        QCOMPARE(!error.empty(), refused);
        QCOMPARE(got ? QString::fromStdString(*got) : QString(), word);
    }

    // Given, it is remembered; not given, the remembered one wins over the
    // locale, and nothing is written.
    void rememberedOnlyWhenGiven()
    {
        TempSettings settings;
        QString why;
        const QString file = OpenSettings()->fileName();
        QCOMPARE(platform::ChooseLanguage(std::nullopt, &why), platform::SystemLanguage());
        QVERIFY2(!QFile::exists(file), "a start without --lang wrote the settings");
        for (const Language given : {Language::English, Language::Chinese}) {
            QCOMPARE(platform::ChooseLanguage(given, &why), given);
            QVERIFY(why.isEmpty());
            QCOMPARE(platform::ChooseLanguage(std::nullopt, &why), given);
        }
        QCOMPARE(OpenSettings()->value(QStringLiteral("Config/Language")).toString(), QStringLiteral("zh"));
    }

    // A settings folder that cannot be written: the language given is used,
    // and the user told it was not kept.
    void unrememberedIsSaid()
    {
        TempSettings settings;
        QFile blocker(settings.path() + u'/' + QCoreApplication::applicationName());
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        QString why;
        QCOMPARE(platform::ChooseLanguage(Language::English, &why), Language::English);
        QVERIFY2(why.contains(QStringLiteral("could not be remembered")), qPrintable(why));
    }

    // In English the window, its message boxes and its monitor hold no Chinese.
    void englishWindowHasNoChinese()
    {
        English english;
        QVERIFY(english.loaded());
        {
            // No port at all: the warning at load.
            WindowOnFake none({});
            QCOMPARE(none.boxes.calls.size(), 1);
            QCOMPARE(none.boxes.calls[0].text, QStringLiteral("No serial port found!"));
            QCOMPARE(none.boxes.calls[0].title, QStringLiteral("Warning"));
        }
        WindowOnFake b({1});
        QCOMPARE(Chinese(ShownTexts(b.w.get())), QStringList());
        QVERIFY(b.w->windowTitle().startsWith(QStringLiteral("TQ84 RTD Transmitter Setup Tool ")));

        // A request with the port closed, then a refused one, then one sent.
        b.button("Command8")->click();
        b.edit("Slaveaddr")->setText(QStringLiteral("300"));
        b.button("Command8")->click();
        b.edit("Slaveaddr")->setText(QStringLiteral("1"));
        b.button("cmdOpenPort")->click();
        b.button("Command8")->click();
        b.burst(WithCRC(QByteArray::fromHex("010302f800"))); // the module's fault marker
        QVERIFY(b.w->Timer1()->isEnabled());
        b.w->Timer1()->fire();
        QCOMPARE(b.edit("CH1")->text(), QStringLiteral("Error"));
        QStringList boxes;
        for (const MsgBoxRecorder::Call &c : b.boxes.calls)
            boxes << c.text << c.title;
        QCOMPARE(Chinese(boxes), QStringList());
        QVERIFY2(b.boxes.calls.size() == 2, qPrintable(boxes.join(u'|')));
        QVERIFY2(b.newMonitor().contains(QStringLiteral("Sent: ")), qPrintable(b.newMonitor()));
        QVERIFY2(b.newMonitor().contains(QStringLiteral("Received: ")), qPrintable(b.newMonitor()));

        // The search's lines.
        b.button("cmdClosePort")->click();
        b.markMonitor();
        b.w->Command1_Click();
        for (int i = 0; i < 500 && b.w->IsDetecting(); ++i)
            b.w->Timer1()->fire();
        QVERIFY(b.newMonitor().contains(QStringLiteral("Search finished!")));
        QCOMPARE(Chinese(ShownTexts(b.w.get())), QStringList());
    }

    void englishSplash()
    {
        English english;
        TempSettings settings;
        SetMainWindowFactory({[] { return new QWidget; }, [](QWidget *w) { w->show(); }});
        Main();
        frmSplash *splash = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *s = qobject_cast<frmSplash *>(w); s && s->isVisible())
                splash = s;
        QVERIFY(splash);
        QTRY_VERIFY(!splash->findChild<QLabel *>(QStringLiteral("Label1"))->text().isEmpty());
        QCOMPARE(Chinese(ShownTexts(splash)), QStringList());
        QVERIFY(ShownTexts(splash).contains(QStringLiteral("TQ84 Temperature Transmitter Setup Tool Halvorn V1.0")));
        for (QWidget *w : QApplication::topLevelWidgets())
            w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
