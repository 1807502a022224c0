#include "trend/ModuleReader.h"

#include "module/Client.h"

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
        tq84::LogRow row;
        row.time = QDateTime::currentDateTime();
        row.station = m_station;
        modbus::Result r;
        if (!m_master.isOpen())
            r = m_master.open(m_line);
        tq84::Temperatures t;
        if (r.ok())
            r = m_client.readTemperatures(m_station, t);
        row.status = modbus::StatusWord(r.status);
        // As tq84ctl log writes it: station 0 asks the one module on the line,
        // and the row names the one that answered.
        if (r.station > 0)
            row.station = r.station;
        text = r.text;
        if (r.ok()) {
            row.tenths = t.tenths;
            row.fault = t.fault;
            row.latencyMs = m_master.lastLatencyMs();
        } else if (r.status == modbus::Status::PortError) {
            m_master.close();
        }
        return row;
    }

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
