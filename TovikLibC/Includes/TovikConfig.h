// Configuration handle on one board: the information block and base-address reads.
// The caller owns the handle, zero-fills it, and closes what TovikConfigInitialise opened.
#pragma once

#include "TovikBoardCommon.h"
#include "TovikI2c.h"

typedef struct tovikConfigCtrl_t
{
    TovikI2cCtrl_t i2cCtrl;
} TovikConfigCtrl_t;

// All return 0 or a positive errno.
[[nodiscard]] int_t TovikConfigInitialise(TovikConfigCtrl_t* pCtrl, uint_t i2cChannel,
                                          uint16_t i2cAddress);
int_t TovikConfigClose(TovikConfigCtrl_t* pCtrl);
[[nodiscard]] int_t TovikConfigGetInfo(const TovikConfigCtrl_t* pCtrl,
                                       TovikBcInfoSettings_t* pSettings);
[[nodiscard]] int_t TovikConfigGetI2cBase(const TovikConfigCtrl_t* pCtrl,
                                          TovikBcInfoSettings_t* pSettings);
