/*
 * Turns typed values into Modbus register writes and register replies back into typed values, and
 * checks what a module holds after a write. A Write from one of the static makers goes out through
 * Client::apply, which sends it, reads the same registers back and compares. Addresses and counts
 * come from the register map, and all traffic goes through the one master the Client refers to.
 * RestartAndReach ties the parts together: restart, move the master to the new rate and format,
 * then poll readInfo until the module answers. Callers must check the Result before they use an
 * output argument.
 */
#include "module/Client.h"

#include "module/WriteJournal.h"

#include <QElapsedTimer>

namespace tq84 {

using modbus::Result;
using modbus::Status;

// Channels count from 1, so CH1 lands on the first offset register. Negative tenths go out as
// two's complement: -5, shown as "-0.5", becomes 0xFFFB.
Write Write::offset(int channel, int tenths)
{
    return {QStringLiteral("offset CH%1 = %2").arg(channel).arg(TenthsTextFixed(tenths)),
            Register(Field::Offsets).reg + channel - 1,
            {quint16(qint16(tenths))}};
}

Write Write::offsets(const std::array<int, Channels> &tenths)
{
    Write w{QStringLiteral("offsets ="), Register(Field::Offsets).reg, {}};
    for (int t : tenths) {
        w.values << quint16(qint16(t));
        w.what += QLatin1Char(' ') + TenthsTextFixed(t);
    }
    return w;
}

Write Write::setting(const SettingValue &v)
{
    const RegisterInfo &r = Register(v.field);
    return {
        QStringLiteral("%1 = %2").arg(QLatin1String(r.key), SettingText(v.field, v.value)), r.reg, {v.value}};
}

Write Write::restart()
{
    // The false turns off the read-back, so apply() returns straight after the send instead of
    // reading from a module that is restarting.
    return {QStringLiteral("restart"), Register(Field::Restart).reg, {RestartMagic}, false};
}

QByteArray Write::request(int station) const
{
    // The choice by count is the same as in Client::apply, so the request shown is of the same
    // kind as the one sent; change the two together.
    return values.size() == 1 ? modbus::WriteRegisterRequest(station, reg, values[0])
                              : modbus::WriteRegistersRequest(station, reg, values);
}

QString RegisterValueText(int reg, quint16 value)
{
    const RegisterInfo *r = RegisterAt(reg);
    // A register that is not in the map has no known meaning, so its plain number is shown.
    if (!r)
        return QString::number(value);
    return r->field == Field::Offsets ? TenthsTextFixed(Signed(value)) : SettingText(r->field, value);
}

QList<Write> RestoreWrites(const Settings &s, bool withStation)
{
    QList<Write> writes{Write::offsets(s.offsets)};
    // The map entry of each setting points at the Info member that holds it, so a setting added to
    // SettingOrder() is restored without a change here.
    for (Field f : SettingOrder())
        if (f != Field::Station || withStation)
            writes << Write::setting({f, quint16(s.info.*Register(f).block.member)});
    return writes;
}

Result Client::read(int station, Field field, QList<quint16> &out)
{
    const RegisterInfo &r = Register(field);
    return m_master.readRegisters(station, r.reg, r.count, out);
}

Result Client::readTemperatures(int station, Temperatures &out)
{
    QList<quint16> raw;
    Result r = read(station, Field::Temperatures, raw);
    if (!r.ok())
        return r;
    for (int i = 0; i < Channels; ++i) {
        // An empty optional marks a faulty channel, and fault is derived from it, so the two
        // arrays cannot disagree after a good read.
        out.tenths[i] = TemperatureTenths(raw[i]);
        out.fault[i] = !out.tenths[i];
    }
    return r;
}

Result Client::readOffsets(int station, std::array<int, Channels> &tenths)
{
    QList<quint16> raw;
    Result r = read(station, Field::Offsets, raw);
    if (r.ok())
        for (int i = 0; i < Channels; ++i)
            tenths[i] = Signed(raw[i]);
    return r;
}

Result Client::readInfo(int station, Info &out)
{
    // One read for each run of neighbouring registers: the map has holes.
    const QList<const RegisterInfo *> block = BlockRegisters();
    Result r;
    // first and last bound one run, last being one past its end. With one-word registers at 10, 11
    // and 14, the first pass reads 2 words from 10 and the second reads 1 word from 14. This needs
    // the list in rising address order.
    for (qsizetype first = 0, last = 0; first < block.size(); first = last) {
        for (last = first + 1;
             last < block.size() && block[last]->reg == block[last - 1]->reg + block[last - 1]->count; ++last) {
        }
        QList<quint16> raw;
        r = m_master.readRegisters(station, block[first]->reg, block[last - 1]->reg + block[last - 1]->count - block[first]->reg,
                                     raw);
        // Runs read before the failure have already been stored, so out may be partly new here.
        if (!r.ok())
            return r;
        // raw is indexed by distance in registers, not by place in the list, because an entry may
        // cover more than one register.
        for (qsizetype i = first; i < last; ++i)
            out.*block[i]->block.member = raw[block[i]->reg - block[first]->reg];
    }
    return r;
}

Result Client::readSettings(int station, Settings &out)
{
    Result r = readInfo(station, out.info);
    if (r.ok())
        r = readOffsets(station, out.offsets);
    return r;
}

Result Client::readProbe(int station, std::array<quint16, 5> &out)
{
    QList<quint16> raw;
    Result r = read(station, Field::Probe, raw);
    // The length copied is that of raw, so the map's count for the probe must not exceed the five
    // values of out.
    if (r.ok())
        std::copy(raw.begin(), raw.end(), out.begin());
    return r;
}

Result Client::apply(int station, const Write &w, bool *answered, QList<quint16> *holds)
{
    const Result sent = w.values.size() == 1 ? m_master.writeRegister(station, w.reg, w.values[0])
                                             : m_master.writeRegisters(station, w.reg, w.values);
    // An echo that differs is answered by what the module then holds.
    const bool echoDiffers = sent.status == Status::Mismatch;
    if (answered)
        *answered = sent.ok() || echoDiffers;
    // Only a good echo or a differing one goes on to the read-back; other failures are returned as
    // they are, with holds untouched.
    if ((!sent.ok() && !echoDiffers) || !w.readBack)
        return sent;
    QList<quint16> back;
    Result r = m_master.readRegisters(station, w.reg, int(w.values.size()), back);
    // Without a read-back a differing echo is still the finding to report; after a good echo it is
    // the read's own failure.
    if (!r.ok())
        return echoDiffers ? sent : r;
    if (holds)
        *holds = back;
    const Field field = RegisterAt(w.reg)->field;
    const auto text = [&](quint16 v) { return RegisterValueText(w.reg, v); };
    QStringList differ;
    // The channel is worked out from the address. For a write of CH2 alone, w.reg is one past the
    // first offset register, so i = 0 gives 1 + 0 + 1 = 2.
    for (int i = 0; i < back.size(); ++i)
        if (back[i] != w.values[i])
            differ << QStringLiteral("%1: wrote %2, the module holds %3")
                          .arg(field == Field::Offsets ? QStringLiteral("CH%1").arg(w.reg - Register(field).reg + i + 1)
                                                       : QLatin1String(Register(field).key),
                               text(w.values[i]), text(back[i]));
    if (!differ.isEmpty()) {
        r.status = Status::Mismatch;
        r.text = differ.join(QStringLiteral("; "));
    } else if (echoDiffers) {
        // The values agree but the reply did not, so the result stays a mismatch and carries the
        // text of the echo's failure.
        r.status = Status::Mismatch;
        r.text = QStringLiteral("%1, though the module holds what was written").arg(sent.text);
    }
    return r;
}

Result Client::restart(int station)
{
    return apply(station, Write::restart());
}

} // namespace tq84

