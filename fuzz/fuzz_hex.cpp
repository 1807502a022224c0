// Hex text parser: arbitrary text must never crash it, and whatever it accepts
// must survive a trip through GetHEXString unchanged.
#include "codec/Module1.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace {
void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

void checkPrinted(const QByteArray &bytes, const QString &text)
{
    require(text.size() == bytes.size() * 3 - 1, "printed length is three per byte less one");
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i % 3 == 2)
            require(c == QLatin1Char(' '), "single spaces between tokens");
        else
            require((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F')),
                    "upper-case hex digits");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray raw(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    // The input as text.
    const QString text = QString::fromUtf8(raw);
    if (const auto parsed = GetByteArrForHexString(text)) {
        require(!parsed->isEmpty(), "an accepted text has at least one token");
        const QString printed = GetHEXString(*parsed);
        checkPrinted(*parsed, printed);
        const auto again = GetByteArrForHexString(printed);
        require(again.has_value(), "printed text parses");
        require(*again == *parsed, "printed text parses to the same bytes");
        // The printed form is canonical: printing it again changes nothing.
        require(GetHEXString(*again) == printed, "printing is stable");
    }

    // The input as bytes: any frame printed for the monitor reads back.
    if (!raw.isEmpty()) {
        const QString printed = GetHEXString(raw);
        checkPrinted(raw, printed);
        const auto back = GetByteArrForHexString(printed);
        require(back && *back == raw, "bytes printed and parsed come back");
    } else {
        require(GetHEXString(raw).isEmpty(), "no bytes print as empty text");
    }
    return 0;
}
