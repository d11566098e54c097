// Board set-up actions and the readings display: everything TovikPower sends to the board
// before it either exits or hands the board over to the daemon monitor.
#include "ApTovikPower.h"
#include "ApTmExport.h"
#include "ApTmReadings.h"
#include "ApTmStr.h"

#include "ApTovikCommon.h"
#include "ApTovikStr.h"
#include "TovikPoePsu.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <syslog.h>

namespace
{
constexpr uint8_t GPIO_INVERTED = 0x80;

// A negative option value asks for inverted polarity on the GPIO of its magnitude. The
// magnitude is taken in unsigned arithmetic so that no value can overflow.
constexpr uint8_t apTmBoardGpioByte(int_t gpio)
{
    if (gpio >= 0)
    {
        return static_cast<uint8_t>(gpio);
    }
    return static_cast<uint8_t>(GPIO_INVERTED | (0u - static_cast<uint_t>(gpio)));
}
static_assert(apTmBoardGpioByte(-5) == 0x85 && apTmBoardGpioByte(5) == 0x05);
static_assert(apTmBoardGpioByte(0) == 0x00 && apTmBoardGpioByte(-0) == 0x00);
static_assert(apTmBoardGpioByte(-27) == 0x9b && apTmBoardGpioByte(27) == 0x1b);

// One signal of the assignment record, in the record's byte order.
struct ApTmBoardGpioSignal_t
{
    bool_t TovikPowerArgs_t::*pRequestFlg;
    int_t TovikPowerArgs_t::*pValue;
    uint8_t TovikPowerArgs_t::*pCurrent;
    bool polarityFlg; // the power-supply-off output has none: its value is sent as given
};

// -ipwf and -opwr go by position in the record, not by the names of the current fields.
constexpr auto apTmBoardGpioSignals = std::to_array<ApTmBoardGpioSignal_t>({
    {&TovikPowerArgs_t::setV1GpioFlg, &TovikPowerArgs_t::v1Gpio, &TovikPowerArgs_t::curV1Gpio,
     true},
    {&TovikPowerArgs_t::setPwrOnOffGpioFlg, &TovikPowerArgs_t::pwrOnOffGpio,
     &TovikPowerArgs_t::curPwrOnOffGpio, true},
    {&TovikPowerArgs_t::setWdogFailGpioFlg, &TovikPowerArgs_t::wdogFailGpio,
     &TovikPowerArgs_t::curRstWdogGpio, true},
    {&TovikPowerArgs_t::setWdogRstGpioFlg, &TovikPowerArgs_t::wdogRstGpio,
     &TovikPowerArgs_t::curSigWdogGpio, true},
    {&TovikPowerArgs_t::setCpuFanGpioFlg, &TovikPowerArgs_t::cpuFanGpio,
     &TovikPowerArgs_t::curCpuFanGpio, true},
    {&TovikPowerArgs_t::setPwrOffGpioFlg, &TovikPowerArgs_t::pwrOffGpio,
     &TovikPowerArgs_t::curPwrOffGpio, false},
});
static_assert(apTmBoardGpioSignals.size() == TOVIK_POE_PSU_GPIO_LENGTH, "one row per record byte");

// Identification, type check and construction: a fixed message, with no system text.
[[noreturn]] void apTmBoardFixedExit(const char_t* pMsg, int_t exitCode)
{
    ApTovikStdioFprintf(stderr, ApTovikStrFmtNlPsNl, pMsg);
    syslog(LOG_INFO, "%s", pMsg);
    exit(exitCode);
}

// Readings for machines instead of the console line.
bool apTmBoardMachineOutput()
{
    return GsApTmDataArguments.numOutputOpts != 0;
}

// A board operation that failed: the newline ends a readings line that may still be open
// (machine output has none open, and a blank line is no JSON value).
[[noreturn]] void apTmBoardOperationExit(const char_t* pFormat, int_t code)
{
    const char_t* pText = strerror(code);
    if (!apTmBoardMachineOutput())
    {
        ApTovikStdioPrint(ApTovikStrNewLine);
    }
    ApTovikStdioFprintf(stderr, pFormat, pText);
    syslog(LOG_INFO, pFormat, pText);
    exit(code);
}

int_t apTmBoardSetFan(TovikPowerArgs_t& args, const TovikPoePsuCtrl_t* pCtrl)
{
    return TovikPoePsuSetFanState(pCtrl, static_cast<uint8_t>(args.cpuFanState));
}

// The command line gives the off delay first; the board takes the on delay first.
int_t apTmBoardSetOnOff(TovikPowerArgs_t& args, const TovikPoePsuCtrl_t* pCtrl)
{
    return TovikPoePsuSetPowerOnOff(pCtrl, args.powerOnDelay, args.powerOffDelay);
}

int_t apTmBoardGetGpio(TovikPowerArgs_t& args, const TovikPoePsuCtrl_t* pCtrl)
{
    return TovikPoePsuGetGpioPins(pCtrl, &args.curV1Gpio, &args.curPwrOnOffGpio,
                                  &args.curRstWdogGpio, &args.curSigWdogGpio, &args.curCpuFanGpio,
                                  &args.curPwrOffGpio);
}

// The whole record is written back, so unrequested signals keep what the board reported.
int_t apTmBoardSetGpio(TovikPowerArgs_t& args, const TovikPoePsuCtrl_t* pCtrl)
{
    for (const ApTmBoardGpioSignal_t& signal : apTmBoardGpioSignals)
    {
        if (args.*signal.pRequestFlg == 1)
        {
            const int_t value = args.*signal.pValue;
            args.*signal.pCurrent =
                signal.polarityFlg ? apTmBoardGpioByte(value) : static_cast<uint8_t>(value);
        }
    }
    return TovikPoePsuSetGpioPins(pCtrl, args.curV1Gpio, args.curPwrOnOffGpio, args.curRstWdogGpio,
                                  args.curSigWdogGpio, args.curCpuFanGpio, args.curPwrOffGpio);
}

int_t apTmBoardSetV2(TovikPowerArgs_t& args, const TovikPoePsuCtrl_t* pCtrl)
{
    const auto action = static_cast<uint_t>(args.v2Action);
    return TovikPoePsuSetV2(pCtrl, static_cast<uint8_t>(action & 1u),
                            static_cast<uint8_t>((action >> 1) & 1u));
}

// The command line keeps both times within 0 to 255, so the low 8 bits are the whole value.
int_t apTmBoardSetWatchdog(TovikPowerArgs_t& args, const TovikPoePsuCtrl_t* pCtrl)
{
    return TovikPoePsuSetWatchdog(pCtrl, static_cast<uint8_t>(args.wdogTimeout),
                                  static_cast<uint8_t>(args.wdogSignal));
}

int_t apTmBoardResetWatchdog(TovikPowerArgs_t&, const TovikPoePsuCtrl_t* pCtrl)
{
    return TovikPoePsuWatchdogReset(pCtrl);
}

int_t apTmBoardSave(TovikPowerArgs_t&, const TovikPoePsuCtrl_t* pCtrl)
{
    return TovikPoePsuSaveSettings(pCtrl);
}

// One step after construction; a null request flag means the step runs on every call.
struct ApTmBoardStep_t
{
    bool_t TovikPowerArgs_t::*pRequestFlg;
    const char_t* pErrFormat;
    int_t (*pAction)(TovikPowerArgs_t& args, const TovikPoePsuCtrl_t* pCtrl);
};

// The save comes last so that it stores what the steps before it have just applied.
constexpr auto apTmBoardSteps = std::to_array<ApTmBoardStep_t>({
    {&TovikPowerArgs_t::cpuFanFlg, ApTmStrErrSetCpuFan, apTmBoardSetFan},
    {&TovikPowerArgs_t::setOnOffFlg, ApTmStrErrSetOnOffDelays, apTmBoardSetOnOff},
    {nullptr, ApTmStrErrGetGpioPins, apTmBoardGetGpio},
    {nullptr, ApTmStrErrSetGpioPins, apTmBoardSetGpio},
    {&TovikPowerArgs_t::setV2ActionFlg, ApTmStrErrSetV2, apTmBoardSetV2},
    {&TovikPowerArgs_t::setWdogTimesFlg, ApTmStrErrSetWatchdog, apTmBoardSetWatchdog},
    {&TovikPowerArgs_t::setWdogResetFlg, ApTmStrErrResetWatchdog, apTmBoardResetWatchdog},
    {&TovikPowerArgs_t::saveFlg, ApTmStrErrSavingToEEprom, apTmBoardSave},
});

void apTmBoardShowReadings(TovikPoePsuCtrl_t* pCtrl)
{
    const int_t code = TovikPoePsuGetReadings(pCtrl);
    if (code != 0)
    {
        apTmBoardOperationExit(ApTmStrErrReadingVolts, code);
    }
    // The record is constructed, the only thing the conversion can refuse.
    static_cast<void>(TovikPoePsuRawToEng(pCtrl));
    if (apTmBoardMachineOutput())
    {
        ApTmExportReadings(pCtrl);
        return;
    }
    std::array<char_t, AP_TM_READINGS_LINE_SIZE> line{};
    static_cast<void>(ApTmReadingsConsoleLine(&pCtrl->readings, line));
    ApTovikStdioPrint(line.data());
    ApTovikStdioFlush();
}

constexpr uint_t AP_TM_BOARD_KEY_WAIT_100MS = 5;
constexpr long AP_TM_BOARD_KEY_WAIT_NS = AP_TM_BOARD_KEY_WAIT_100MS * 100'000'000L;

// True when a key ended the display. A key wait that gives up early (standard input not a
// terminal, or at its end) is made up with a sleep, so the board is never read faster than
// twice a second.
bool apTmBoardKeyPressed()
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += AP_TM_BOARD_KEY_WAIT_NS;
    if (deadline.tv_nsec >= 1'000'000'000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    if (ApTovikStdioGetKey(1, AP_TM_BOARD_KEY_WAIT_100MS) != -1)
    {
        return true;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
    {
    }
    return false;
}
} // namespace

void ApTmBoardActions()
{
    TovikPowerArgs_t& args = GsApTmDataArguments;
    TovikPoePsuCtrl_t* pCtrl = &GsApTmDataPoePsuControl;

    int_t code = ApTovikBoardSettingsGetTypeSN(&GsApTmdataBoardInfo);
    if (code != 0)
    {
        apTmBoardFixedExit(ApTovikStrErrBoardNotFound, code);
    }
    if ((GsApTmdataBoardInfo.boardType & TKBC_TYP_MASK) != TKBC_TYP_POE_PSU)
    {
        apTmBoardFixedExit(ApTovikStrErrIncorrectBrd, ENODEV);
    }
    const ApTovikDataBoard_t board = ApTovikDataSelectedBoard();
    code = TovikPoePsuConstruct(pCtrl, board.i2cChannel, board.i2cAddress);
    if (code != 0)
    {
        apTmBoardFixedExit(ApTovikStrErrTargetBoard, code);
    }

    for (const ApTmBoardStep_t& step : apTmBoardSteps)
    {
        if (step.pRequestFlg != nullptr && args.*step.pRequestFlg != 1)
        {
            continue;
        }
        code = step.pAction(args, pCtrl);
        if (code != 0)
        {
            apTmBoardOperationExit(step.pErrFormat, code);
        }
    }
}

void ApTmBoardReadings()
{
    TovikPoePsuCtrl_t* pCtrl = &GsApTmDataPoePsuControl;
    const bool consoleFlg = !apTmBoardMachineOutput();

    if (consoleFlg)
    {
        ApTovikStdioPrint(ApTovikStrNewLine);
    }
    const int_t code = TovikPoePsuGetCalibrations(pCtrl);
    if (code != 0)
    {
        apTmBoardOperationExit(ApTmStrErrReadCalibs, code);
    }
    // Calibrations are read once; every pass reads the board once.
    do
    {
        apTmBoardShowReadings(pCtrl);
    } while (GsApTmDataArguments.refreshFlg == 1 && !apTmBoardKeyPressed());
    if (consoleFlg)
    {
        ApTovikStdioPrint(ApTovikStrNewLine);
    }
}
