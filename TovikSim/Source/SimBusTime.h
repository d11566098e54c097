// Time on a real I2C bus: with bus_speed set on a bus, every transfer lasts as
// long as its bits would take on the wire, and the bus counts the time in
// bus_time_ns, so a client's wall time can be set against what the bus allows.
#pragma once

#include "SimState.h"

#include <cstddef>
#include <cstdint>

namespace toviksim
{

// The bits of one SMBus transfer as the kernel's emulation puts it on the
// wire: start, address byte, the bytes written (command first), for a read a
// repeated start and the address again, the bytes read, stop; 9 bits per byte
// with its acknowledge. count is the block count of a block transfer.
unsigned long wireBits(std::uint32_t size, bool read, std::size_t count);
// A transfer whose address nobody acknowledges: start, address byte, stop.
inline constexpr unsigned long kNackBits = 1 + 9 + 1;

// Adds the time of bits at the bus's bus_speed (Hz) to its bus_time_ns and
// returns that time in nanoseconds; 0 (and no change) without a bus_speed.
// Nanoseconds are 64-bit: on 32-bit ARM an unsigned long overflows within seconds.
std::uint64_t chargeBusTime(Section& bus, unsigned long bits);

// Sleeps ns, the transfer holding the bus (the caller holds the state lock).
void holdBus(std::uint64_t ns);

} // namespace toviksim
