#pragma once
// Hex text and Modbus CRC: the form every request takes inside the program and
// every line of the monitor.

#include <QByteArray>
#include <QString>
#include <optional>

// Spaced hex text ("01 03 00 28") to bytes. Leading and trailing spaces are
// ignored; each piece between delimiters must be one or two hex digits.
// A malformed text (empty piece, non-hex token, value above FF) gives nullopt.
std::optional<QByteArray> GetByteArrForHexString(const QString &inHexString,
                                                 const QString &Delimiter = QStringLiteral(" "));

// Bytes to upper-case two-digit hex tokens joined by single spaces.
QString GetHEXString(const QByteArray &bData);

// CRC-16/MODBUS over the first Nums bytes of Data.
void GetCRC(const QByteArray &Data, int Nums, quint8 &crcL, quint8 &crcH);

// True when Nums >= 3 and the last two of the first Nums bytes are the CRC of
// the bytes before them, low byte first.
bool CheckCRC(const QByteArray &Data, int Nums);

// Appends the CRC (low byte first) to a request.
QByteArray WithCRC(QByteArray request);
