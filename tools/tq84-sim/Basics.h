#pragma once
// What every room of the simulator uses: bytes, the CRC, the clock, numbers
// from the command line and the control channel, the log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

constexpr long long Ms = 1000000; // nanoseconds

uint16_t crc16(const uint8_t *p, size_t n);
bool crcOk(const Bytes &f);
std::string hex(const uint8_t *p, size_t n);
long long nowNs();

// Decimal, or hex after 0x; the whole text or nothing.
bool parseInt(const std::string &s, long &out);
// "25.3" -> 253 tenths.
bool parseTenths(const std::string &s, long &out);

// --verbose: log() writes to stderr.
extern bool g_verbose;
void log(const std::string &who, const char *what, const std::string &s = {});

} // namespace sim
