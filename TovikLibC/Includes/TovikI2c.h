// I2C device access through Linux i2c-dev: SMBus I2C-block transfers of at most 32 bytes.
//
// Handle-record style: zero-fill a TovikI2cCtrl_t, TovikI2cConstruct, TovikI2cOpen, transfers,
// TovikI2cClose. The caller owns the record and must close what it opened. One-shot style:
// TovikI2cRead / TovikI2cWrite open, transfer and close; no descriptor outlives either call.
#pragma once

#include "TovikDataTypes.h"

#include <linux/i2c.h>

typedef enum tovikI2cChannel_t : uint_t
{
    TOVIK_I2C_CHAN_0 = 0,
    TOVIK_I2C_CHAN_1 = 1,
    TOVIK_I2C_CHAN_2 = 2,
    TOVIK_I2C_CHAN_3 = 3,
    TOVIK_I2C_CHAN_4 = 4,
    TOVIK_I2C_CHAN_5 = 5,
    TOVIK_I2C_CHAN_MAX = 6
} TovikI2cChannel_t;

typedef struct tovikI2cCtrl_t
{
    bool_t configuredFlg; // 1 once constructed
    int_t handle;         // open descriptor, or -1
    uint_t address;       // slave address of the last successful open
    uint_t channel;       // bus number of the last successful open
    uint_t tenBitAddr;    // addressing mode of the last successful open, as passed
    ulong_t functions;    // adapter capability mask read by the open
} TovikI2cCtrl_t;

// 0 or a positive errno; null or unconstructed record gives EIO.
[[nodiscard]] int_t TovikI2cConstruct(TovikI2cCtrl_t* pCtrl);
[[nodiscard]] int_t TovikI2cOpen(TovikI2cCtrl_t* pCtrl, uint_t channel, uint16_t address,
                                 uint_t tenBitAddr);
int_t TovikI2cClose(TovikI2cCtrl_t* pCtrl);

// Bytes transferred (length clamped to 32), or a negated errno; -EINVAL without an open device.
[[nodiscard]] int_t TovikI2cReadReg(const TovikI2cCtrl_t* pCtrl, uint8_t devReg, uint8_t* pData,
                                    uint_t length);
[[nodiscard]] int_t TovikI2cWriteReg(const TovikI2cCtrl_t* pCtrl, uint8_t devReg,
                                     const uint8_t* pData, uint_t length);

// The requested length on success, else a negated errno; a count other than length gives -EIO.
[[nodiscard]] int_t TovikI2cRead(TovikI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg,
                                 uint8_t* pData, uint_t length, uint_t tenBitAddr);
[[nodiscard]] int_t TovikI2cWrite(TovikI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg,
                                  const uint8_t* pData, uint_t length, uint_t tenBitAddr);
