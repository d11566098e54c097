// Bus time of simulated transfers (bus_speed, bus_time_ns of a bus section).
#include "SimBusTime.h"

#include "SimBoard.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <linux/i2c.h>
#include <string>
#include <sys/prctl.h>

namespace toviksim
{

namespace
{

constexpr unsigned long kBitsPerByte = 9; // eight data bits and the acknowledge
constexpr std::uint64_t kNsPerSecond = 1000000000ULL;

struct Bytes
{
    std::size_t written = 0; // after the address, the command byte included
    std::size_t read = 0;
};

Bytes wireBytes(std::uint32_t size, bool read, std::size_t count)
{
    switch (size)
    {
    case I2C_SMBUS_QUICK:
        return {0, 0};
    case I2C_SMBUS_BYTE:
        return read ? Bytes{0, 1} : Bytes{1, 0};
    case I2C_SMBUS_BYTE_DATA:
        return read ? Bytes{1, 1} : Bytes{2, 0};
    case I2C_SMBUS_WORD_DATA:
        return read ? Bytes{1, 2} : Bytes{3, 0};
    case I2C_SMBUS_PROC_CALL:
        return {3, 2};
    case I2C_SMBUS_BLOCK_DATA: // a write: the count byte goes first
        return {2 + count, 0};
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
        return read ? Bytes{1, I2C_SMBUS_BLOCK_MAX} : Bytes{1 + count, 0};
    case I2C_SMBUS_I2C_BLOCK_DATA:
        return read ? Bytes{1, count} : Bytes{1 + count, 0};
    default:
        return {1, 0};
    }
}

} // namespace

unsigned long wireBits(std::uint32_t size, bool read, std::size_t count)
{
    const Bytes b = wireBytes(size, read, count);
    unsigned long bits = 1 + kBitsPerByte + kBitsPerByte * b.written; // start, address, writes
    if (b.read > 0)
    {
        if (b.written > 0)
            bits += 1 + kBitsPerByte; // repeated start, address again
        bits += kBitsPerByte * b.read;
    }
    return bits + 1; // stop
}

std::uint64_t chargeBusTime(Section& bus, unsigned long bits)
{
    const std::uint64_t hz = boardNumber(bus, "bus_speed", 0);
    if (hz == 0)
        return 0;
    const std::uint64_t ns = (bits * kNsPerSecond + hz / 2) / hz;
    const std::string* total = bus.find("bus_time_ns");
    const std::uint64_t before = total != nullptr ? std::strtoull(total->c_str(), nullptr, 0) : 0;
    bus.set("bus_time_ns", std::to_string(before + ns));
    return ns;
}

void holdBus(std::uint64_t ns)
{
    if (ns == 0)
        return;
    // The default timer slack (50 us) would add a third to a short transfer at
    // 100 kHz; the client's own slack is put back afterwards.
    const int savedErrno = errno;
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    timespec until{};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    const std::uint64_t end = static_cast<std::uint64_t>(until.tv_nsec) + ns;
    until.tv_sec += static_cast<time_t>(end / kNsPerSecond);
    until.tv_nsec = static_cast<long>(end % kNsPerSecond);
    // A real transfer is not cut short by a signal either.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
    {
    }
    if (slack > 0)
        (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    errno = savedErrno;
}

} // namespace toviksim
