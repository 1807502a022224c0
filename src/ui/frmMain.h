#pragma once
// Placeholder main window until the real layout lands.
#include <QWidget>

class frmMain : public QWidget
{
    Q_OBJECT
public:
    explicit frmMain(QWidget *parent = nullptr);
};
