// The application's process-wide records and the command-line walk that fills them.
#pragma once

#include "TovikDataTypes.h"
#include "TovikBoardCommon.h"
#include "TovikPoePsu.h"
#include "TovikTime.h"

inline constexpr uint_t AP_TM_ARGS_MAX = 20;      // positional slots; 19 are accepted
inline constexpr uint_t AP_TM_ARGS_OPTS_MAX = 40; // entry slots; 39 are accepted

typedef struct tovikPowerArgs_t
{
    char_t* arguments[AP_TM_ARGS_MAX]; // positional arguments; 0 the program, 1 the board
    int_t argsMap[AP_TM_ARGS_OPTS_MAX]; // per entry: positional index, or minus the entry index
    uint_t numArgsOpts;
    uint_t numArgs; // program name included
    uint_t numOpts;
    bool_t daemonFlg;
    bool_t refreshFlg;
    bool_t saveFlg;
    uint_t i2cBaseAddress;
    uint_t i2cChannel;
    bool_t cpuFanFlg;
    uint_t cpuFanState;
    bool_t setOnOffFlg;
    int_t onOffOptIdx;
    uint_t powerOnDelay;
    uint_t powerOffDelay;
    bool_t setV1GpioFlg;
    int_t v1Gpio;
    bool_t setPwrOnOffGpioFlg;
    int_t pwrOnOffGpio;
    bool_t setWdogFailGpioFlg;
    int_t wdogFailGpio;
    bool_t setWdogRstGpioFlg;
    int_t wdogRstGpio;
    bool_t setCpuFanGpioFlg;
    int_t cpuFanGpio;
    bool_t setPwrOffGpioFlg;
    int_t pwrOffGpio;
    bool_t setV2ActionFlg;
    int_t v2Action;
    bool_t setWdogResetFlg;
    bool_t setWdogTimesFlg;
    int_t wdogSignal;
    int_t wdogTimeout;
    int_t wdogTimesOptIdx;
    bool_t wdogFlg;
    bool_t wdogActFlg;
    int_t wdogMode;
    int_t wdogOptIdx;
    char_t* pWdogCmd;
    bool_t pwrOnOffFlg;
    bool_t pwrOnOffActFlg;
    int_t pwrOnOffMode;
    int_t pwrOnOffOptIdx;
    char_t* pPwrOnOffCmd;
    bool_t v2MinFlg;
    bool_t v2BelowMinFlg;
    int_t v2MinOptIdx;
    char_t* pV2AboveCmd;
    char_t* pV2BelowCmd;
    float_t v2MinVoltage;
    uint8_t curCpuFanGpio;
    uint8_t curPwrOffGpio;
    uint8_t curPwrOnOffGpio;
    uint8_t curRstWdogGpio; // third byte of the assignment record
    uint8_t curSigWdogGpio; // fourth byte of the assignment record
    uint8_t curV1Gpio;
    bool_t foregroundFlg; // with -d: the daemon stays the process that was started
    // Output options: readings for machines, and the export files of the daemon.
    bool_t jsonFlg;
    bool_t promFlg;
    char_t* pPromFile; // the command line's own text, as the commands are
    char_t* pNutFile;
    uint_t numOutputOpts; // entries that were output options, repeats included
} TovikPowerArgs_t;

extern TovikPowerArgs_t GsApTmDataArguments;
extern TovikTimersCtrl_t GsApTmDataTimersControl;
extern TovikPoePsuCtrl_t GsApTmDataPoePsuControl;
extern TovikBcInfoSettings_t GsApTmdataBoardInfo;

void ApTmDataInitialise();
// Returns only when the command line is valid; otherwise ends the process with status 1.
void ApTmDataParseArgs(int_t argc, char_t** argv);
