#pragma once
// Number texts as people type them, read the same by the window and tq84ctl.

#include <QList>
#include <QString>

#include <optional>

// Number texts as the boxes hold them. Spaces around the text are ignored;
// an optional "+" or "-", ASCII digits only; nothing else is a number.
// A whole number in [min, max]: "12.75", "1e3", "0x10" and "" are not.
std::optional<int> ParseWholeNumber(const QString &text, int min, int max);
// "1,2,5": numbers as a list of them is given.
QString JoinNumbers(const QList<int> &numbers);
// Ten times a decimal number, rounded half to even, when it fits a signed
// 16-bit integer: "1.25" -> 12, "1.35" -> 14, "-0.5" -> -5, "12.75" -> 128.
// Computed from the digits, so no binary rounding creeps in.
std::optional<int> ParseTenths(const QString &text);
