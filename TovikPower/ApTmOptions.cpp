// One option entry of the command line, the post-pass that takes the values following an
// option from the positional arguments, and the usage text.
#include "ApTovikPower.h"

#include "ApTmStr.h"
#include "ApTovikCommon.h"
#include "ApTovikStr.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <syslog.h>

namespace
{
using Args = TovikPowerArgs_t;

enum class Conversion
{
    NONE,  // a switch without a value
    INT,   // "%d"
    UINT,  // "%u"
    FLOAT, // "%f"
    TEXT,  // the rest of the entry, kept as it stands (a path)
};

enum class Check
{
    ANY,
    RANGE,    // lowest to highest, signed
    GPIO_POL, // GPIO with polarity, -27 to 27
    GPIO,     // GPIO without polarity, 0 to 27
    NON_ZERO, // anything that does not compare equal to 0.0
};

void optionsSelectChannel(uint_t value)
{
    GvApTovikDataI2cChannel = value;
}

void optionsSelectBaseAddress(uint_t value)
{
    GvApTovikDataBaseI2cAddress = static_cast<uint16_t>(value);
}

// One row of the option table. A valid option writes its value to the one field given, sets
// its flag and keeps its entry index where the row names them.
struct OptionRow
{
    const char_t* pKey = nullptr;
    Conversion conversion = Conversion::NONE;
    Check check = Check::ANY;
    int_t lowest = 0; // Check::RANGE only
    int_t highest = 0;
    int_t Args::*pIntField = nullptr;
    uint_t Args::*pUintField = nullptr;
    float_t Args::*pFloatField = nullptr;
    char_t* Args::*pTextField = nullptr;
    bool_t Args::*pFlag = nullptr;
    int_t Args::*pOptIdx = nullptr; // entry index kept for the post-pass
    void (*pSelect)(uint_t value) = nullptr;
    const char_t* pErrMsg = nullptr;
    bool outputFlg = false; // counted apart, so the run mode can tell them from settings
};

constexpr int_t INT_LOWEST = std::numeric_limits<int_t>::min();
// The board takes the watchdog times as single bytes; larger values would arm other times.
constexpr int_t WDOG_TIME_MAX = 255;

// Matching order: the first key that matches decides, so "i2c=" is tried before "i2cAddr=".
// clang-format off
constexpr auto OPTIONS_TABLE = std::to_array<OptionRow>({
    {.pKey = "fan=", .conversion = Conversion::INT, .check = Check::RANGE, .lowest = 0,
     .highest = 1, .pUintField = &Args::cpuFanState, .pFlag = &Args::cpuFanFlg,
     .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "i2c=", .conversion = Conversion::INT, .check = Check::RANGE, .lowest = 0,
     .highest = 5, .pUintField = &Args::i2cChannel, .pSelect = optionsSelectChannel,
     .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "i2cAddr=", .conversion = Conversion::INT, .check = Check::RANGE, .lowest = 0,
     .highest = 240, .pUintField = &Args::i2cBaseAddress, .pSelect = optionsSelectBaseAddress,
     .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "d", .pFlag = &Args::daemonFlg},
    {.pKey = "pwrd=", .conversion = Conversion::UINT, .pUintField = &Args::powerOffDelay,
     .pFlag = &Args::setOnOffFlg, .pOptIdx = &Args::onOffOptIdx, .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "ipv1=", .conversion = Conversion::INT, .check = Check::GPIO_POL,
     .pIntField = &Args::v1Gpio, .pFlag = &Args::setV1GpioFlg, .pErrMsg = ApTmStrErrGpioRange},
    {.pKey = "ippwr=", .conversion = Conversion::INT, .check = Check::GPIO_POL,
     .pIntField = &Args::pwrOnOffGpio, .pFlag = &Args::setPwrOnOffGpioFlg,
     .pErrMsg = ApTmStrErrGpioRange},
    {.pKey = "ipwf=", .conversion = Conversion::INT, .check = Check::GPIO_POL,
     .pIntField = &Args::wdogFailGpio, .pFlag = &Args::setWdogFailGpioFlg,
     .pErrMsg = ApTmStrErrGpioRange},
    {.pKey = "opwr=", .conversion = Conversion::INT, .check = Check::GPIO_POL,
     .pIntField = &Args::wdogRstGpio, .pFlag = &Args::setWdogRstGpioFlg,
     .pErrMsg = ApTmStrErrGpioRange},
    {.pKey = "opcf=", .conversion = Conversion::INT, .check = Check::GPIO_POL,
     .pIntField = &Args::cpuFanGpio, .pFlag = &Args::setCpuFanGpioFlg,
     .pErrMsg = ApTmStrErrGpioRange},
    {.pKey = "oppof=", .conversion = Conversion::INT, .check = Check::GPIO,
     .pIntField = &Args::pwrOffGpio, .pFlag = &Args::setPwrOffGpioFlg,
     .pErrMsg = ApTmStrErrGpioRange},
    {.pKey = "pwrm=", .conversion = Conversion::INT, .check = Check::RANGE, .lowest = 0,
     .highest = 1, .pIntField = &Args::pwrOnOffMode, .pFlag = &Args::pwrOnOffFlg,
     .pOptIdx = &Args::pwrOnOffOptIdx, .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "r", .pFlag = &Args::refreshFlg},
    {.pKey = "save", .pFlag = &Args::saveFlg},
    {.pKey = "v2=", .conversion = Conversion::INT, .check = Check::RANGE, .lowest = INT_LOWEST,
     .highest = 3, .pIntField = &Args::v2Action, .pFlag = &Args::setV2ActionFlg,
     .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "v2min=", .conversion = Conversion::FLOAT, .check = Check::NON_ZERO,
     .pFloatField = &Args::v2MinVoltage, .pFlag = &Args::v2MinFlg, .pOptIdx = &Args::v2MinOptIdx,
     .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "wdm=", .conversion = Conversion::INT, .pIntField = &Args::wdogMode,
     .pFlag = &Args::wdogFlg, .pOptIdx = &Args::wdogOptIdx, .pErrMsg = ApTmStrErrInvalidValue},
    {.pKey = "wdr", .pFlag = &Args::setWdogResetFlg},
    {.pKey = "wdt=", .conversion = Conversion::INT, .check = Check::RANGE, .lowest = 0,
     .highest = WDOG_TIME_MAX, .pIntField = &Args::wdogTimeout, .pFlag = &Args::setWdogTimesFlg,
     .pOptIdx = &Args::wdogTimesOptIdx, .pErrMsg = ApTmStrErrInvalidValue},
    // The newer keys come after every older one, so they take only texts that matched none.
    {.pKey = "foreground", .pFlag = &Args::foregroundFlg},
    // Output options. "promfile=" goes before "prom", which would match it.
    {.pKey = "json", .pFlag = &Args::jsonFlg, .outputFlg = true},
    {.pKey = "promfile=", .conversion = Conversion::TEXT, .pTextField = &Args::pPromFile,
     .outputFlg = true},
    {.pKey = "prom", .pFlag = &Args::promFlg, .outputFlg = true},
    {.pKey = "nutfile=", .conversion = Conversion::TEXT, .pTextField = &Args::pNutFile,
     .outputFlg = true},
});
// clang-format on
static_assert(OPTIONS_TABLE.size() == 19 + 1 + 4,
              "one row per option: the 19, -foreground, then the outputs");

[[noreturn]] void optionsReject(const char_t* pErrMsg)
{
    ApTovikStdioFprintf(stderr, ApTovikStrFmtPsNl, pErrMsg);
    syslog(LOG_INFO, "%s", pErrMsg);
    exit(1);
}

bool optionsAccepts(const OptionRow& row, int_t value)
{
    switch (row.check)
    {
    case Check::RANGE:
        return row.lowest <= value && value <= row.highest;
    case Check::GPIO_POL:
        return ApTmSupportValidateGpio(value, 1) == 1;
    case Check::GPIO:
        return ApTmSupportValidateGpio(value, 0) == 1;
    case Check::ANY:
    case Check::NON_ZERO:
        break;
    }
    return true;
}

// Reads and checks the value; the fields are written only once it has passed.
void optionsReadValue(const OptionRow& row, char_t* pValue, Args* pArgs)
{
    int_t intValue = 0;
    uint_t uintValue = 0;
    float_t floatValue = 0.0F;
    switch (row.conversion)
    {
    case Conversion::NONE:
        return;
    case Conversion::TEXT:
        pArgs->*row.pTextField = pValue;
        return;
    case Conversion::INT:
        if (ApTmSupportReadInt(pValue, &intValue) != AP_TM_CONV_OK ||
            !optionsAccepts(row, intValue))
        {
            optionsReject(row.pErrMsg);
        }
        uintValue = static_cast<uint_t>(intValue);
        break;
    case Conversion::UINT:
        if (ApTmSupportReadUint(pValue, &uintValue) != AP_TM_CONV_OK)
        {
            optionsReject(row.pErrMsg);
        }
        break;
    case Conversion::FLOAT:
        if (ApTmSupportReadFloat(pValue, &floatValue) != AP_TM_CONV_OK ||
            (row.check == Check::NON_ZERO && floatValue == 0.0F))
        {
            optionsReject(row.pErrMsg);
        }
        break;
    }
    if (row.pIntField != nullptr)
    {
        pArgs->*row.pIntField = intValue;
    }
    if (row.pUintField != nullptr)
    {
        pArgs->*row.pUintField = uintValue;
    }
    if (row.pFloatField != nullptr)
    {
        pArgs->*row.pFloatField = floatValue;
    }
    if (row.pSelect != nullptr)
    {
        row.pSelect(uintValue);
    }
}

// The entry `distance` places after an option, when the command line has it and it is a
// positional argument; otherwise none.
char_t* optionsEntryAfter(const Args* pArgs, int_t optIdx, uint_t distance)
{
    const int64_t entry = int64_t{optIdx} + distance;
    if (entry <= 0 || entry >= int64_t{pArgs->numArgsOpts} || entry >= int64_t{AP_TM_ARGS_OPTS_MAX})
    {
        return nullptr;
    }
    const int_t position = pArgs->argsMap[entry];
    if (position <= 0 || position >= static_cast<int_t>(AP_TM_ARGS_MAX))
    {
        return nullptr;
    }
    return pArgs->arguments[position];
}

// A second value without a number leaves the field at 0; one that "%d" cannot hold is refused
// like the option's own value.
void optionsReadSecondValue(const char_t* pEntry, int_t* pValue)
{
    if (pEntry != nullptr)
    {
        const ApTmSupportConv_t result = ApTmSupportReadInt(pEntry, pValue);
        if (result == AP_TM_CONV_RANGE)
        {
            optionsReject(ApTmStrErrInvalidValue);
        }
    }
}
} // namespace

