#pragma once
// The control channel: one command a line on stdin, one answer line on stdout.

#include "Line.h"

#include <string>
#include <vector>

namespace sim {

// The words of a line, split at white space.
std::vector<std::string> words(const std::string &s);

class ControlChannel
{
public:
    explicit ControlChannel(Line &line) : m_line(line) {}

    // -1 once stdin has ended: the module keeps running without it.
    int fd() const { return m_open ? 0 : -1; }
    // Reads what stdin has and answers each whole line; false after "quit" or
    // "hangup", when the program ends.
    bool read();

private:
    Line &m_line;
    bool m_open = true;
    std::string m_pending;
};

} // namespace sim
