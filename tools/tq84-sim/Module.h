#pragma once
// One simulated module: its registers, the requests it takes, the reply
// libmodbus builds for it, and its faults applied to that reply.

#include "Basics.h"
#include "Faults.h"
#include "Registers.h"

#include <modbus/modbus.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace sim {

// One module as the options describe it.
struct ModuleConfig {
    long address = 1, baudIndex = 5, stopIndex = 0, parityIndex = 0, sensor = 0;
    long id = -1; // drawn at start
    long temp[Channels] = {235, 241, 228, 250, 262, 219, 244, 231};
    long offset[Channels] = {};
    bool fault[Channels] = {};
    bool drift = true;
    long noise = 0;    // tenths: each reading is off by up to this, either way
    long settleMs = 0; // a new offset shows in the reading over this long
    long stuck = -1;   // a register whose writes are answered but not kept
    bool echoStation = false; // replies carry the request's station byte
    Faults faults;
};

class Module
{
public:
    std::string who; // log prefix, empty when alone on the line
    Faults faults;
    bool drift = true;

    // Settings the module answers with; the registers hold what was written,
    // which takes effect at the next restart.
    int activeAddress = 1;
    int activeBaudIndex = 5;
    int activeStopIndex = 0;
    int activeParityIndex = 0;

