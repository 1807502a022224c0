#include "codec/Module1.h"

#include <QStringList>

std::optional<QByteArray> GetByteArrForHexString(const QString &inHexString, const QString &Delimiter)
{
    if (Delimiter.isEmpty())
        return std::nullopt;
    // Only spaces are trimmed; any other character is a malformed token.
    QStringView text(inHexString);
    while (!text.isEmpty() && text.front() == QLatin1Char(' '))
        text = text.mid(1);
    while (!text.isEmpty() && text.back() == QLatin1Char(' '))
        text.chop(1);
    const QList<QStringView> pieces = text.split(Delimiter);
    QByteArray out;
    out.reserve(pieces.size());
    for (QStringView piece : pieces) {
        if (piece.isEmpty() || piece.size() > 2)
            return std::nullopt;
        int value = 0;
        for (QChar c : piece) {
            const int d = c.isDigit() && c.unicode() < 128 ? c.unicode() - '0'
                        : (c.unicode() >= 'a' && c.unicode() <= 'f') ? c.unicode() - 'a' + 10
                        : (c.unicode() >= 'A' && c.unicode() <= 'F') ? c.unicode() - 'A' + 10
                                                                      : -1;
            if (d < 0)
                return std::nullopt;
            value = value * 16 + d;
        }
        out.append(static_cast<char>(value));
    }
    return out;
}

QString GetHEXString(const QByteArray &bData)
{
    static const char digits[] = "0123456789ABCDEF";
    if (bData.isEmpty())
        return {};
    QString out(bData.size() * 3 - 1, QLatin1Char(' '));
    for (qsizetype i = 0; i < bData.size(); ++i) {
        const auto b = static_cast<quint8>(bData[i]);
        out[i * 3] = QLatin1Char(digits[b >> 4]);
        out[i * 3 + 1] = QLatin1Char(digits[b & 0x0F]);
    }
    return out;
}

void GetCRC(const QByteArray &Data, int Nums, quint8 &crcL, quint8 &crcH)
{
    quint32 crc = 0xFFFF;
    const int n = qBound(0, Nums, static_cast<int>(Data.size()));
    for (int i = 0; i < n; ++i) {
        crc ^= static_cast<quint8>(Data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    crcL = static_cast<quint8>(crc % 256);
    crcH = static_cast<quint8>(crc / 256);
}

bool CheckCRC(const QByteArray &Data, int Nums)
{
    if (Nums < 3 || Nums > Data.size())
        return false;
    quint8 lo = 0, hi = 0;
    GetCRC(Data, Nums - 2, lo, hi);
    return static_cast<quint8>(Data[Nums - 2]) == lo && static_cast<quint8>(Data[Nums - 1]) == hi;
}

QByteArray WithCRC(QByteArray request)
{
    quint8 lo = 0, hi = 0;
    GetCRC(request, static_cast<int>(request.size()), lo, hi);
    request.append(static_cast<char>(lo));
    request.append(static_cast<char>(hi));
    return request;
}
