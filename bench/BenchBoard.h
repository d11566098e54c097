// The board the bench's fixed-reply stub answers with: TovikSim's default board,
// from constants. tests/test_sim_benchboard.cpp reads every reply of it against
// the simulator's, so the two cannot drift apart. Header only and free of the
// C++ runtime, as the stub is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovik_bench
{

constexpr unsigned long kBoardAddr = 0x10;
constexpr std::size_t kReplyMax = 32;
using Reply = std::array<std::uint8_t, kReplyMax>;

// Information block, base, GPIO and readings of the default board.
constexpr std::array<std::uint8_t, 32> kInfo{
    0x00, 0x06, 0x01, 'T', 'K', 'P', 'S', 'U', '-', '0', '0', '0', '0', '0', '0', '0',
    '0',  '0',  '1',  0x05, 0x01, 'J', 'a', 'n', ' ', '0', '5', ' ', '2', '0', '2', '4'};
constexpr std::array<std::uint8_t, 2> kBase{0x10, 0x00};
constexpr std::array<std::uint8_t, 6> kGpio{0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
constexpr std::array<std::uint8_t, 17> kReadings{0x00, 0x43, 0x03, 0xcf, 0x00, 0x42,
                                                 0x03, 0x9c, 0x01, 0x03, 0x00, 0x00,
                                                 0x00, 0x83, 0x03, 0x38, 0x01};
// zero and span of calibrations 0 to 5 as float bit patterns; the others are 0 and 1.0.
constexpr std::array<std::array<std::uint32_t, 2>, 6> kCalibs{{{0x00000000, 0x3d6d9168},
                                                               {0x00000000, 0x3d6d9168},
                                                               {0x00000000, 0x3d6d9168},
                                                               {0x00000000, 0x3bb64812},
                                                               {0xc2e10000, 0x3ba3d70a},
                                                               {0x00000000, 0x3f800000}}};
constexpr std::uint32_t kSpanOne = 0x3f800000;

constexpr void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The reply to a read of cmd, with calibSelect the number last written with
// command 22; bytes past it read 0xff.
constexpr Reply reply(std::uint8_t cmd, std::uint8_t calibSelect)
{
    Reply out{};
    for (auto& b : out)
        b = 0xff;
    auto copy = [&out](const auto& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            out[i] = bytes[i];
    };
    switch (cmd)
    {
    case 7:
        copy(kBase);
        break;
    case 16:
        copy(kInfo);
        break;
    case 24:
        out[0] = calibSelect;
        put32(&out[1], 0);
        put32(&out[5], calibSelect < kCalibs.size() ? kCalibs[calibSelect][0] : 0);
        put32(&out[9], calibSelect < kCalibs.size() ? kCalibs[calibSelect][1] : kSpanOne);
        break;
    case 32:
        copy(kReadings);
        break;
    case 38:
        copy(kGpio);
        break;
    default:
        break;
    }
    return out;
}

} // namespace tovik_bench
