// tq84ctl: the TQ84 from a terminal. Everything is in cli::Run.

#include "cli/Cli.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tq84ctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TQ84_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);
    return cli::Run(app.arguments().mid(1), out, err);
}
