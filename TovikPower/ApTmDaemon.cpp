// The daemon monitor: prepares the board, then once a second watches the power on/off input,
// the V2 minimum and the watchdog status, logging each event and running its command.
#include "ApTovikPower.h"
#include "ApTmEvent.h"
#include "ApTmExport.h"
#include "ApTmStr.h"
#include "ApTovikCommon.h"
#include "ApTovikStr.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr int_t kOneSecondMs = 1000;

constexpr char_t kShell[] = "/bin/sh";

TovikTimerCtrl_t* pOneSecTimer = nullptr;
mode_t sCommandUmask = 0;

// In the child of a threaded process: only async-signal-safe calls until the exec. The
// command starts as a program started by the user would: nothing blocked, the user's mask,
// the standard streams only (the timer thread blocks the daemon's signals; the caught ones
// are back at their defaults after the exec).
[[noreturn]] void apTmDaemonExecShell(char_t* const* pArgv, char_t* const* pEnv)
{
    sigset_t none;
    (void)sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)umask(sCommandUmask);
    (void)close_range(STDERR_FILENO + 1, ~0U, 0);
    (void)execve(kShell, pArgv, pEnv);
    _exit(127);
}

double_t apTmDaemonSecondsSince(const struct timespec& start)
{
    struct timespec end
    {
    };
    (void)clock_gettime(CLOCK_MONOTONIC, &end);
    return static_cast<double_t>(end.tv_sec - start.tv_sec) +
           static_cast<double_t>(end.tv_nsec - start.tv_nsec) / 1e9;
}

// The commands come from the command line of whoever started the daemon: running them
// through the shell is the point. The monitor does not act on their status; it records it.
// Not system(): it ignores SIGINT and SIGQUIT in the daemon while the command runs, and a
// stop request sent meanwhile would be lost. The event's variables go to the command alone.
void apTmDaemonRunCommand(ApTmEvent_t event, const char_t* pCmd)
{
    if (pCmd == nullptr)
    {
        return;
    }
    char_t shellName[] = "sh";
    char_t shellFlag[] = "-c";
    char_t* argv[] = {shellName, shellFlag, const_cast<char_t*>(pCmd), nullptr};
    char_t* const* pEnv =
        ApTmEventEnvironment(event, &GsApTmDataArguments, &GsApTmDataPoePsuControl);
    if (ApTmEventEnvironmentDropped() != 0)
    {
        syslog(LOG_WARNING, ApTmStrFmtCmdEnvDropped, ApTmEventNames[event],
               ApTmEventEnvironmentDropped());
    }
    struct timespec start
    {
    };
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid == 0)
    {
        apTmDaemonExecShell(argv, pEnv);
    }
    if (pid < 0)
    {
        ApTmEventLogNotStarted(event, errno);
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    ApTmEventLogOutcome(event, status, apTmDaemonSecondsSince(start));
}

[[noreturn]] void apTmDaemonFail(const char_t* pFormat, int_t rc)
{
    syslog(LOG_INFO, pFormat, strerror(rc));
    ApTovikPowerMainExitCode(0, rc);
}

bool apTmDaemonNeedsReadings(const TovikPowerArgs_t* pArgs)
{
    return pArgs->v2MinFlg == 1 || pArgs->pwrOnOffFlg == 1 ||
           (pArgs->wdogFlg == 1 && pArgs->wdogMode == 0);
}

// Re-arms one tick after each trigger whatever bit 0 shows, unlike the watchdog monitor.
void apTmDaemonPowerOnOff(TovikPowerArgs_t* pArgs, uint8_t supplyStatus)
{
    if (pArgs->pwrOnOffActFlg == 0 && (supplyStatus & TOVIK_POE_PSU_STATUS_PWR_ON_OFF) != 0)
    {
        if (pArgs->pwrOnOffMode == 0)
        {
            pArgs->pwrOnOffFlg = 0;
        }
        pArgs->pwrOnOffActFlg = 1;
        syslog(LOG_INFO, ApTmStrPwrOnOffTriggered);
        apTmDaemonRunCommand(AP_TM_EVENT_POWER, pArgs->pPwrOnOffCmd);
    }
    else
    {
        pArgs->pwrOnOffActFlg = 0;
    }
}

// One threshold, no band; the minimum is widened from single precision, and a NaN on
// either side satisfies neither test.
void apTmDaemonV2Minimum(TovikPowerArgs_t* pArgs, double_t v2)
{
    const double_t minimum = static_cast<double_t>(pArgs->v2MinVoltage);
    if (pArgs->v2BelowMinFlg == 0 && v2 < minimum)
    {
        pArgs->v2BelowMinFlg = 1;
        syslog(LOG_INFO, ApTmStrV2BelowMin, v2);
        apTmDaemonRunCommand(AP_TM_EVENT_V2_BELOW, pArgs->pV2BelowCmd);
    }
    else if (pArgs->v2BelowMinFlg == 1 && v2 >= minimum)
    {
        pArgs->v2BelowMinFlg = 0;
        syslog(LOG_INFO, ApTmStrV2AboveMin, v2);
        apTmDaemonRunCommand(AP_TM_EVENT_V2_ABOVE, pArgs->pV2AboveCmd);
    }
}

