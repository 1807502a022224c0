#include "trend/ModuleReader.h"

#include "module/Client.h"
#include "module/PollRow.h"

#include <QDateTime>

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
            r = m_master.open(m_line);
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
        if (!m_master.isOpen() && !m_master.open(m_line).ok())
            return nullptr;
        return &m_client;
    }
    int station() const override { return m_station; }

private:
    modbus::Line m_line;
    int m_station;
    modbus::Master m_master;
    tq84::Client m_client;
};

} // namespace

ReaderFactory ModuleReaderFactory(const modbus::Line &line, int station)
{
    return [line, station] { return std::make_unique<ModuleReader>(line, station); };
}

} // namespace trend
