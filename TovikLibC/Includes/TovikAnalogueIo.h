// Analogue calibrations: the board-common calibration read and the linear conversion.
#pragma once

#include "TovikDataTypes.h"

typedef struct tovikAnlCalib_t
{
    uint_t setFlg : 1; // the board reports this calibration as set; not used by conversions
    float_t zero;      // offset in counts, added to the raw count
    float_t span;      // engineering units per count
} TovikAnlCalib_t;

inline constexpr uint_t TOVIK_ANL_CALIBS_MAX = 16;
inline constexpr uint_t TOVIK_ANL_CALIB_VALUES_LENGTH = 13;

typedef struct tovikAnlCalibs_t
{
    TovikAnlCalib_t calibration[TOVIK_ANL_CALIBS_MAX];
} TovikAnlCalibs_t;

// Selects calibration calibNumber, then reads it. 0 or a positive errno.
[[nodiscard]] int_t TovikAnlIoGetCalibration(uint_t i2cChannel, uint16_t i2cAddress,
                                             uint8_t calibNumber, TovikAnlCalib_t* pCalibValue);
// span * (zero + raw), raw signed only when signedFlg is exactly 1.
double_t TovikAnlIoRaw32ToEng(uint32_t rawValue, uint8_t signedFlg,
                              const TovikAnlCalib_t* pCalibValue);
