#include "serial/Global.h"

namespace Global {

std::array<QString, BaudCount> BaudNames;
std::array<short, BaudCount> BaudCodes{};
bool TablesReady = false;

void InitLineTables()
{
    if (TablesReady)
        return;
    static const char *const names[BaudCount] = {"50",   "75",   "110",   "134",   "150",   "300",   "600",
                                                  "1200", "1800", "2400",  "4800",  "7200",  "9600",  "19200",
                                                  "38400", "57600", "115200", "230400", "460800", "921600"};
    for (int i = 0; i < BaudCount; ++i) {
        BaudNames[i] = QString::fromLatin1(names[i]);
        BaudCodes[i] = static_cast<short>(i);
    }
    TablesReady = true;
}

int BaudToCode(int Baudrate)
{
    InitLineTables();
    for (int i = 0; i < BaudCount; ++i)
        if (BaudNames[i].toInt() == Baudrate)
            return BaudCodes[i];
    return -1;
}

} // namespace Global
