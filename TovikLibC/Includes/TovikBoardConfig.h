// One-call board information read: opens, reads and closes; nothing stays open.
#pragma once

#include "TovikBoardCommon.h"

// 0 or a positive errno.
[[nodiscard]] int_t TovikBoardConfigGetInfo(uint_t i2cChannel, uint16_t i2cAddress,
                                            TovikBcInfoSettings_t* pSettings);
