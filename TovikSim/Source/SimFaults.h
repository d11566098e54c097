// The fault kinds of a board's fault.N keys, in one table that the key checker,
// the bus and the command's help all read.
#pragma once

#include "SimState.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace toviksim
{

enum class FaultEffect
{
    Fail,      // the transfer fails with the errno given; the board is not changed
    ShortRead, // an I2C block read returns the count given (more than asked: a long reply)
    WrongEcho, // byte 0 of the reply to code 24 is the number given
};

struct FaultKind
{
    std::string_view name;
    FaultEffect effect;
    bool errnoArg; // the argument is an errno, by name or number
    unsigned long minArg;
    unsigned long maxArg;
    bool readsOnly; // writes are left alone
    std::string_view help;
};

inline constexpr std::array kFaultKinds{
    FaultKind{"errno", FaultEffect::Fail, true, 1, 4095, false,
              "transfers with command N fail with E"},
    FaultKind{"short", FaultEffect::ShortRead, false, 0, 32, true,
              "an I2C block read of N returns K bytes (count K)"},
    FaultKind{"echo", FaultEffect::WrongEcho, false, 0, 255, true,
              "command 24 echoes K"},
};

struct Fault
{
    const FaultKind* kind = nullptr;
    unsigned long arg = 0;
};

// "" when value ("errno:EIO", "short:16") is a good fault, else the reason.
std::string checkFault(std::string_view value);
// fault.N, fault.N.read, fault.N.write with N a command code 0..255.
bool isFaultKey(std::string_view key);
// The fault of board b that applies to a transfer with command cmd (-1: none) in that
// direction: fault.N.read or .write before fault.N; a kind that does not fit the
// direction, or a bad value, is none.
std::optional<Fault> faultFor(const Section& b, int cmd, bool read);
// The fault lines of the command's help.
std::string faultHelp();

} // namespace toviksim
