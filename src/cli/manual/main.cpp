// tq84ctl-manual OUT DATE: writes tq84ctl's manual page (ManualPage.h) to OUT,
// at build time; DATE goes into its title line.

#include "cli/ManualPage.h"

#include <QSaveFile>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tq84ctl-manual OUT DATE\n");
        return 1;
    }
    if (const QStringList missing = cli::UndescribedLogColumns(); !missing.isEmpty()) {
        std::fprintf(stderr, "tq84ctl-manual: the log's columns %s have no words in cli/ManualPage.cpp\n",
                     qPrintable(missing.join(QStringLiteral(", "))));
        return 1;
    }
    QSaveFile out(QString::fromLocal8Bit(argv[1]));
    const QByteArray page = cli::ManualPage(QString::fromLocal8Bit(argv[2]), QStringLiteral(TQ84_VERSION)).toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(page) != page.size() || !out.commit()) {
        std::fprintf(stderr, "tq84ctl-manual: %s: %s\n", argv[1], qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
