// The frames a line's owner takes from a client's stream, cut into reads of
// any size: every frame taken is the stream's next bytes, in bounds; a stream
// that stops framing is taken no further; and a request that goes to the line
// is one of the forwarded functions with data that fits it.
#include "FuzzInput.h"

#include "modbus/Mbap.h"
#include "modbus/Reply.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    // The first byte: how the stream is cut.
    const int chunk = 1 + in.byte() % 64;
    const QByteArray stream = in.rest();

    modbus::MbapReader reader;
    QByteArray taken;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        const bool wasBroken = reader.broken();
        reader.feed(stream.constData() + at, std::min<qsizetype>(chunk, stream.size() - at));
        while (std::optional<modbus::MbapRequest> r = reader.next()) {
            require(!wasBroken, "nothing is taken from a broken stream");
            require(!r->pdu.isEmpty() && r->pdu.size() <= 253, "a PDU of 1 ... 253 bytes");
            const QByteArray frame = modbus::TcpFrame(r->transaction, char(r->unit) + r->pdu);
            require(frame.size() <= modbus::MbapMaxFrame, "no frame over 260 bytes");
            require(stream.mid(taken.size(), frame.size()) == frame, "a frame is the stream's next bytes");
            taken += frame;
            const int refusal = modbus::RequestRefusal(r->pdu);
            require(refusal == 0 || refusal == 1 || refusal == 3, "refused as illegal function or data");
            if (refusal == 0) {
                const int fn = quint8(r->pdu[0]);
                require((fn >= 1 && fn <= 6) || fn == 0x0F || fn == 0x10 || fn == 0x16 || fn == 0x17,
                        "only the forwarded functions go to the line");
                require(r->pdu.size() >= 5, "a forwarded request has its address and count or value");
            }
        }
        if (reader.broken())
            require(!reader.midFrame(), "a broken stream holds nothing");
    }
    if (!reader.broken())
        require(taken.size() + (reader.midFrame() ? 1 : 0) <= stream.size(), "what is held is the rest");
    return 0;
}
