// Request catalogue: any box contents for any button. A plan that goes ahead
// must carry a request text the codec accepts; one that does not must say why.
#include "codec/Module1.h"
#include "device/Catalogue.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Byte 0 picks the button (one past the end is an unknown name), bytes 1-4
    // the four combo positions as signed bytes, the rest is the box texts
    // separated by newlines: Slaveaddr, just1..just8, fhGPRSaddr.
    if (size < 5)
        return 0;
    const auto entries = Catalogue();
    const size_t pick = data[0] % (entries.size() + 1);
    const QString control = pick < entries.size() ? QString::fromLatin1(entries[pick].control)
                                                  : QStringLiteral("Command99");
    RequestInputs in;
    in.btIndex = static_cast<int8_t>(data[1]);
    in.stopIndex = static_cast<int8_t>(data[2]);
    in.parityIndex = static_cast<int8_t>(data[3]);
    in.sensorIndex = static_cast<int8_t>(data[4]);
    const QStringList texts = QString::fromUtf8(reinterpret_cast<const char *>(data + 5), static_cast<qsizetype>(size - 5))
                                  .split(QLatin1Char('\n'));
    auto text = [&](qsizetype i) { return i < texts.size() ? texts[i] : QString(); };
    in.slaveAddr = text(0);
    for (int ch = 0; ch < 8; ++ch)
        in.offsets[ch] = text(1 + ch);
    in.gprsAddr = text(9);

    const RequestPlan plan = BuildRequest(control, in);
    if (!plan.ok) {
        require(!plan.error.isEmpty(), "a refused click says why");
        require(plan.requestText.isEmpty(), "a refused click sends nothing");
        return 0;
    }
    if (plan.requestText.isEmpty()) {
        require(!plan.code.has_value(), "only the offsets reset sends nothing");
        return 0;
    }
    require(plan.code.has_value(), "a request sets the pending code");
    const auto bytes = GetByteArrForHexString(plan.requestText);
    require(bytes.has_value(), "the request text parses");
    const int function = static_cast<quint8>(bytes->at(1));
    require(function == 0x03 || function == 0x06 || function == 0x10, "function 03, 06 or 10");
    require(bytes->size() == (function == 0x10 ? 23 : 6), "six bytes, or 23 for the eight offsets");
    require(GetHEXString(*bytes).compare(plan.requestText, Qt::CaseInsensitive) == 0,
            "the request text is two-digit tokens and single spaces");
    return 0;
}
