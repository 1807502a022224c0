/*
 * Turns the reply to a numbered read request into updates for named boxes. A table ties each
 * request code to a field and to the way its registers are to be read. DecodeResponse looks the
 * code up, checks that the frame is the reply to exactly that read, and passes the registers one
 * by one to update(), which uses the two number helpers. Nothing is kept between calls.
 */
#include "device/Decoder.h"

#include "device/Catalogue.h"
#include <QCoreApplication>

namespace {

enum class Shape {
    Temperature,  // one register, fault marker shown as "错误"
    Offset,       // one register, no fault test
    Word,         // one register as an unsigned decimal
    LowByte,      // selection = low byte of the register
    WordIndex,    // selection = the whole register
};

struct Rule
{
    int code;
    Shape shape;
    const char *field; // for eight-register reads the name without its channel digit
};

// Codes 6 and 39 read eight registers (from the catalogue) into field1..field8.
const Rule kRules[] = {
    {2, Shape::Temperature, "CH1"},
    {3, Shape::Temperature, "CH2"},
    {4, Shape::Temperature, "CH3"},
    {5, Shape::Temperature, "CH4"},
    {11, Shape::Temperature, "CH5"},
    {12, Shape::Temperature, "CH6"},
    {13, Shape::Temperature, "CH7"},
    {14, Shape::Temperature, "CH8"},
    {6, Shape::Temperature, "CH"},
    {31, Shape::Offset, "just1"},
    {32, Shape::Offset, "just2"},
    {33, Shape::Offset, "just3"},
    {34, Shape::Offset, "just4"},
    {35, Shape::Offset, "just5"},
    {36, Shape::Offset, "just6"},
    {37, Shape::Offset, "just7"},
    {38, Shape::Offset, "just8"},
    {39, Shape::Offset, "just"},
    {9, Shape::Word, "fhGPRSaddr"},
    {15, Shape::Word, "random_ID"},
    {10, Shape::LowByte, "bt"},
    {50, Shape::LowByte, "usart_stop"},
    {51, Shape::LowByte, "usart_PS"},
    {20, Shape::WordIndex, "Array_type_CH1"},
};

// Compared with the signed value: the register bytes F8 00 give 248 * 256 - 65536 = -2048. Only
// Temperature tests for it, so an offset of that value is shown as -204.8.
constexpr int kFaultMarker = -2048;

FieldUpdate update(const QString &field, Shape shape, quint8 hi, quint8 lo)
{
    FieldUpdate u;
    u.field = field;
    // Signed, for Temperature and Offset alone; the other shapes go back to the raw bytes, so FF
    // FF is 65535 as a Word and not -1.
    const int value = byte_to_Integer(hi, lo);
    switch (shape) {
    case Shape::Temperature:
        u.text = value == kFaultMarker ? QCoreApplication::translate("Decoder", "错误") : TenthsTextTrimmed(value);
        break;
    case Shape::Offset:
        u.text = TenthsTextTrimmed(value);
        break;
    case Shape::Word:
        u.text = QString::number(hi * 256 + lo);
        break;
    case Shape::LowByte:
        u.kind = FieldUpdate::Selection;
        u.index = lo;
        break;
    case Shape::WordIndex:
        u.kind = FieldUpdate::Selection;
        u.index = (hi * 256) | lo;
        break;
    }
    return u;
}

} // namespace

int byte_to_Integer(quint8 hi, quint8 lo)
{
    const int v = hi * 256 + lo;
    return hi >= 128 ? v - 65536 : v;
}

QString TenthsTextTrimmed(int tenths)
{
    const bool negative = tenths < 0;
    // The sign is put back at the end, since -5 / 10 is 0 and would lose it; the wider type lets
    // the lowest int be negated.
    const long long magnitude = negative ? -static_cast<long long>(tenths) : tenths;
    QString text = QString::number(magnitude / 10);
    if (magnitude % 10 != 0)
        text += QLatin1Char('.') + QString::number(magnitude % 10);
    return negative ? QLatin1Char('-') + text : text;
}

QList<FieldUpdate> DecodeResponse(int pendingRequest, const QByteArray &rxFrame)
{
    const Rule *rule = nullptr;
    for (const Rule &r : kRules)
        if (r.code == pendingRequest)
            rule = &r;
    const int registers = RegistersRead(pendingRequest);
    if (!rule || registers == 0)
        return {};

    // Only the reply to this read: anything else would put an exception code
    // or an echoed write into the fields.
    const int byteCount = 2 * registers;
    // One register makes 7 bytes, eight make 21 with a byte count of 16. The size is tested first,
    // so the two indexed bytes exist.
    if (rxFrame.size() != 3 + byteCount + 2 || static_cast<quint8>(rxFrame[1]) != 0x03
        || static_cast<quint8>(rxFrame[2]) != byteCount)
        return {};

    auto at = [&](int i) { return static_cast<quint8>(rxFrame[i]); };
    QList<FieldUpdate> updates;
    if (registers == 1) {
        updates.append(update(QString::fromLatin1(rule->field), rule->shape, at(3), at(4)));
    } else {
        // Channel 1 is in bytes 3 and 4, channel 8 in 17 and 18, just before the CRC.
        for (int ch = 1; ch <= registers; ++ch)
            updates.append(update(QString::fromLatin1(rule->field) + QString::number(ch), rule->shape,
                                  at(1 + 2 * ch), at(2 + 2 * ch)));
    }
    return updates;
}
