#pragma once
// The program's start-up.

#include <functional>

class QWidget;
class SerialLib;

// True from start until the splash brings up the main window.
extern bool SplashActive;

// Shows the splash and returns; the event loop does the rest.
void Main();

// What the splash brings up at its 15th tick, in two steps, so that building
// the controls does not delay the window: build makes it hidden and unloaded
// during the countdown; bringUp loads and shows it at the 15th tick. A window
// built but never brought up (the splash clicked away first) is destroyed.
struct MainWindowFactory {
    std::function<QWidget *()> build;
    std::function<void(QWidget *)> bringUp;
};

// The real one: frmMain on the given serial library (null: the machine's ports).
MainWindowFactory FrmMainFactory(SerialLib *lib = nullptr);

// Tests put plain windows here so no serial port is touched; an empty factory
// restores the real main window.
void SetMainWindowFactory(MainWindowFactory factory);
