#include "Control.h"

#include <cctype>
#include <cstdio>
#include <unistd.h>

namespace sim {

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
            ++j;
        if (j > i)
            w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

std::string Module::command(const std::vector<std::string> &w, const std::string &line)
{
    const std::string &c = w[0];
    long a = 0, b = 0;
    int ch = 0;
    if (c == "get" && w.size() == 2 && parseInt(w[1], a)) {
        if (a < 0 || a >= MapSize || !rangeOf(static_cast<int>(a)))
            return "error unmapped register";
        refreshTemperatures();
        return std::to_string(reg(static_cast<int>(a)));
    }
    if (c == "set" && w.size() == 3 && parseInt(w[1], a) && parseInt(w[2], b)) {
        if (a < 0 || a >= MapSize || !rangeOf(static_cast<int>(a)))
            return "error unmapped register";
        if (b < -32768 || b > 65535)
            return "error value out of range";
        if (a >= RegTemp && a < RegTemp + Channels)
            tempBase[a - RegTemp] = static_cast<int16_t>(b);
        else if ((a == RegAddress && (b < 1 || b > 247)) || (a == RegBaud && (b < 0 || b >= BaudIndexCount)))
            return "error value out of range";
        else
            reg(static_cast<int>(a)) = static_cast<uint16_t>(b);
        return "ok";
    }
    if ((c == "fault" || c == "clear") && w.size() == 2 && parseChannel(w[1], ch)) {
        fault[ch] = c == "fault";
        return "ok";
    }
    if (c == "restart" && w.size() == 1) {
        restart();
        return "ok";
    }
    if (c == "mode" && w.size() >= 2)
        return faults.setMode(w) ? "ok" : "error unknown mode";
    return "error unknown command: " + line;
}

std::string Line::command(const std::string &line)
{
    auto w = words(line);
    if (w.empty())
        return "error empty command";
    Module *m = modules.front().get();
    if (w[0] == "module") {
        long n = 0;
        if (w.size() < 3 || !parseInt(w[1], n) || n < 1 || n > static_cast<long>(modules.size()))
            return "error module takes N (1.." + std::to_string(modules.size()) + ") and a command";
        m = modules[n - 1].get();
        w.erase(w.begin(), w.begin() + 2);
    }
    if (w[0] == "status" && w.size() == 1)
        return status(*m);
    if (w[0] == "connect" && w.size() == 2) {
        long n = 0;
        const bool all = w[1] == "all";
        if (!all && (!parseInt(w[1], n) || n < 1 || n > static_cast<long>(modules.size())))
            return "error connect takes N (1.." + std::to_string(modules.size()) + ") or all";
        for (size_t i = 0; i < modules.size(); ++i)
            modules[i]->connected = all || static_cast<long>(i) == n - 1;
        return "ok";
    }
    if (w[0] == "timing" && w.size() == 1)
        return "request-end-ns " + std::to_string(requestEnd) + " last-tx-ns " + std::to_string(lastTx);
    if (w[0] == "help")
        return "commands: [module N] get REG | set REG VALUE | fault CH | clear CH | restart | status | "
               "mode normal|no-answer|bad-crc|garbage|delay MS|split MS|flood N ; connect N|all | timing | "
               "hangup | quit";
    return m->command(w, line);
}

bool ControlChannel::read()
{
    char buf[1024];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
        m_open = false;
        return true;
    }
    m_pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = m_pending.find('\n')) != std::string::npos) {
        std::string l = m_pending.substr(0, nl);
        m_pending.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        const auto w = words(l);
        if (w.size() == 1 && w[0] == "quit") {
            std::printf("ok\n");
            return false;
        }
        if (w.size() == 1 && w[0] == "hangup") {
            m_line.hangup();
            return false;
        }
        if (!w.empty())
            std::printf("%s\n", m_line.command(l).c_str());
    }
    return true;
}

} // namespace sim
