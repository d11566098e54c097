// The PoE PSU board: control record, command protocol, calibrations and engineering units.
// Every operation opens the bus, makes exactly one transfer and closes it again.
#pragma once

#include "TovikAnalogueIo.h"
#include "TovikBoardCommon.h"

typedef enum tovikBcPoePsuAction_t
{
    TKBC_ACT_POEPSU_READINGS = TKBC_ACT_APP_START, // read 17 bytes
    TKBC_ACT_POEPSU_FAN_CTRL = 33,                 // write 1 byte
    TKBC_ACT_POEPSU_ON_OFF_PARAMS = 34,            // write 8 bytes
    TKBC_ACT_POEPSU_V2_CTRL = 35,                  // write 1 byte
    TKBC_ACT_POEPSU_WATCHDOG = 36,                 // write 2 bytes
    TKBC_ACT_POEPSU_WATCHDOG_RESET = 37,           // write, command byte only
    TKBC_ACT_POEPSU_GPIO = 38,                     // read or write 6 bytes
    TKBC_ACT_POEPSU_SAVE = 39,                     // write, command byte only
    TKBC_ACT_POEPSU_MAX = 40
} TovikBcPoePsuAction_t;

typedef enum tovikPoePsuMeasure_t
{
    TK_POE_PSU_MEASURE_V1 = 0,
    TK_POE_PSU_MEASURE_V2 = 1,
    TK_POE_PSU_MEASURE_VP = 2,
    TK_POE_PSU_MEASURE_5V = 3,
    TK_POE_PSU_MEASURE_5I = 4,
    TK_POE_PSU_MEASURE_BRD_TEMP = 5,
    TK_POE_PSU_MEASURE_MAX = 6
} TovikPoePsuMeasure_t;

inline constexpr uint_t TOVIK_POE_PSU_READINGS_LENGTH = 17;
inline constexpr uint_t TOVIK_POE_PSU_GPIO_LENGTH = 6;
inline constexpr uint8_t TOVIK_POE_PSU_STATUS_PWR_ON_OFF = 0x01; // power on/off input triggered
inline constexpr uint8_t TOVIK_POE_PSU_STATUS_WATCHDOG = 0x10;   // watchdog signalled

typedef struct tovikPoePsuReadings_t
{
    uint8_t powerCyclesOverTemp;
    uint8_t powerCyclesWdog;
    uint8_t supplyStatus;
    uint16_t powerCycles;
    int32_t rawReading[TK_POE_PSU_MEASURE_MAX];  // unsigned 16-bit counts, zero-extended
    double_t engReading[TK_POE_PSU_MEASURE_MAX]; // filled by TovikPoePsuRawToEng
} TovikPoePsuReadings_t;

typedef struct tovikPoePsuCtrl_t
{
    bool_t calibrationsLoadedFlg; // cleared by construction, otherwise unused
    bool_t constructedFlg;        // 1 after a successful construction
    uint16_t i2cAddress;          // 0 is refused by every operation
    uint_t i2cChannel;
    TovikAnlCalibs_t calibrations; // entries 0 to 5 follow TovikPoePsuMeasure_t
    TovikPoePsuReadings_t readings;
} TovikPoePsuCtrl_t;

// All return 0 or a positive errno: EIO for a null or unconstructed record,
// ENODEV when the board at the address is not a PoE PSU board.
[[nodiscard]] int_t TovikPoePsuConstruct(TovikPoePsuCtrl_t* pCtrl, uint_t i2cChannel,
                                         uint16_t i2cAddress);
[[nodiscard]] int_t TovikPoePsuGetReadings(TovikPoePsuCtrl_t* pCtrl);
[[nodiscard]] int_t TovikPoePsuGetGpioPins(const TovikPoePsuCtrl_t* pCtrl, uint8_t* pV1Gpio,
                                           uint8_t* pPwrOnOffGpio, uint8_t* pWdogGpio,
                                           uint8_t* pSigWdogGpio, uint8_t* pCpuFanGpio,
                                           uint8_t* pPwrOffGpio);
[[nodiscard]] int_t TovikPoePsuSetGpioPins(const TovikPoePsuCtrl_t* pCtrl, uint8_t v1Gpio,
                                           uint8_t pwrOnOffGpio, uint8_t wdogGpio,
                                           uint8_t sigWdogGpio, uint8_t cpuFanGpio,
                                           uint8_t pwrOffGpio);
[[nodiscard]] int_t TovikPoePsuSetFanState(const TovikPoePsuCtrl_t* pCtrl, uint8_t stateFlg);
[[nodiscard]] int_t TovikPoePsuSetPowerOnOff(const TovikPoePsuCtrl_t* pCtrl, uint32_t onDelaySecs,
                                             uint32_t offDelaySecs);
[[nodiscard]] int_t TovikPoePsuSetV2(const TovikPoePsuCtrl_t* pCtrl, uint8_t v2OnFlg,
                                     uint8_t v1GtV2OnFlg);
[[nodiscard]] int_t TovikPoePsuSetWatchdog(const TovikPoePsuCtrl_t* pCtrl, uint8_t time,
                                           uint8_t signalTime);
[[nodiscard]] int_t TovikPoePsuWatchdogReset(const TovikPoePsuCtrl_t* pCtrl);
[[nodiscard]] int_t TovikPoePsuSaveSettings(const TovikPoePsuCtrl_t* pCtrl);

// Defaults for 0 to 5, then the board's own values; stops at the first failing read.
[[nodiscard]] int_t TovikPoePsuGetCalibrations(TovikPoePsuCtrl_t* pCtrl);
void TovikPoePsuGetDefaultCalibration(uint8_t calibNumber, TovikAnlCalib_t* pCalibration);
// rawReading to engReading with the record's calibrations; the temperature through the NTC.
[[nodiscard]] int_t TovikPoePsuRawToEng(TovikPoePsuCtrl_t* pCtrl);
