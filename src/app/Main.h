#pragma once
// The program's start-up.

#include <functional>

class QWidget;

// True from start until the splash brings up the main window.
extern bool SplashActive;

// Shows the splash and returns; the event loop does the rest.
void Main();

// What the splash brings up at its 15th tick. Tests put a plain window here so
// no serial port is touched; an empty factory restores the real main window.
void SetMainWindowFactory(std::function<QWidget *()> factory);