// Fires once per rising edge of bit 4 and re-arms only when a tick sees it clear.
void apTmDaemonWatchdog(TovikPowerArgs_t* pArgs, uint8_t supplyStatus)
{
    const bool signalled = (supplyStatus & TOVIK_POE_PSU_STATUS_WATCHDOG) != 0;
    if (pArgs->wdogActFlg == 0 && signalled)
    {
        pArgs->wdogActFlg = 1;
        syslog(LOG_INFO, ApTmStrWatchdogSignalled);
        apTmDaemonRunCommand(AP_TM_EVENT_WATCHDOG, pArgs->pWdogCmd);
    }
    else if (pArgs->wdogActFlg == 1 && !signalled)
    {
        pArgs->wdogActFlg = 0;
    }
}

// Runs on the timer thread. The records were handed over when the timer started; from then
// on nothing else touches them, so no lock is needed.
void apTmDaemonOneSecondTimer(void* pTimer)
{
    (void)pTimer;
    TovikPowerArgs_t* pArgs = &GsApTmDataArguments;
    TovikPoePsuCtrl_t* pPsu = &GsApTmDataPoePsuControl;
    // The export files want every tick's readings, whatever the monitors need.
    if (apTmDaemonNeedsReadings(pArgs) || ApTmExportDaemonActive())
    {
        const int_t rc = TovikPoePsuGetReadings(pPsu);
        if (rc != 0)
        {
            apTmDaemonFail(ApTmStrErrReadingVolts, rc);
        }
        (void)TovikPoePsuRawToEng(pPsu);
        ApTmExportDaemonTick(pPsu);
        if (pArgs->pwrOnOffFlg == 1)
        {
            apTmDaemonPowerOnOff(pArgs, pPsu->readings.supplyStatus);
        }
        if (pArgs->v2MinFlg == 1)
        {
            apTmDaemonV2Minimum(pArgs, pPsu->readings.engReading[TK_POE_PSU_MEASURE_V2]);
        }
    }
    // With wdogMode other than 0 this is whatever status another monitor read this tick.
    if (pArgs->wdogFlg == 1)
    {
        apTmDaemonWatchdog(pArgs, pPsu->readings.supplyStatus);
    }
}

void apTmDaemonPrepareBoard()
{
    TovikPowerArgs_t* pArgs = &GsApTmDataArguments;
    TovikPoePsuCtrl_t* pPsu = &GsApTmDataPoePsuControl;
    const ApTovikDataBoard_t board = ApTovikDataSelectedBoard();
    int_t rc = TovikPoePsuConstruct(pPsu, board.i2cChannel, board.i2cAddress);
    if (rc != 0)
    {
        // Ends with the construction's code rather than 0, so a service manager sees it.
        syslog(LOG_INFO, ApTovikStrErrTargetBoard);
        ApTovikPowerMainExitCode(0, rc);
    }
    rc = TovikPoePsuGetCalibrations(pPsu);
    if (rc != 0)
    {
        apTmDaemonFail(ApTmStrErrReadCalibs, rc);
    }
    rc = TovikPoePsuGetGpioPins(pPsu, &pArgs->curV1Gpio, &pArgs->curPwrOnOffGpio,
                                &pArgs->curRstWdogGpio, &pArgs->curSigWdogGpio,
                                &pArgs->curCpuFanGpio, &pArgs->curPwrOffGpio);
    if (rc != 0)
    {
        apTmDaemonFail(ApTmStrErrGetGpioPins, rc);
    }
}

} // namespace

void ApTmDaemonLoop()
{
    // First, so that any later failure leaves the files in their stopped state.
    const int_t exportCode = ApTmExportDaemonStart();
    if (exportCode != 0)
    {
        ApTovikPowerMainExitCode(0, exportCode);
    }
    apTmDaemonPrepareBoard();
    // The hand-over: the start publishes the timer, and with it everything written above, to
    // the timer thread. A daemon without its timer would sit idle, so that failure ends it.
    const int_t rc =
        TovikTimerStart(&GsApTmDataTimersControl, &pOneSecTimer, apTmDaemonOneSecondTimer,
                        &GsApTmDataArguments, TK_TIMER_PERIODIC, kOneSecondMs);
    if (rc != 0)
    {
        apTmDaemonFail(ApTmStrErrSetTimers, rc);
    }
    ApTmNotifySend(ApTmStrNotifyReady);
    ApTovikPowerMainWaitStop();
}

void ApTmDaemonCommandUmask(mode_t mask)
{
    sCommandUmask = mask;
}