void ApTmOptionsParse(char_t* pArg, TovikPowerArgs_t* pArgs)
{
    if (pArg == nullptr || pArg[0] != '-' || pArgs == nullptr)
    {
        ApTmOptionsUsage();
    }
    for (const OptionRow& row : OPTIONS_TABLE)
    {
        char_t* pValue = ApTmSupportMatchOption(row.pKey, pArg + 1);
        if (pValue != nullptr)
        {
            optionsReadValue(row, pValue, pArgs);
            if (row.outputFlg)
            {
                ++pArgs->numOutputOpts;
            }
            if (row.pFlag != nullptr)
            {
                pArgs->*row.pFlag = 1;
            }
            if (row.pOptIdx != nullptr)
            {
                pArgs->*row.pOptIdx = static_cast<int_t>(pArgs->numArgsOpts);
            }
            return;
        }
    }
    ApTmOptionsUsage();
}

void ApTmOptionsPost(TovikPowerArgs_t* pArgs)
{
    // Only the daemon has anything to keep in the foreground.
    if (pArgs->foregroundFlg == 1 && pArgs->daemonFlg != 1)
    {
        optionsReject(ApTmStrErrInvalidValue);
    }
    if (pArgs->setOnOffFlg == 1)
    {
        int_t onDelay = 0;
        optionsReadSecondValue(optionsEntryAfter(pArgs, pArgs->onOffOptIdx, 1), &onDelay);
        pArgs->powerOnDelay = static_cast<uint_t>(onDelay);
    }
    if (pArgs->pwrOnOffFlg == 1)
    {
        pArgs->pPwrOnOffCmd = optionsEntryAfter(pArgs, pArgs->pwrOnOffOptIdx, 1);
    }
    if (pArgs->v2MinFlg == 1)
    {
        pArgs->pV2BelowCmd = optionsEntryAfter(pArgs, pArgs->v2MinOptIdx, 1);
        pArgs->pV2AboveCmd = optionsEntryAfter(pArgs, pArgs->v2MinOptIdx, 2);
    }
    if (pArgs->wdogFlg == 1)
    {
        pArgs->pWdogCmd = optionsEntryAfter(pArgs, pArgs->wdogOptIdx, 1);
    }
    if (pArgs->setWdogTimesFlg == 1)
    {
        optionsReadSecondValue(optionsEntryAfter(pArgs, pArgs->wdogTimesOptIdx, 1),
                               &pArgs->wdogSignal);
        if (pArgs->wdogSignal < 0 || pArgs->wdogSignal > WDOG_TIME_MAX)
        {
            optionsReject(ApTmStrErrInvalidValue);
        }
    }
}

