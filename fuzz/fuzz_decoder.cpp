// Response decoder: any reply under any request code. It must not crash, may
// only name the window's own fields, and may only take selection positions
// from the reply's bytes.
#include "device/Decoder.h"

#include <QSet>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// The codes whose reply carries values; every other code only echoes.
bool readsSomething(int code)
{
    return (code >= 2 && code <= 6) || (code >= 9 && code <= 15) || code == 20 || (code >= 31 && code <= 39)
        || code == 50 || code == 51;
}

const QSet<QString> &textFields()
{
    static const QSet<QString> s = [] {
        QSet<QString> f{QStringLiteral("fhGPRSaddr"), QStringLiteral("random_ID")};
        for (int ch = 1; ch <= 8; ++ch) {
            f.insert(QStringLiteral("CH%1").arg(ch));
            f.insert(QStringLiteral("just%1").arg(ch));
        }
        return f;
    }();
    return s;
}

const QSet<QString> &comboFields()
{
    static const QSet<QString> s{QStringLiteral("bt"), QStringLiteral("usart_stop"), QStringLiteral("usart_PS"),
                                 QStringLiteral("Array_type_CH1")};
    return s;
}

// A box text is "错误" or a plain decimal with at most one digit after the point.
bool isValueText(const QString &t, bool allowFault)
{
    if (allowFault && t == QStringLiteral("错误"))
        return true;
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || v < -3276.8 || v > 65535)
        return false;
    const qsizetype point = t.indexOf(QLatin1Char('.'));
    return point < 0 || point == t.size() - 2;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte picks the code: 0..253 give -2..251, 254 and 255 the extremes,
    // so -1, 0, every used code and the unused ones between are all reached.
    int code = 0;
    if (data[0] == 254)
        code = INT_MIN;
    else if (data[0] == 255)
        code = INT_MAX;
    else
        code = static_cast<int>(data[0]) - 2;
    const QByteArray reply(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));

    const QList<FieldUpdate> updates = DecodeResponse(code, reply);
    if (!readsSomething(code))
        require(updates.isEmpty(), "a code that reads nothing changes nothing");
    require(updates.size() <= 8, "at most eight fields per reply");

    auto at = [&](qsizetype i) { return i < reply.size() ? static_cast<int>(static_cast<quint8>(reply[i])) : -1; };
    for (const FieldUpdate &u : updates) {
        if (u.kind == FieldUpdate::Text) {
            require(textFields().contains(u.field), "text goes only to a known text box");
            require(isValueText(u.text, u.field.startsWith(QLatin1String("CH"))), "box text is a value");
        } else {
            require(u.kind == FieldUpdate::Selection, "an update is text or selection");
            require(comboFields().contains(u.field), "selection goes only to a known combo box");
            require(reply.size() >= 5, "a selection comes from a reply holding its register");
            require(u.index == at(4) || u.index == at(3) * 256 + at(4), "selection position from the reply bytes");
        }
    }
    return 0;
}
