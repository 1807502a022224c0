#pragma once
// The main window's request buttons as one table, and the pure part of their
// click handlers: from what the boxes hold to the text that goes on the line.
// The window applies a plan (blanking, PendingRequest, SendRequest); nothing
// here touches a widget or the port.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <span>

// What the boxes of the window hold when a button is clicked. Indexes are combo
// box positions, -1 when nothing is selected.
struct RequestInputs
{
    QString slaveAddr;                // Slaveaddr
    std::array<QString, 8> offsets;   // just1..just8
    QString gprsAddr;                 // fhGPRSaddr
    int btIndex = -1;                 // bt
    int stopIndex = -1;               // usart_stop
    int parityIndex = -1;             // usart_PS
    int sensorIndex = -1;             // Array_type_CH1
};

// What a click does. When ok is false the window shows error in a message box
// and does nothing else: no field changes, PendingRequest keeps its value.
struct RequestPlan
{
    bool ok = false;
    QString error;
    std::optional<int> code;                 // new PendingRequest; none for Command24
    QStringList blankFields;                 // objectNames whose text becomes " "
    QList<QPair<QString, QString>> setTexts; // objectName, text (Command24's "0"s)
    QStringList clearSelections;             // combo boxes left with no selection
    QString requestText;                     // hex text without CRC; empty: send nothing
};

// The variable part a request carries after its fixed tokens.
enum class RequestData {
    None,         // the text is complete
    Offset,       // hi lo of the channel's offset box
    AllOffsets,   // hi lo of all eight boxes, channel 1 first
    StationValue, // hi lo of fhGPRSaddr
    ListIndex,    // Byte(position) of the entry's combo box
    ResetOffsets, // Command24: no request, the boxes are set to "0"
};

struct CatalogueEntry
{
    const char *control;        // designer name of the button
    std::optional<int> code;    // PendingRequest it sets
    bool stationZero;           // addresses station 0 whatever Slaveaddr says
    const char *body;           // tokens after the address, with their leading space
    RequestData data;
    int channel;                // 1..8 for Offset, else 0
    const char *blanks;         // objectNames set to " ", space separated
    int RequestInputs::*listIndex; // position ListIndex writes and the check tests
    const char *clears;         // combo box whose selection is cleared before a read
    bool selectionCheck;        // "请先选择" when that position is -1
};

// Every request button, in the order of the window's layout.
std::span<const CatalogueEntry> Catalogue();

// The entry of a button, or nullptr when the name is not a request button.
const CatalogueEntry *FindCatalogueEntry(const QString &controlName);

// The click of controlName with the given box contents. An unknown control
// gives a plan that is not ok.
RequestPlan BuildRequest(const QString &controlName, const RequestInputs &in);

// Registers the read behind a request code asks for (1, or 8 for codes 6 and
// 39); 0 for codes that read nothing. Taken from the catalogue's own texts so
// the decoder and the requests cannot disagree.
int RegistersRead(int code);

// Two upper-case hex digits of the low byte of n: 1 -> "01", 256 -> "00", -1 -> "FF".
QString ByteText(int n);
