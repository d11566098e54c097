// Chaos mode of a simulated board: a seeded share of its transfers goes wrong
// in one of four ways, so that a client can be shown to survive a bus that
// misbehaves at random yet reproducibly. The decision for a transfer depends
// only on the seed and the board's transfer count, so a run can be replayed.
#pragma once

#include "SimState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

union i2c_smbus_data;

namespace toviksim
{

struct ChaosHit
{
    int err = 0;               // errno kind: the transfer fails with it
    bool shortRead = false;    // short kind: an I2C block read returns count bytes
    std::size_t count = 0;
    bool randomBytes = false;  // bytes kind: the reply's bytes are replaced
    bool wrongEcho = false;    // echo kind: byte 0 of a reply to code 24 is changed
    std::uint64_t bits = 0;    // source of the replacement bytes and the echo
};

// "" when value is a good chaos key, else the reason.
std::string checkChaos(const std::string& value);

// The hit, if any, of the board's transfer number `transfer` (counted from 1).
// Kinds that do not fit the transfer (short, bytes or echo on a write, echo on
// a code other than 24, short or bytes on an empty read) leave it alone.
std::optional<ChaosHit> chaosFor(const Section& board, unsigned long transfer, bool read,
                                 bool i2cBlock, int cmd, std::size_t count);

// Changes a successful read's reply (data block and traced bytes) as hit says.
void chaosApply(const ChaosHit& hit, i2c_smbus_data& data, std::vector<std::uint8_t>& bytes);

} // namespace toviksim
