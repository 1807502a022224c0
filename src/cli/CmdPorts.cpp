// ports: the serial ports of this computer by COM number.

#include "cli/Cli.h"

#include "modbus/Ports.h"

#include <QJsonArray>

namespace cli {

namespace {

int runPorts(Invocation &inv)
{
    const QList<modbus::PortEntry> ports = modbus::ListPorts();
    if (inv.json) {
        QJsonArray list;
        for (const modbus::PortEntry &p : ports)
            list.append(QJsonObject{{QStringLiteral("com"), p.com},
                                    {QStringLiteral("device"), p.device},
                                    {QStringLiteral("state"), p.state},
                                    {QStringLiteral("shared_by"), p.sharedBy.isEmpty() ? QJsonValue() : p.sharedBy},
                                    {QStringLiteral("maker"), p.maker},
                                    {QStringLiteral("product"), p.product},
                                    {QStringLiteral("serial"), p.serial},
                                    {QStringLiteral("vid_pid"), p.vidPid},
                                    {QStringLiteral("by_id"), p.byId}});
        inv.printJson({{QStringLiteral("ports"), list}});
        return Done;
    }
    if (ports.isEmpty()) {
        inv.err << "tq84ctl: no serial ports found" << Qt::endl;
        return Done;
    }
    QList<QStringList> rows;
    for (const modbus::PortEntry &p : ports) {
        QStringList usb;
        for (const QString &s :
             {p.maker, p.product, p.serial.isEmpty() ? QString() : QStringLiteral("serial ") + p.serial,
              p.vidPid, p.byId})
            if (!s.isEmpty())
                usb << s;
        rows << QStringList{QStringLiteral("COM%1").arg(p.com), p.device,
                            p.sharedBy.isEmpty() ? p.state : QStringLiteral("shared by ") + p.sharedBy,
                            usb.join(QStringLiteral(", "))};
    }
    PrintColumns(inv.out, rows);
    return Done;
}

} // namespace

extern const Command portsCommand = {
    "ports",
    "",
    "List the serial ports by COM number, with their state and USB details",
    "Lists every COM number whose device exists: those that open (ok), those that a program holds and "
    "shares (shared, and by whom: tq84ctl goes through it), and those that are busy or not "
    "permitted, with the reason. For USB adapters: maker, product, serial number, VID:PID and the "
    "/dev/serial/by-id name. Opens no line and sends nothing.\n\n"
    "JSON: {\"ports\": [{\"com\", \"device\", \"state\", \"shared_by\" (null unless shared), \"maker\", \"product\", \"serial\", \"vid_pid\", "
    "\"by_id\"}]}",
    {},
    runPorts,
    0,
    0};

} // namespace cli
