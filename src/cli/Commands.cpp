/*
 * Gathers the commands, each defined in a file of its own, into one table that the rest of the
 * program reads through Commands(). A new command needs both a declaration and an entry in the
 * table.
 */
#include "cli/Cli.h"

namespace cli {

// One line here and one file of its own for each command.
extern const Command portsCommand;
extern const Command readCommand;
extern const Command tempsCommand;
extern const Command offsetsCommand;
extern const Command infoCommand;
extern const Command setOffsetCommand;
extern const Command setOffsetsCommand;
extern const Command setCommand;
extern const Command restartCommand;
extern const Command backupCommand;
extern const Command restoreCommand;
extern const Command rawCommand;
extern const Command scanCommand;
extern const Command watchCommand;
extern const Command logCommand;
extern const Command calibrateCommand;
extern const Command commissionCommand;
extern const Command exportCommand;
extern const Command serveCommand;

namespace {

// The manual page lists the commands in this order. The entries are plain addresses, so the table
// is ready before any constructor of a static object runs.
const Command *const commands[] = {
    &portsCommand,      &scanCommand,     &readCommand,   &tempsCommand,   &offsetsCommand,
    &infoCommand,       &setOffsetCommand, &setOffsetsCommand, &setCommand, &restartCommand,
    &backupCommand,     &restoreCommand,  &rawCommand,     &watchCommand,    &logCommand,
    &calibrateCommand, &commissionCommand, &exportCommand, &serveCommand,
};

} // namespace

std::span<const Command *const> Commands()
{
    return commands;
}

} // namespace cli
