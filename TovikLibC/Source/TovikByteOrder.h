// Little-endian field access for board payloads; private to the board-access library.
#pragma once

#include "TovikDataTypes.h"

namespace tovik_byte_order
{
inline uint16_t getU16Le(const uint8_t* pBytes)
{
    return static_cast<uint16_t>(pBytes[0] | (pBytes[1] << 8U));
}

inline uint32_t getU32Le(const uint8_t* pBytes)
{
    return static_cast<uint32_t>(pBytes[0]) | (static_cast<uint32_t>(pBytes[1]) << 8U) |
           (static_cast<uint32_t>(pBytes[2]) << 16U) | (static_cast<uint32_t>(pBytes[3]) << 24U);
}

inline void putU32Le(uint8_t* pBytes, uint32_t value)
{
    for (uint_t i = 0; i < 4; ++i)
    {
        pBytes[i] = static_cast<uint8_t>(value >> (8U * i));
    }
}
} // namespace tovik_byte_order