bool ApTmOptionsReadingsRun(const TovikPowerArgs_t* pArgs)
{
    if (pArgs->numArgs != 2)
    {
        return false;
    }
    const uint_t settingsOpts = pArgs->numOpts - pArgs->numOutputOpts;
    return settingsOpts == 0 || (settingsOpts == 1 && pArgs->refreshFlg == 1);
}

// Output options only where they can act: -json and -prom write to the terminal the daemon
// leaves, the files are written once per reading, and a settings-only run takes none.
void ApTmOptionsCheckOutputs(const TovikPowerArgs_t* pArgs)
{
    if (pArgs->numOutputOpts == 0)
    {
        return;
    }
    const bool terminalFlg = pArgs->jsonFlg == 1 || pArgs->promFlg == 1;
    const bool onceFlg =
        pArgs->promFlg == 1 || pArgs->pPromFile != nullptr || pArgs->pNutFile != nullptr;
    const bool usable = pArgs->daemonFlg == 1
                            ? !terminalFlg
                            : ApTmOptionsReadingsRun(pArgs) && !(pArgs->refreshFlg == 1 && onceFlg);
    if (!usable)
    {
        optionsReject(ApTmStrErrOutputOptions);
    }
}

void ApTmOptionsUsage()
{
    ApTmStrMainTitle();
    for (const char_t* pLine : ApTmStrUsage)
    {
        ApTovikStdioPrintf("%s", pLine);
    }
    for (const char_t* pLine : ApTmStrUsageAdded)
    {
        ApTovikStdioPrintf("%s", pLine);
    }
    ApTovikStdioPrint(ApTovikStrNewLine);
    exit(1);
}
