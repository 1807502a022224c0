#pragma once
// Window-side services every form relies on: one message-box entry point that
// tests can intercept, combo-box positions set from code, and the old forms'
// fonts on a machine without them.

#include <QList>
#include <QString>
#include <functional>

class QComboBox;
class QWidget;

enum class MsgIcon { Information, Exclamation, Critical, Question };

// Shows a message box; an empty title means the application's name.
void MsgBox(const QString &text, MsgIcon icon = MsgIcon::Information, const QString &title = {});

// Replaces what MsgBox does (the title arrives already defaulted). An empty
// handler restores the modal box. Returns the previous handler.
using MsgBoxHandler = std::function<void(const QString &text, MsgIcon icon, const QString &title)>;
MsgBoxHandler SetMsgBoxHandler(MsgBoxHandler handler);

// Records every MsgBox call instead of showing it, for its lifetime.
class MsgBoxRecorder
{
public:
    struct Call {
        QString text;
        MsgIcon icon;
        QString title;
    };
    MsgBoxRecorder();
    ~MsgBoxRecorder();
    MsgBoxRecorder(const MsgBoxRecorder &) = delete;
    MsgBoxRecorder &operator=(const MsgBoxRecorder &) = delete;

    QList<Call> calls;
    QStringList texts() const;

private:
    MsgBoxHandler m_previous;
};

// Selects position index (-1 clears the selection) and raises the box's change
// signal as a user's choice would. A position outside the list is refused:
// returns false and the selection stays as it was.
bool SetListIndex(QComboBox *box, int index);

// The installed families that write Simplified Chinese, best first: with
// fontconfig as it ranks them for sans-serif in zh-cn (the user's own
// preferences included), elsewhere as the font database lists them. Empty when
// no font has the characters: the window's texts then show as boxes.
QStringList ChineseFamilies();

// Maps the forms' font "宋体"/SimSun to ChineseFamilies(), so that no label
// falls to the default face. Idempotent.
void InstallFontSubstitutes();

// The forms give sizes in points at 96 dots per inch, as the dynamic property
// "fontPt" (points may be fractional). Their geometry is fixed in pixels, so the
// fonts are fixed in pixels as well: text then fits whatever the screen's DPI.
void ApplyFormFonts(QWidget *form);