    long tempBase[Channels] = {};
    bool fault[Channels] = {};
    long replies = 0;
    long writesAnswered = 0;
    long noise = 0, settleMs = 0, stuck = -1;
    bool echoStation = false;
    // Unplugged: it hears nothing and says nothing (the control's "connect").
    bool connected = true;

    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        if (map)
            modbus_mapping_free(map);
        if (lib >= 0)
            close(lib);
    }

    uint16_t &reg(int r) { return map->tab_registers[r]; }
    uint16_t reg(int r) const { return map->tab_registers[r]; }
    unsigned rate() const { return BaudOfIndex[activeBaudIndex]; }
    // The stop bits a line must be set to for this module: a serial port has
    // no 1.5 and runs it as 2.
    int lineStopBits() const { return activeStopIndex == 0 ? 1 : 2; }
    // Whether a line at this rate and stop bits reaches the module; at
    // another it hears only noise.
    bool hears(unsigned lineRate, int stopBits) const
    {
        return connected && rate() == lineRate && lineStopBits() == stopBits;
    }
    // Half bits of a character: start, 8 data bits, parity, 1/1.5/2 stop bits.
    // The module's own framing, since a pseudo-terminal drops the parity the
    // far end sets.
    unsigned charHalfBits() const { return 2 * (9 + (activeParityIndex ? 1 : 0)) + 2 + activeStopIndex; }

    bool init(const ModuleConfig &c)
    {
        map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, MapSize, 0, 0);
        if (!map)
            return false;
        for (int i = 0; i < ProbeCount; ++i)
            reg(RegProbe + i) = ProbeBlock[i];
        reg(RegAddress) = activeAddress = static_cast<int>(c.address);
        reg(RegBaud) = activeBaudIndex = static_cast<int>(c.baudIndex);
        const long id = c.id >= 0 ? c.id : static_cast<long>(std::random_device{}() & 0xFFFF);
        reg(RegId) = static_cast<uint16_t>(id);
        reg(RegStop) = static_cast<uint16_t>(activeStopIndex = static_cast<int>(c.stopIndex));
        reg(RegParity) = static_cast<uint16_t>(activeParityIndex = static_cast<int>(c.parityIndex));
        reg(RegSensor) = static_cast<uint16_t>(c.sensor);
        for (int ch = 0; ch < Channels; ++ch) {
            reg(RegOffset + ch) = static_cast<uint16_t>(static_cast<int16_t>(c.offset[ch]));
            tempBase[ch] = c.temp[ch];
            fault[ch] = c.fault[ch];
        }
        drift = c.drift;
        noise = c.noise;
        settleMs = c.settleMs;
        stuck = c.stuck;
        echoStation = c.echoStation;
        faults = c.faults;

        // libmodbus never touches a device here: it gets one end of a socket
        // pair as its "line", we read its replies from the other end.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        lib = sv[0];
        fcntl(lib, F_SETFL, O_NONBLOCK);
        ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        if (!ctx || modbus_set_socket(ctx, sv[1]) != 0)
            return false;
        return true;
    }

    uint16_t temperature(int ch)
    {
        if (fault[ch])
            return FaultMarker;
        long v = tempBase[ch] + std::lround(shownOffset(ch));
        if (noise > 0)
            v += std::uniform_int_distribution<long>(-noise, noise)(rng);
        if (drift) {
            // About +-0.3 degrees over a minute, each channel in its own phase.
            double t = (nowNs() - start) / 60e9;
            v += std::lround(3 * std::sin(2 * M_PI * t + ch));
        }
        if (v < -32768)
            v = -32768;
        if (v > 32767)
            v = 32767;
        return static_cast<uint16_t>(static_cast<int16_t>(v));
    }

    // The offset as the reading shows it: a new one takes settleMs to come
    // through, in a straight line from the one before.
    double shownOffset(int ch) const
    {
        const double now = static_cast<int16_t>(reg(RegOffset + ch));
        const long long since = nowNs() - settle[ch].at;
        if (settleMs <= 0 || settle[ch].at == 0 || since >= settleMs * Ms)
            return now;
        return settle[ch].from + (now - settle[ch].from) * static_cast<double>(since) / (settleMs * Ms);
    }

    // Offsets were written: each that changed starts to settle from where it showed.
    void offsetsWritten(const double (&shown)[Channels], const uint16_t (&before)[Channels])
    {
        for (int ch = 0; ch < Channels; ++ch)
            if (reg(RegOffset + ch) != before[ch])
                settle[ch] = {shown[ch], nowNs()};
    }

    void refreshTemperatures()
    {
        for (int ch = 0; ch < Channels; ++ch)
            reg(RegTemp + ch) = temperature(ch);
    }

    void restart()
    {
        activeAddress = reg(RegAddress);
        activeBaudIndex = reg(RegBaud);
        activeStopIndex = reg(RegStop);
        activeParityIndex = reg(RegParity);
        log(who, "restart: address ",
            std::to_string(activeAddress) + ", " + std::to_string(BaudOfIndex[activeBaudIndex]) + " baud");
    }

    // Checks a request against the map; 0 when libmodbus may answer it,
    // else the exception code.
    int check(const Bytes &f)
    {
        const int fc = f[1];
        if (fc != 0x03 && fc != 0x06 && fc != 0x10)
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
        if (f.size() < 8)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        const int first = f[2] << 8 | f[3];
        const int count = fc == 0x06 ? 1 : f[4] << 8 | f[5];
        if (fc == 0x03 && (count < 1 || count > 125 || f.size() != 8))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        if (fc == 0x06 && f.size() != 8)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        if (fc == 0x10 &&
            (f.size() < 9 || count < 1 || count > 123 || f[6] != count * 2 || f.size() != 9u + f[6]))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        const int need = fc == 0x03 ? Read : Write;
        for (int i = 0; i < count; ++i) {
            const Range *r = rangeOf(first + i);
            if (!r || !(r->access & need))
                return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            if (fc == 0x03)
                continue;
            const int at = fc == 0x06 ? 4 : 7 + 2 * i;
            const int v = f[at] << 8 | f[at + 1];
            if (r->maxValue >= 0 && v > r->maxValue)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            if (first + i == RegAddress && v == 0)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        }
        return 0;
    }

    // The pieces this module sends for a frame with a good CRC (its faults
    // applied); none when it keeps quiet.
    std::vector<Piece> answer(Bytes f)
    {
        // libmodbus keeps quiet on broadcasts and only serves its own slave id,
        // but this module answers station 0 too, with its own address: so the
        // address byte is ours before libmodbus sees the request.
        if (f[0] != 0 && f[0] != activeAddress) {
            log(who, "ignored: for station ", std::to_string(f[0]));
            return {};
        }
        const uint8_t asked = f[0];
        f[0] = static_cast<uint8_t>(activeAddress);
        modbus_set_slave(ctx, activeAddress);
        refreshTemperatures();

        const int exc = check(f);
        bool doRestart = false;
        if (exc) {
            modbus_reply_exception(ctx, f.data(), exc);
        } else {
            doRestart =
                f[1] == 0x06 && (f[2] << 8 | f[3]) == RegRestart && (f[4] << 8 | f[5]) == RestartMagic;
            double shown[Channels];
            uint16_t before[Channels];
            for (int ch = 0; ch < Channels; ++ch) {
                shown[ch] = shownOffset(ch);
                before[ch] = reg(RegOffset + ch);
            }
            const uint16_t kept = stuck >= 0 ? reg(static_cast<int>(stuck)) : 0;
            modbus_reply(ctx, f.data(), static_cast<int>(f.size()), map);
            if (stuck >= 0)
                reg(static_cast<int>(stuck)) = kept;
            offsetsWritten(shown, before);
        }
        Bytes reply;
        uint8_t buf[512];
        for (ssize_t n; (n = read(lib, buf, sizeof buf)) > 0;)
            reply.insert(reply.end(), buf, buf + n);
        if (echoStation && reply.size() > 2) {
            reply[0] = asked;
            const uint16_t crc = crc16(reply.data(), reply.size() - 2);
            reply[reply.size() - 2] = uint8_t(crc & 0xFF);
            reply[reply.size() - 1] = uint8_t(crc >> 8);
        }
        // Written back into the map by libmodbus: keep the fixed ones fixed.
        refreshTemperatures();
        std::vector<Piece> pieces = shape(std::move(reply));
        // The reply goes out before the module restarts, at the old settings.
        if (doRestart)
            restart();
        return pieces;
    }

    std::vector<Piece> shape(Bytes reply)
    {
        if (faults.noAnswer) {
            log(who, "no answer (fault)");
            return {};
        }
        // This reply still goes out; nothing after it does.
        const bool isWrite = reply.size() > 1 && (reply[1] == 0x06 || reply[1] == 0x10);
        if (faults.silentAfterWrites > 0 && isWrite && ++writesAnswered == faults.silentAfterWrites) {
            log(who, "silent from now on (fault)");
            faults.noAnswer = true;
        }
        ++replies;
        return faults.shape(std::move(reply), rng);
    }

    bool hangupDue() const { return faults.hangupAfter > 0 && replies >= faults.hangupAfter; }

    std::string status() const
    {
        return "address " + std::to_string(activeAddress) + " baud-index " + std::to_string(activeBaudIndex) +
               " baud " + std::to_string(BaudOfIndex[activeBaudIndex]);
    }

    std::string command(const std::vector<std::string> &w, const std::string &line);

private:
    modbus_mapping_t *map = nullptr;
    modbus_t *ctx = nullptr;
    int lib = -1; // our end of the socket pair libmodbus writes into
    std::mt19937 rng{std::random_device{}()};
    long long start = nowNs();
    struct Settling {
        double from = 0;   // the offset shown when the new one came
        long long at = 0;  // when; 0: never
    } settle[Channels];
};

} // namespace sim
