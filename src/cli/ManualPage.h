#pragma once
// tq84ctl's manual page, written from the command table, the global options,
// the exit statuses and the log's header, so that it says what the program
// does.

#include <QString>

namespace cli {

// The page in man(7) roff; date and version go into its title line.
QString ManualPage(const QString &date, const QString &version);

// The log columns the page cannot describe (a column added to the CSV without
// its words here); empty when it describes them all.
QStringList UndescribedLogColumns();

} // namespace cli
