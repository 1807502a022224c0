#pragma once
// What a reply means for the window's fields, given the request that awaits it.
//
// Split with the window: the window has already dropped bursts shorter than two
// bytes and bursts with a wrong CRC, and echoes every reply under "接收: "
// whatever this returns. It applies the updates in order, each on its own:
// a Selection whose index is missing from the combo box is skipped there, and
// setting the bt selection runs the window's baud-rate guard (8 becomes 5).

#include <QByteArray>
#include <QList>
#include <QString>

struct FieldUpdate
{
    enum Kind { Text, Selection };
    QString field;   // objectName of the box
    Kind kind = Text;
    QString text;    // for Text
    int index = -1;  // for Selection: the combo box position
};

// hi * 256 + lo as a signed 16-bit value.
int byte_to_Integer(quint8 hi, quint8 lo);

// A value in tenths as the boxes show it, a zero tenth dropped:
// 253 -> "25.3", 250 -> "25", -5 -> "-0.5", -1234 -> "-123.4".
QString TenthsTextTrimmed(int tenths);

// The updates for the reply rxFrame (CRC included) to request code
// pendingRequest. Only a function 03 reply carrying exactly the registers the
// read asked for is decoded; exception replies, write echoes, a wrong byte
// count or length, and codes that read nothing (0, -1, unknown) give none.
// The station address of the reply is not examined: a station-0 read is
// answered with the module's own address.
QList<FieldUpdate> DecodeResponse(int pendingRequest, const QByteArray &rxFrame);
