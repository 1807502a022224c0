#pragma once
// Handing addresses to the desktop.

#include <QString>
#include <functional>

// Show command: show the window without activating it.
constexpr int ShowNoActivate = 4;

// Asks the desktop to open a web address with its default handler; the outcome
// is not reported. Only http and https addresses are handed on: the address
// comes from the settings file, and anything else (a file, a program, a script)
// could run something on the technician's machine.
void OpenUrl(const QString &target, const QString &directory, int showCommand);

// True for an absolute http or https address with a host.
bool IsWebAddress(const QString &target);

// Replaces the desktop for tests; an empty opener restores it.
using UrlOpener = std::function<void(const QString &target, const QString &directory, int showCommand)>;
void SetUrlOpener(UrlOpener opener);
