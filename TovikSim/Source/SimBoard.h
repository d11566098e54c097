// The board model: what a Tovik board answers to a command code and what a
// write does to it, with the board kept as keys of its state section.
#pragma once

#include "SimState.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace toviksim
{

// Default content of a PoE PSU board (plausible readings, default calibrations).
void fillDefaultBoard(Section& board);
void fillDefaultBus(Section& bus);
std::string defaultStateText();

// The bytes the board answers after "command, then read"; an unknown command
// gives nothing (the bus then reads 0xff). A board that is not a PoE PSU board
// answers the common commands only.
std::vector<std::uint8_t> boardReply(const Section& board, std::uint8_t cmd);

// A write message that stands alone (not followed by a read): cmd and its payload.
// Commands with the wrong payload length are ignored, as are unknown ones.
void boardWrite(Section& board, std::uint8_t cmd, std::span<const std::uint8_t> payload);

// Checks a key and value given by a user; returns "" when good, else the reason.
std::string checkBoardKey(const std::string& key, const std::string& value);
std::string checkBusKey(const std::string& key, const std::string& value);

// Typed reads of a board key, with a default for an absent or bad value.
unsigned long boardNumber(const Section& s, std::string_view key, unsigned long fallback);

} // namespace toviksim
