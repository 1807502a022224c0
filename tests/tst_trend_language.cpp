// The trend window and its pictures in Chinese: chosen as the desktop window
// chooses, and in Chinese no English word left but the neutral ones.

#include "module/LogCsv.h"
#include "ShownTexts.h"
#include "platform/Language.h"
#include "trend/CalibrateDialog.h"
#include "trend/StartDialog.h"
#include "trend/TrendStore.h"
#include "trend/TrendWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

namespace
{

// One Han character anywhere is enough, so a text mixing Chinese with digits, units or channel
// names counts as Chinese.
bool HasChinese(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return text.contains(han);
}

// The English words left in a text once the words every language shares are
// taken out: channel names, units, file kinds and names, device paths, keys,
// the program's name.
QStringList EnglishWords(const QString &text)
{
    // Without the Unicode option \w and \b know ASCII letters only, so a Chinese character next to
    // "ch1" still forms a word boundary and the name is found. A new neutral word belongs here,
    // with \b around it so that it does not cut pieces out of longer words.
    static const QRegularExpression neutral(
        QStringLiteral("\\bch\\d\\b|°C|\\bPNG\\b|\\bCSV\\b|\\bCOM\\d+\\b|tq84-trend|\\b\\d[NOE]\\d\\b|\\bEnd\\b|\\bEsc\\b"
                       "|\\*\\.\\w+|/[\\w/.-]+|\\b[\\w-]+\\.(?:csv|png|svg)\\b|\\bUTC\\b"
                       // the line's technical names, and tq84ctl's option words a user may type
                       "|\\bRS-485\\b|\\bRTS\\b|\\b(?:rs485|rts) \\S+|\\btq84ctl\\b"));
    // Two letters at least: a single one, such as a unit's "s", is not taken for English. "ch1
    // 25.3 °C max" loses "ch1" and "°C" and leaves "max".
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    QString rest = text;
    rest.remove(neutral);
    QStringList out;
    for (auto it = word.globalMatch(rest); it.hasNext();)
        out << it.next().captured();
    return out;
}

// Gives back the whole texts, not just the words found, so that a failed check prints them in
// context. An empty list is a pass.
QStringList Untranslated(const QStringList &texts)
{
    QStringList out;
    for (const QString &t : texts)
        if (!EnglishWords(t).isEmpty())
            out << t;
    return out;
}

// Five polls of station 2, one of them a fault and one unanswered.
QByteArray Log()
{
    QByteArray csv = tq84::LogCsvHeader().toUtf8() + '\n';
    // A fixed offset of one hour from UTC keeps the log the same whatever time zone the test runs
    // in.
    const QDateTime start(QDate(2026, 12, 31), QTime(8, 0, 0), Qt::OffsetFromUTC, 3600);
    for (int i = 0; i < 5; ++i) {
        tq84::LogRow row;
        row.time = start.addSecs(i);
        row.station = 2;
        row.status = i == 3 ? QStringLiteral("no-answer") : QStringLiteral("ok");
        // The fourth poll (i == 3) gets no readings, matching its "no-answer". In the others
        // channel 1 starts at 200 tenths, 20.0 degrees, and each further channel lies 1.0 higher:
        // channel 8 of the last poll holds 200 + 70 + 4 = 274.
        for (int ch = 0; ch < 8 && i != 3; ++ch)
            row.tenths[size_t(ch)] = 200 + ch * 10 + i;
        // The loop above has already given channel 1 a reading of 202; it is taken out again so
        // that the row holds the fault alone.
        if (i == 2) {
            row.fault[0] = true;
            row.tenths[0].reset();
        }
        csv += tq84::FormatLogRow(row).toUtf8() + '\n';
    }
    return csv;
}

} // namespace

