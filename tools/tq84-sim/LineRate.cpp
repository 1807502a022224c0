#include "LineRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

// On Linux the master side reports the slave's settings, and termios2 gives
// the rate as a number, custom rates (BOTHER) included.
unsigned LineRate(int fd)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    return t.c_ospeed;
}

int LineStopBits(int fd)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    return (t.c_cflag & CSTOPB) ? 2 : 1;
}
