#pragma once
// The lock file the window's serial layer (Qt Serial Port) takes for a port:
// LCK..<name> in the lock folder, holding the holder's process id. tq84ctl
// honours it and takes it while it holds a port, so that the two programs keep
// out of each other's way as root too, where the kernel's exclusive flag does
// not.

#include <QByteArray>
#include <QString>

namespace modbus
{

// The lock file of a device as Qt Serial Port names it: the path without
// /dev/, every '/' as '_', after "LCK.." in the first usable lock folder.
// /dev/ttyS0 -> /var/lock/LCK..ttyS0, /tmp/ports/COM1 ->
// /var/lock/LCK.._tmp_ports_COM1. Empty where there is no lock folder.
QString PortLockPath(const QString &device);
// The device's part of that name: ttyS0, _tmp_ports_COM1.
QString LockName(const QString &device);

// The process holding the lock of device, 0 when none does (no file, or a
// stale one: its process is gone, or alive without the device open).
qint64 PortLockHolder(const QString &device);

// Removes the lock files this process holds, from a signal handler (it is
// async-signal-safe): a program a signal ends runs no destructor, and the
// file it leaves names a process id that may come back as another's.
void RemoveHeldPortLocks();
// Another file of this process's that RemoveHeldPortLocks removes (a line's
// share socket); the slot to give back with KeepOnSignal, -1 when the table
// is full.
int RemoveOnSignal(const QByteArray &path);
void KeepOnSignal(int slot);

class PortLock
{
public:
    PortLock() = default;
    ~PortLock();
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    // Takes the lock of device; 0 when taken (or when no lock file can be
    // made here: the port is then guarded by the exclusive flag alone), else
    // the process id of its holder (-1 when the file does not name one).
    qint64 take(const QString &device);
    void release();
    // The path of the lock held or refused.
    const QString &path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
    int m_slot = -1; // in the table RemoveHeldPortLocks reads
};

} // namespace modbus
