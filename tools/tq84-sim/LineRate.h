#pragma once
// The rate the far end has put on the pseudo-terminal, in bits per second.
// Kept apart because the kernel's termios2 header clashes with <termios.h>.
// Returns 0 when it cannot be read.
unsigned LineRate(int fd);
// The stop bits the far end has set: 1 or 2 (0 when they cannot be read).
int LineStopBits(int fd);