namespace tq84 {

modbus::Line LineFor(const Info &info, const modbus::Line &base)
{
    modbus::Line line = base;
    // An index outside the settable rates keeps the rate of base, and the rate table is not
    // indexed with it.
    if (SettableBaudIndex(info.baudIndex))
        line.baud = BaudRates()[info.baudIndex];
    line.stopBits = LineStopBits(info.stopIndex);
    line.parity = LineParity(info.parityIndex);
    return line;
}

QStringList InfoDifferences(const Info &want, const Info &got)
{
    QStringList diff;
    for (const RegisterInfo *r : BlockRegisters())
        if (r->isSetting() && want.*r->block.member != got.*r->block.member)
            diff << QStringLiteral("%1 is %2, not %3")
                        .arg(QLatin1String(r->key), SettingText(r->field, got.*r->block.member),
                             SettingText(r->field, want.*r->block.member));
    return diff;
}

Result RestartAndReach(Client &client, int station, const Info &pending, int waitMs, Info &now, Result *sent,
                       WriteJournal *journal)
{
    modbus::Master &master = client.master();
    const modbus::Line newLine = LineFor(pending, master.line());
    // After a broadcast, station 0 still reaches the one module on the line,
    // whatever station it took.
    const int answerAt = station == 0 ? 0 : pending.station;
    Result r;
    if (journal) {
        const WriteEntry &e = journal->apply(Write::restart());
        // This case must return before the tolerance for NoAnswer below; otherwise the line would
        // be reopened and polled for a module that was never told to restart.
        if (e.outcome == WriteOutcome::NotSent) {
            r = Result::fail(Status::NoAnswer, QStringLiteral("restart: not sent"));
            if (sent)
                *sent = r;
            return r;
        }
        r = e.result;
    } else {
        r = client.restart(station);
    }
    // Stored now because r is reused for reopening the line and for the polling.
    if (sent)
        *sent = r;
    // A module may restart before its reply is out: the answer afterwards decides.
    if (!r.ok() && r.status != Status::NoAnswer) {
        r.text = QStringLiteral("restart: ") + r.text;
        return r;
    }
    const modbus::Line &old = master.line();
    if (!master.isTcp() &&
        (newLine.baud != old.baud || newLine.parity != old.parity || newLine.stopBits != old.stopBits))
        if (r = master.open(newLine); !r.ok()) {
            r.text = QStringLiteral("reopening the line: ") + r.text;
            return r;
        }
    QElapsedTimer clock;
    clock.start();
    // The module is read at least once, even with waitMs at 0, and the last read may end after the
    // limit. An exception is already a reply and a port error is no silence of the module, so
    // neither is tried again.
    do
        r = client.readInfo(answerAt, now);
    while (!r.ok() && r.status != Status::Exception && r.status != Status::PortError && clock.elapsed() < waitMs);
    if (!r.ok())
        r.text = QStringLiteral("restarted, but at station %1, %2 baud %3: %4")
                     .arg(answerAt)
                     .arg(newLine.baud)
                     .arg(CharFormatName({newLine.parity, newLine.stopBits}), r.text);
    return r;
}

} // namespace tq84
