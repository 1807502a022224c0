#include "support.h"

#include <QSettings>

QByteArray WithTestCrc(const QByteArray &request)
{
    quint16 c = 0xFFFF;
    for (char ch : request) {
        c ^= static_cast<quint8>(ch);
        for (int i = 0; i < 8; ++i)
            c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return request + QByteArray(1, char(c & 0xFF)) + QByteArray(1, char(c >> 8));
}

TempSettings::TempSettings()
{
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
}
