/*
 * Builds the manual page of tq84ctl as one string of roff source. Commands, options, exit statuses
 * and log columns come from the tables and texts the program itself uses, so the page follows
 * them; the rest is fixed text already marked up. Program text goes through escaped() before
 * markup is put around it, while the fixed parts carry their escapes by hand.
 * UndescribedLogColumns() shares the column lookup with the page and tells which columns of the
 * log have no description here.
 */
#include "cli/ManualPage.h"

#include "cli/Cli.h"
#include "modbus/Master.h"
#include "module/LogCsv.h"

#include <QRegularExpression>
#include <QStringList>

namespace cli {

namespace {

// What each column of the log holds; "ch" stands for ch1 ... ch8.
struct Column
{
    const char *name;
    // Null marks a column whose text is put together while the page is built.
    const char *meaning;
};
// Names must match those in LogCsvHeader(). A column that is new there and has no row here gets an
// empty text on the page and is listed by UndescribedLogColumns().
const Column logColumns[] = {
    {"time", "The local time of the poll, ISO 8601 with milliseconds and the UTC offset: "
             "2026-12-31T08:00:00.125+01:00."},
    {"station", "The station that answered, or the one asked when none did."},
    {"ch", "The channel's temperature in degrees Celsius with one decimal; empty for a faulty channel "
           "and for a poll without an answer."},
    {"faults", "The numbers of the faulty channels, separated by spaces; empty when none is."},
    {"status", nullptr}, // the status words, from the master
    {"latency_ms", "Milliseconds from the request written to the reply read; empty without an answer."},
};

// Has three kinds of result: the text, an empty string for a known column whose text is made
// elsewhere, and null for an unknown one. "ch3" is looked up as "ch"; "ch9" does not fit the
// pattern, is looked up as it stands and gives null.
const char *meaningOf(const QString &column)
{
    static const QRegularExpression channel(QStringLiteral("^ch[1-8]$"));
    const QString key = channel.match(column).hasMatch() ? QStringLiteral("ch") : column;
    for (const Column &c : logColumns)
        if (key == QLatin1String(c.name))
            return c.meaning ? c.meaning : "";
    return nullptr;
}

QString statusWords()
{
    QStringList words;
    // Relies on the status values being consecutive with Ok first and Late last; one added after
    // Late would be missing from the page.
    for (int s = int(modbus::Status::Ok); s <= int(modbus::Status::Late); ++s)
        words << QStringLiteral("\\fB%1\\fR").arg(modbus::StatusWord(modbus::Status(s)));
    return QStringLiteral("How the poll ended: ") + words.join(QStringLiteral(", ")) + QLatin1Char('.');
}

// Text as roff sees it: no request at a line start, backslashes and minus
// signs escaped.
QString escaped(const QString &text)
{
    // Backslashes have to go first, or those added for the minus signs would be escaped again:
    // "a\b-c" becomes "a\eb\-c". For the same reason text that already holds markup must not pass
    // through here.
    QString out = text;
    out.replace(QLatin1Char('\\'), QLatin1String("\\e"));
    out.replace(QLatin1Char('-'), QLatin1String("\\-"));
    // Multiline makes the pattern match at each line start, not just the first. The "\&" put
    // before a dot or quote prints nothing but keeps roff from taking the line for a request.
    out.replace(QRegularExpression(QStringLiteral("^([.'])"), QRegularExpression::MultilineOption),
                QStringLiteral("\\&\\1"));
    return out;
}

// A description of the help text: paragraphs apart at blank lines; lines
// indented by two or more spaces are kept as they are (examples, tables).
QString paragraphs(const QString &text)
{
    QString out;
    for (const QString &para : text.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const QStringList lines = para.split(u'\n');
        // One indented line is enough to keep the whole paragraph as typed, including its lines
        // that are not indented.
        bool laidOut = false;
        for (const QString &line : lines)
            laidOut = laidOut || line.startsWith(QLatin1String("  "));
        out += QStringLiteral(".PP\n");
        if (laidOut)
            out += QStringLiteral(".nf\n") + escaped(para) + QStringLiteral("\n.fi\n");
        else
            out += escaped(lines.join(u' ')) + u'\n';
    }
    return out;
}

// Makes one tagged entry per row. The length of a name decides its dashes: "n,dry-run" becomes -n
// and --dry-run, both bold. A row without a value name is a plain switch, and one without a
// default gets no "Default:" sentence.
QString optionList(std::span<const OptionRow> rows)
{
    QString out;
    for (const OptionRow &row : rows) {
        QStringList names;
        for (const QString &n : QString::fromLatin1(row.names).split(u','))
            names << QStringLiteral("\\fB%1%2\\fR").arg(n.size() == 1 ? QStringLiteral("\\-") : QStringLiteral("\\-\\-"),
                                                      escaped(n));
        QString head = names.join(QStringLiteral(", "));
        if (row.valueName)
            head += QStringLiteral(" \\fI%1\\fR").arg(escaped(QString::fromLatin1(row.valueName)));
        QString text = escaped(QString::fromUtf8(row.description));
        if (row.defaultValue)
            text += QStringLiteral(" Default: %1.").arg(escaped(QString::fromLatin1(row.defaultValue)));
        out += QStringLiteral(".TP\n") + head + u'\n' + text + u'\n';
    }
    return out;
}

// Reads the exit statuses back out of the help text by its layout: one or two spaces and a number
// start an entry, four or more spaces continue the one before, and any other line, such as a
// heading, is dropped. Changing that indentation changes what reaches the page.
QString exitStatuses()
{
    QString out;
    static const QRegularExpression entry(QStringLiteral("^ {1,2}(\\d+) +(.*)$"));
    for (const QString &line : QString::fromUtf8(ExitStatusText()).split(u'\n', Qt::SkipEmptyParts)) {
        const auto m = entry.match(line);
        if (m.hasMatch())
            out += QStringLiteral(".TP\n.B %1\n%2\n").arg(m.captured(1), escaped(m.captured(2)));
        else if (line.startsWith(QLatin1String("    ")))
            out += escaped(line.trimmed()) + u'\n';
    }
    return out;
}

} // namespace

// Depends on meaningOf() returning null only for an unknown column: "status" yields an empty
// string and so counts as described. An empty list means that the page covers the whole header.
QStringList UndescribedLogColumns()
{
    QStringList missing;
    for (const QString &column : tq84::LogCsvHeader().split(u','))
        if (!meaningOf(column))
            missing << column;
    return missing;
}

// The date and version come from the caller and the clock is not read, so the same arguments and
// tables give the same page.
QString ManualPage(const QString &date, const QString &version)
{
    QString page;
    page += QStringLiteral(".TH TQ84CTL 1 \"%1\" \"tq84ctl %2\" \"User Commands\"\n").arg(date, version);
    page += QStringLiteral(".SH NAME\ntq84ctl \\- command-line client of the TQ84 RTD transmitter\n");
    page += QStringLiteral(".SH SYNOPSIS\n"
                           ".B tq84ctl\n[\\fIOPTION\\fR]... \\fICOMMAND\\fR [\\fIARGUMENT\\fR]...\n.br\n"
                           ".B tq84ctl\n\\fICOMMAND\\fR \\fB\\-\\-help\\fR\n.br\n"
                           ".B tq84ctl\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n");
    page += QStringLiteral(
        ".SH DESCRIPTION\n"
        "The TQ84 is an eight\\-channel RTD (PT100/PT1000) temperature transmitter that answers Modbus RTU "
        "on a serial line.\n"
        ".B tq84ctl\n"
        "reads its temperatures, offsets and settings, writes them (every write read back), saves and "
        "restores its configuration, finds modules on the ports, and logs the temperatures as CSV, from a "
        "terminal or a script; it needs no display.\n"
        ".PP\n"
        "The options below may stand before or after the command; each command's own follow in its "
        "section.\n"
        ".B \"tq84ctl COMMAND \\-\\-help\"\n"
        "(or\n"
        ".BR \"tq84ctl help COMMAND\" )\n"
        "says the same as the section of that command.\n");
    page += QStringLiteral(".SH OPTIONS\n") + optionList(GlobalOptions());
    // Written by hand and added right after the rows of GlobalOptions(), so that they end the same
    // list.
    page += QStringLiteral(".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nThe help; after a command, that command's.\n"
                           ".TP\n\\fB\\-\\-version\\fR\nThe version.\n");
    page += QStringLiteral(".SH COMMANDS\n");
    for (const Command *c : Commands()) {
        const QString synopsis = QString::fromLatin1(c->synopsis).trimmed();
        // Both values go into one arg() call, which replaces them in a single pass; a percent sign
        // in a synopsis is then not taken for a placeholder.
        page += QStringLiteral(".SS \"%1%2\"\n")
                    .arg(escaped(QString::fromLatin1(c->name)),
                         synopsis.isEmpty() ? QString() : QLatin1Char(' ') + escaped(synopsis));
        // The full stop is added here, so a command's summary is written without one.
        page += escaped(QString::fromUtf8(c->summary)) + QStringLiteral(".\n");
        page += paragraphs(QString::fromUtf8(c->description));
        if (!c->options.empty())
            page += QStringLiteral(".PP\nOptions of %1:\n").arg(escaped(QString::fromLatin1(c->name))) +
                    optionList(c->options);
    }
    page += QStringLiteral(".SH \"LOG FORMAT\"\n"
                           "The CSV of\n.B log\n(which\n.BR tq84\\-trend (1)\n"
                           "draws) has a header line and one row per poll, with these columns:\n"
                           ".PP\n.nf\n") +
            escaped(tq84::LogCsvHeader()) + QStringLiteral("\n.fi\n");
    for (const QString &column : tq84::LogCsvHeader().split(u',')) {
        // Skips every column that starts with "ch" except ch1, so a new column with such a name
        // would be left out of the list as well.
        if (column.startsWith(QLatin1String("ch")) && column != QLatin1String("ch1"))
            continue; // ch1 speaks for all eight
        const char *meaning = meaningOf(column);
        // The status words arrive with their bold markup, and escaping them would print the
        // backslashes instead of switching the font.
        const QString text = column == QLatin1String("status") ? statusWords()
                                                                 : escaped(QString::fromUtf8(meaning ? meaning : ""));
        page += QStringLiteral(".TP\n.B %1\n%2\n")
                    .arg(column == QLatin1String("ch1") ? QStringLiteral("ch1 ... ch8") : escaped(column), text);
    }
    page += QStringLiteral(".PP\nNo cell needs quoting. A log given with\n.B \\-\\-csv\n"
                           "grows at its end when the command is run again.\n");
    // This text does not pass through escaped(), so its minus signs are written as "\-" by hand,
    // and a line must not begin with a dot unless it is a request.
    page += QStringLiteral(
        ".SH \"LINES WITHOUT AUTOMATIC DIRECTION\"\n"
        "A UART with an RS\\-485 transceiver (TX to DI, RX to RO, RTS to DE and /RE tied together) needs "
        "its driver switched by RTS around each frame: \\fB\\-\\-rs485\\fR where the serial driver has "
        "the kernel's RS\\-485 mode (it switches RTS with the bits themselves), else \\fB\\-\\-rts\\fR. "
        "On a UART's own pins RTS is active low and DE active high: a direct wire wants "
        "\\fB\\-\\-rts down\\fR or \\fB\\-\\-rs485 rts\\-after\\-send\\fR; the wrong one leaves the "
        "module silent (exit status 2). A port that has neither is refused at open (exit status 4), "
        "naming its driver.\n"
        ".PP\n"
        "A USB adapter's latency timer above 1 ms (FTDI's is 16 ms) delays every reply by up to as much; "
        "\\fB\\-v\\fR and \\fBscan\\fR say so. A udev rule sets it at every plug\\-in:\n"
        ".PP\n"
        ".nf\n"
        "ACTION==\"add\", SUBSYSTEM==\"usb\\-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"\n"
        ".fi\n");
    page += QStringLiteral(".SH \"EXIT STATUS\"\n") + exitStatuses();
    // Refers to the mapping "below", so this section has to stay ahead of FILES.
    page += QStringLiteral(
        ".SH ENVIRONMENT\n"
        ".TP\n.B TQ84_PORT_DIR\n"
        "When set, port number n is the file COMn in that folder (a link to a device or a device node) "
        "instead of the fixed mapping below.\n");
    // A .TP takes the line after it as the tag, which is why each path stands on a .B line of its
    // own with the description following. The last paragraph speaks of "the CSV above" and needs
    // LOG FORMAT to come earlier.
    page += QStringLiteral(
        ".SH FILES\n"
        ".TP\n.B /dev/ttyS0 ... /dev/ttyS31\n"
        "COM1 ... COM32, the serial ports of the computer.\n"
        ".TP\n.B /dev/ttyUSB0 ... /dev/ttyUSB31\n"
        "COM33 ... COM64, USB serial adapters.\n"
        ".TP\n.B /dev/ttyACM0 ... /dev/ttyACM31\n"
        "COM65 ... COM96, USB modems and CDC adapters.\n"
        ".TP\n.B /dev/serial/by\\-id/\n"
        "Names that stay with an adapter whatever port it is plugged into; give one to \\fB\\-\\-port\\fR.\n"
        ".PP\n"
        "These devices belong to the group\n.BR dialout :\n"
        "a user who is not in it cannot open them (exit status 4). Add the user once with\n"
        ".B \"sudo adduser $USER dialout\"\n"
        "and log in again.\n"
        ".TP\n.B /etc/tq84/site.toml\n"
        "A site's lines, stations and channels for\n.BR \"export \\-\\-config\" ;\n"
        "the unit\n.B tq84\\-export.service\n"
        "runs the collector on it, and\n.B \"systemctl reload tq84\\-export\"\n"
        "has it read again. A commented example is\n.IR /usr/share/doc/tq84/examples/site.toml .\n"
        ".TP\n.B tq84\\-export@.service\n"
        "The collector of one line, its options in\n.IR /etc/tq84/export\\-NAME.env .\n"
        ".PP\n"
        "The files named on the command line:\n.B backup\n"
        "writes a JSON file that\n.B restore\nreads, and\n.B log \\-\\-csv\n"
        "the CSV above. A file replaced as a whole is written aside and renamed, so an interrupted "
        "write leaves the old one.\n");
    // .BR sets its arguments in bold and roman by turns without a space between them, so the space
    // before "(1)" separates arguments and is not printed.
    page += QStringLiteral(
        ".SH \"SEE ALSO\"\n"
        ".BR tq84 (1),\n.BR tq84\\-trend (1),\n.BR tq84\\-sim (1);\n"
        "the user's guide in\n.IR /usr/share/doc/tq84/README.md ,\n"
        "the command line's page\n.IR tq84ctl.md\n"
        "and the collector's\n.IR site.md\nbeside it.\n");
    return page;
}

} // namespace cli
