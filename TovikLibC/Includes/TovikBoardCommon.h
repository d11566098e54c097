// Board kinds, board-common command codes and the information record of the Tovik family.
#pragma once

#include "TovikDataTypes.h"

typedef enum tovikBcType_t
{
    TKBC_TYP_NONE = 0,
    TKBC_TYP_POE_PSU = 6,
    TKBC_TYP_MAX = 15,
    TKBC_TYP_WITH_SLAVE = 0x80 // flag bit that may be added to a type code
} TovikBcType_t;

// Board types are compared on these bits only, so 0x86 is a PoE PSU board.
inline constexpr uint8_t TKBC_TYP_MASK = 0x7f;

typedef enum tovikBcAction_t
{
    TKBC_ACT_I2C_ADDRESS = 7,          // read 2 bytes: base address, little-endian
    TKBC_ACT_INFO = 16,                // read 32 bytes: information block
    TKBC_ACT_CONFIG_CALIB_NUMBER = 22, // write 1 byte: select a calibration
    TKBC_ACT_CONFIG_CALIB_VALUES = 24, // read 13 bytes: the selected calibration
    TKBC_ACT_APP_START = 32            // first board-specific code
} TovikBcAction_t;

inline constexpr uint_t TKBC_INFO_LENGTH = 32;
inline constexpr uint_t TKBC_I2C_ADDRESS_LENGTH = 2;

typedef struct tovikBcInfoSettings_t
{
    bool_t boardFoundFlg;     // 1 once a complete information block was received
    uint8_t boardMode;        // information byte 0
    uint8_t boardRevision;    // information byte 2
    uint8_t boardType;        // information byte 1, type code with flag bit 7
    uint16_t i2cBaseAddress;  // reply to TKBC_ACT_I2C_ADDRESS
    uint16_t swVersion;       // information bytes 19 (low) and 20 (high)
    uint8_t swDate[12];       // information bytes 21 to 31, then 0
    uint8_t serialNumber[17]; // information bytes 3 to 18, then 0
    uint16_t canSamplePoint;  // not filled by this system
    uint32_t canConfigMsg;    // not filled by this system
    uint32_t canSpeed;        // not filled by this system
} TovikBcInfoSettings_t;
