#include "Basics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <time.h>

namespace sim {

uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool crcOk(const Bytes &f)
{
    if (f.size() < 4)
        return false;
    uint16_t c = crc16(f.data(), f.size() - 2);
    return f[f.size() - 2] == (c & 0xFF) && f[f.size() - 1] == (c >> 8);
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

long long nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool parseInt(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || *end)
        return false;
    out = v;
    return true;
}

bool parseTenths(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (*end || !std::isfinite(v) || std::fabs(v) > 3276.7)
        return false;
    out = std::lround(v * 10);
    return true;
}

bool g_verbose = false;

void log(const std::string &who, const char *what, const std::string &s)
{
    if (g_verbose)
        std::fprintf(stderr, "tq84-sim: %s%s%s\n", who.c_str(), what, s.c_str());
}

} // namespace sim
