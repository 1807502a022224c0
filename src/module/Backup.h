#pragma once
// A module's configuration as a JSON file: what `tq84ctl backup` writes and
// `restore` reads back, to clone one module onto the next.
//
//   {
//     "format": "tq84-backup", "version": 2,
//     "time": "2026-12-31T08:00:00.125+01:00",
//     "line": {"port": "COM4", "baud": 9600, "parity": "none", "stop": 1, "station": 0},
//     "id": 4660, "station": 5, "baud_index": 5, "baud": 9600,
//     "stop_index": 0, "stop": 1, "parity_index": 0, "parity": "none",
//     "sensor_index": 0, "sensor": "pt100",
//     "offsets": [0, -0.5, 0.3, 0, 0, 0, 0, 0]
//   }
//
// The *_index keys are what the module stores and what a restore writes; the
// words beside them are for people, and must agree with them. Version 1 had
// "stop" as a string ("1", "1.5"); it still restores.

#include "modbus/Master.h"
#include "module/Client.h"
#include "platform/Expected.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>

namespace tq84 {

inline constexpr int BackupVersion = 2;
// A backup is a few hundred bytes; anything far larger is not one.
inline constexpr qint64 MaxBackupBytes = 1024 * 1024;

// line: the line the settings were read over; station: the one asked.
QJsonObject BackupJson(const Settings &s, const modbus::Line &line, int station, const QDateTime &time);

// Checks every key of a backup against the module's ranges; the first fault found says why.
platform::Expected<Settings> ParseBackup(const QByteArray &text);
// The backup file at path, read (at most MaxBackupBytes) and checked: "m.json: ..." when it is none.
platform::Expected<Settings> ReadBackup(const QString &path);

} // namespace tq84