class TestTrendLanguage : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

    // The texts of an SVG the program drew with this environment and these options.
    QStringList render(const QMap<QString, QString> &vars, const QStringList &options, const QString &config)
    {
        const QString log = m_dir.filePath(QStringLiteral("day.csv"));
        const QString out = m_dir.filePath(QStringLiteral("out.svg"));
        // All runs draw to the same path. Without this, a run that draws nothing could pass with
        // the picture of the run before.
        QFile::remove(out);
        QFile f(log);
        // The log is written by the first call only and shared by the later ones. Here and below a
        // failure comes back as a single text, which fails the caller's demand for more than ten
        // texts and is printed there.
        if (!f.exists() && (!f.open(QIODevice::WriteOnly) || f.write(Log()) != Log().size()))
            return {QStringLiteral("the log could not be written")};
        f.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The locale variables of the machine running the test would otherwise decide rows such as
        // "no LANG"; only those in vars may count.
        for (const char *v : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            env.remove(QString::fromLatin1(v));
        for (auto it = vars.begin(); it != vars.end(); ++it)
            env.insert(it.key(), it.value());
        // Keeps the user's own settings out of the run. Calls given the same directory share what
        // --lang stored, calls with different ones do not.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("TQ84_TREND"), QStringList{"--render", log, "-o", out} + options);
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return {QStringLiteral("failed: ") + QString::fromLocal8Bit(p.readAllStandardError())};
        QFile svg(out);
        if (!svg.open(QIODevice::ReadOnly))
            return {QStringLiteral("no picture")};
        static const QRegularExpression text(QStringLiteral("<text[^>]*>([^<]*)</text>"));
        QStringList texts;
        const QString all = QString::fromUtf8(svg.readAll());
        for (auto it = text.globalMatch(all); it.hasNext();)
            texts << it.next().captured(1);
        return texts;
    }

private slots:
    void initTestCase()
    {
        // The environment has to name the program that render() and badLang() start; checked once
        // here, before the other tests run.
        QVERIFY(!qEnvironmentVariable("TQ84_TREND").isEmpty());
        const platform::Expected<> installed = platform::InstallTranslation(
            QStringLiteral("tq84-trend"), platform::Language::English, platform::Language::Chinese);
        QVERIFY2(installed, qPrintable(installed.error()));
    }

    void windowsInChinese()
    {
        trend::LiveSettings live;
        live.line.port = QStringLiteral("COM4");
        live.station = 2;
        trend::StartDialog start(live);
        trend::TrendWindow window(trend::DescribeLive(live));
        trend::TrendStore store;
        trend::CalibrateDialog calibrate(store, nullptr);
        for (const QWidget *w : std::initializer_list<const QWidget *>{&start, &window, &calibrate}) {
            const QStringList texts = ShownTexts(w);
            const QStringList left = Untranslated(texts);
            QVERIFY2(left.isEmpty(), qPrintable(left.join(u'|')));
            // An empty list would pass the check for English words, so each window must also show
            // some Chinese.
            QVERIFY2(std::any_of(texts.begin(), texts.end(), HasChinese), qPrintable(texts.join(u'|')));
        }
        QVERIFY2(window.statusText().contains(QStringLiteral("轮询")), qPrintable(window.statusText()));
    }

    // The language of a picture, as the window's: --lang, else the one
    // remembered, else the locale (Chinese for zh, C, POSIX and none).
    void pictureFollowsTheLanguage_data()
    {
        using Vars = QMap<QString, QString>;
        QTest::addColumn<Vars>("vars");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("LANG=en_US") << Vars{{"LANG", "en_US.UTF-8"}} << QStringList() << false;
        QTest::newRow("LANG=de_DE") << Vars{{"LANG", "de_DE.UTF-8"}} << QStringList() << false;
        QTest::newRow("LANG=zh_CN") << Vars{{"LANG", "zh_CN.UTF-8"}} << QStringList() << true;
        QTest::newRow("LANG=C") << Vars{{"LANG", "C"}} << QStringList() << true;
        QTest::newRow("no LANG") << Vars{} << QStringList() << true;
        QTest::newRow("LC_MESSAGES over LANG") << Vars{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}}
                                               << QStringList() << false;
        QTest::newRow("LANGUAGE first") << Vars{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en"}} << QStringList()
                                        << true;
        QTest::newRow("--lang zh in English") << Vars{{"LANG", "en_US.UTF-8"}} << QStringList{"--lang", "zh"} << true;
        QTest::newRow("--lang en in Chinese") << Vars{{"LANG", "zh_CN.UTF-8"}} << QStringList{"--lang", "en"} << false;
    }
    void pictureFollowsTheLanguage()
    {
        using Vars = QMap<QString, QString>;
        // The alias is needed because the comma in QMap<QString, QString> would split the macro's
        // arguments.
        QFETCH(Vars, vars);
        QFETCH(QStringList, options);
        QFETCH(bool, chinese);
        // A new directory for each row: a language remembered from a --lang row would otherwise
        // decide the next one.
        QTemporaryDir config;
        const QStringList texts = render(vars, options, config.path());
        QVERIFY2(texts.size() > 10, qPrintable(texts.join(u'|')));
        const bool han = std::any_of(texts.begin(), texts.end(), HasChinese);
        QVERIFY2(han == chinese, qPrintable(texts.join(u'|')));
        if (chinese) {
            // The log's unanswered poll puts this label in the picture. Here it may be part of a
            // longer text, while the English check below wants a text that is exactly "no answer".
            QVERIFY2(texts.join(QString()).contains(QStringLiteral("无应答")), qPrintable(texts.join(u'|')));
            const QStringList left = Untranslated(texts);
            QVERIFY2(left.isEmpty(), qPrintable(left.join(u'|')));
        } else {
            QVERIFY2(texts.contains(QStringLiteral("no answer")), qPrintable(texts.join(u'|')));
        }
    }

    // --lang is kept for the next start, which then needs none.
    void langIsRemembered()
    {
        QTemporaryDir config;
        const QMap<QString, QString> english{{QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8")}};
        QVERIFY(!render(english, {}, config.path()).join(QString()).contains(QStringLiteral("无应答")));
        // Has to come before the first run with --lang, which stores the choice.
        QVERIFY2(!QFile::exists(config.filePath(QStringLiteral("tq84-trend/tq84-trend.ini"))),
                 "a start without --lang wrote the settings");
        render(english, {"--lang", "zh"}, config.path());
        QVERIFY(render(english, {}, config.path()).join(QString()).contains(QStringLiteral("无应答")));
        // The locale is English throughout, but the remembered Chinese outranks it, so the last
        // picture is English only if this run replaced the stored choice.
        render(english, {"--lang", "en"}, config.path());
        QVERIFY(render(english, {}, config.path()).contains(QStringLiteral("no answer")));
    }

    void badLang()
    {
        QProcess p;
        p.start(qEnvironmentVariable("TQ84_TREND"), {"--render", "x.csv", "-o", "x.svg", "--lang", "fr"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 1);
        // Compares all of the error output, so a further complaint, say about x.csv, would fail.
        // The environment is passed on as it is, so the message has to be English under any
        // locale.
        QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()), QStringLiteral("tq84-trend: --lang takes zh or en\n"));
    }
};

QTEST_MAIN(TestTrendLanguage)
#include "tst_trend_language.moc"
