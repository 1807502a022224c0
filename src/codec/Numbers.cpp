#include "codec/Numbers.h"
#include <QStringList>

namespace {

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// A decimal text split into sign and digits, leading zeros of the integer
// part dropped. Only spaces are trimmed: the boxes hold typed text.
struct Decimal
{
    bool negative = false;
    QStringView integer;
    QStringView fraction;
    bool hasPoint = false;
};

std::optional<Decimal> splitDecimal(const QString &text)
{
    QStringView s(text);
    while (!s.isEmpty() && s.front() == QLatin1Char(' '))
        s = s.mid(1);
    while (!s.isEmpty() && s.back() == QLatin1Char(' '))
        s.chop(1);
    Decimal d;
    if (!s.isEmpty() && (s.front() == QLatin1Char('-') || s.front() == QLatin1Char('+'))) {
        d.negative = s.front() == QLatin1Char('-');
        s = s.mid(1);
    }
    const qsizetype point = s.indexOf(QLatin1Char('.'));
    d.hasPoint = point >= 0;
    d.integer = d.hasPoint ? s.left(point) : s;
    d.fraction = d.hasPoint ? s.mid(point + 1) : QStringView();
    if (d.integer.isEmpty() && d.fraction.isEmpty())
        return std::nullopt;
    for (QChar c : d.integer)
        if (!isAsciiDigit(c))
            return std::nullopt;
    for (QChar c : d.fraction)
        if (!isAsciiDigit(c))
            return std::nullopt;
    while (!d.integer.isEmpty() && d.integer.front() == QLatin1Char('0'))
        d.integer = d.integer.mid(1);
    return d;
}

// Value of at most 9 digits (callers bound the length first).
int digitsValue(QStringView digits)
{
    int v = 0;
    for (QChar c : digits)
        v = v * 10 + (c.unicode() - '0');
    return v;
}

} // namespace

QString JoinNumbers(const QList<int> &numbers)
{
    QStringList texts;
    for (int n : numbers)
        texts << QString::number(n);
    return texts.join(u',');
}

std::optional<int> ParseWholeNumber(const QString &text, int min, int max)
{
    const auto d = splitDecimal(text);
    if (!d || d->hasPoint || d->integer.size() > 9)
        return std::nullopt;
    const int magnitude = digitsValue(d->integer);
    const int v = d->negative ? -magnitude : magnitude;
    if (v < min || v > max)
        return std::nullopt;
    return v;
}

std::optional<int> ParseTenths(const QString &text)
{
    const auto d = splitDecimal(text);
    // 3276.7 is the largest magnitude that fits; five integer digits never do.
    if (!d || d->integer.size() > 4)
        return std::nullopt;
    int tenths = digitsValue(d->integer) * 10;
    if (!d->fraction.isEmpty())
        tenths += d->fraction.front().unicode() - '0';
    // Rounding of the digits after the tenths: above a half up, a half exactly to even.
    const QStringView rest = d->fraction.size() > 1 ? d->fraction.mid(1) : QStringView();
    if (!rest.isEmpty()) {
        const QChar first = rest.front();
        bool up = first > QLatin1Char('5');
        if (first == QLatin1Char('5')) {
            bool beyondHalf = false;
            for (QChar c : rest.mid(1))
                if (c != QLatin1Char('0')) {
                    beyondHalf = true;
                    break;
                }
            up = beyondHalf || (tenths % 2 == 1);
        }
        if (up)
            ++tenths;
    }
    const int v = d->negative ? -tenths : tenths;
    if (v < -32768 || v > 32767)
        return std::nullopt;
    return v;
}
