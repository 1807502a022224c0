#pragma once
// The start-up splash: a timed picture with the product line and the maker's link.

#include "app/Main.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <memory>

class cTimer;
class QColor;

namespace Ui {
class frmSplash;
}

class frmSplash : public QWidget
{
    Q_OBJECT
public:
    // createMain: the window brought up at the 15th tick; empty means frmMain.
    explicit frmSplash(MainWindowFactory createMain = {}, QWidget *parent = nullptr);
    ~frmSplash() override;

    int SplashTicks() const { return m_splashTicks; }

protected:
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    void Form_Load();
    void Form_Activate();
    void Form_Click();
    void Timer1_Timer();
    void labURL_Click();
    void setLinkColour(const QColor &colour);
    void placeTexts();
    void buildMain();
    void dropUnshownMain();

    std::unique_ptr<Ui::frmSplash> ui;
    cTimer *Timer1;
    MainWindowFactory m_createMain;
    QPointer<QWidget> m_builtMain; // built ahead, not yet brought up
    QPixmap m_picture;
    int m_splashTicks = 0;
    bool m_shownOnce = false;
};
