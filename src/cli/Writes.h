#pragma once
// What the writing commands share: sending a list of writes, each read back,
// showing their frames instead, and the restart that confirms the new settings.

#include "cli/Cli.h"
#include "module/Client.h"

#include <QJsonArray>

namespace cli {

struct WriteRun
{
    Invocation &inv;
    tq84::Client &client;
    int station;
    QJsonArray done; // {"what", "status"} of each write tried, for --json

    // Sends each write and reads it back, stopping at the first failure;
    // Done or the exit status after printing why.
    int apply(const QList<tq84::Write> &writes);
    // Restarts the module, then reads it at newStation over newLine until it
    // answers or about two seconds have gone; expect, when given, is compared
    // with what it then holds.
    int restartAndConfirm(int newStation, const modbus::Line &newLine, const tq84::Info *expect = nullptr,
                          const QList<tq84::Field> &compare = {});
    // The JSON document of the run (printed once at the end with --json).
    void printJson(const QJsonObject &extra = {});
};

// The frames of writes, with CRC, one a line, without sending them.
void PrintFrames(Invocation &inv, int station, const QList<tq84::Write> &writes);

} // namespace cli
