#pragma once
// What a window program does where it cannot open a window: one line on
// standard error and exit status 1, instead of Qt's abort (status 134) with
// its advice to reinstall the application.

#include <QString>

// Before QApplication: true when no platform is chosen (QT_QPA_PLATFORM,
// -platform) and neither DISPLAY nor WAYLAND_DISPLAY is set.
bool DisplayUnset(int argc, const char *const *argv);

// Prints "<program>: no display: <why>; <hint>" on standard error and returns
// 1, the status to exit with. An empty why says which variables are unset.
int NoDisplay(const char *program, const char *hint, const QString &why = {});

// Alive around the construction of QApplication. When Qt finds no display
// server where DISPLAY or WAYLAND_DISPLAY point, the process ends there with
// NoDisplay's line and status 1; Qt's messages of the attempt are kept and
// passed on only when the application starts, or when it fails for another
// reason (a broken installation still gets Qt's own words).
class DisplayStartGuard
{
public:
    DisplayStartGuard(const char *program, const char *hint);
    ~DisplayStartGuard();
    DisplayStartGuard(const DisplayStartGuard &) = delete;
    DisplayStartGuard &operator=(const DisplayStartGuard &) = delete;

    // The application exists: Qt's messages go where they went before.
    void started();
};
