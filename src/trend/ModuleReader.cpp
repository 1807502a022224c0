#include "trend/ModuleReader.h"

#include "modbus/LineShare.h"
#include "module/Client.h"
#include "module/PollRow.h"

#include <QDateTime>

#include <cstdio>
#include <memory>

namespace trend
{

namespace
{

class ModuleReader : public TrendReader
{
public:
    ModuleReader(const modbus::Line &line, int station) : m_line(line), m_station(station), m_client(m_master)
    {
    }

    tq84::LogRow poll(QString &text) override
    {
        const QDateTime time = QDateTime::currentDateTime();
        modbus::Result r;
        if (!m_master.isOpen())
            r = open();
        tq84::Temperatures t;
        if (r.ok())
            r = m_client.readTemperatures(m_station, t);
        text = r.text;
        if (r.status == modbus::Status::PortError)
            m_master.close();
        // As tq84ctl log writes it: station 0 asks the one module on the line,
        // and the row names the one that answered.
        return tq84::PollRow(time, m_station, r, t, m_master.lastLatencyMs());
    }

    tq84::Client *client() override
    {
        if (!m_master.isOpen() && !open().ok())
            return nullptr;
        return &m_client;
    }
    int station() const override { return m_station; }

private:
    // Opens the line; while the window holds it, it shares it, so that
    // tq84ctl and the collector go through it.
    modbus::Result open()
    {
        const modbus::Result r = m_master.open(m_line);
        if (r.ok() && !m_master.owner() && !m_share) {
            modbus::ShareOptions options;
            options.program = QStringLiteral("tq84-trend");
            m_share = std::make_unique<modbus::LineShare>(m_master, options);
            if (const QString why = m_share->start(); !why.isEmpty()) {
                std::fprintf(stderr, "tq84-trend: the line is not shared: %s\n", qPrintable(why));
                m_share.reset();
            }
        }
        return r;
    }

    modbus::Line m_line;
    int m_station;
    modbus::Master m_master;
    tq84::Client m_client;
    std::unique_ptr<modbus::LineShare> m_share; // goes before the master it takes turns on
};

} // namespace

ReaderFactory ModuleReaderFactory(const modbus::Line &line, int station)
{
    return [line, station] { return std::make_unique<ModuleReader>(line, station); };
}

} // namespace trend
