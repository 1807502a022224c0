#pragma once
// Fixtures every test may use, on either side.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// The request with a Modbus CRC appended, computed here rather than by the
// codec, so tests check the tool's frames against an independent sum.
QByteArray WithTestCrc(const QByteArray &request);

// Points QSettings' per-user store at a fresh temporary folder for the life of
// the object, so tests never touch the user's own settings.
class TempSettings
{
public:
    TempSettings();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};
