// Program entry: opens the log, parses the command line, applies the settings, then runs the
// readings display, or becomes the monitoring daemon. Also the daemon's stop: its SIGTERM
// handler, the main thread's wait for a stop request, and the stop sequence.
#include "ApTovikPower.h"
#include "ApTmExport.h"
#include "ApTmStr.h"

#include "ApTovikCommon.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// The handler may run on either thread. It sets the flag and posts the semaphore, both
// async-signal-safe; the main thread sleeps in sem_wait until then. Neither object has a
// destructor, so an exit on the timer thread cannot pull them from under the waiting thread.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> stopRequestedFlg{false};
sem_t stopWakeSem;

// Set by whichever thread enters the stop sequence first: exit() must run once.
std::atomic<bool> stopSequenceFlg{false};

constexpr char_t kRootDir[] = "/";
constexpr char_t kDevNull[] = "/dev/null";

// Logs "<step>: <system text>" for a failed start-up step and ends with status 1.
[[noreturn]] void apTovikPowerStartFail(const char_t* pStep, bool viaErrorExit)
{
    const int_t err = errno;
    syslog(LOG_INFO, ApTmStrFmtStepError, pStep, strerror(err));
    if (viaErrorExit)
    {
        errno = err;
        ApTovikErrorPrintExit(pStep, 1, 1);
    }
    exit(1);
}

void apTovikPowerFork(const char_t* pStep)
{
    const pid_t pid = fork();
    if (pid == -1)
    {
        apTovikPowerStartFail(pStep, true);
    }
    if (pid != 0)
    {
        exit(0);
    }
    openlog(nullptr, LOG_PID, LOG_DAEMON);
}

// With 0 to 2 left closed the syslog socket, a timer or the bus device would take those
// numbers, and the commands the daemon runs would inherit them as their standard streams.
void apTovikPowerNullStdio()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        close(fd);
    }
    const int fd = open(kDevNull, O_RDWR);
    if (fd < 0)
    {
        return;
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
    {
        if (fd != target)
        {
            (void)dup2(fd, target);
        }
    }
    if (fd > STDERR_FILENO)
    {
        close(fd);
    }
}

void apTovikPowerInstallStopHandler()
{
    (void)sem_init(&stopWakeSem, 0, 0);
    struct sigaction action
    {
    };
    action.sa_handler = ApTovikPowerMainExit;
    action.sa_flags = 0;
    if (sigfillset(&action.sa_mask) != 0)
    {
        apTovikPowerStartFail(ApTmStrSigfillset, false);
    }
    if (sigaction(SIGTERM, &action, nullptr) != 0)
    {
        apTovikPowerStartFail(ApTmStrSigaction, false);
    }
}

[[noreturn]] void apTovikPowerDaemonStart()
{
    // Whatever stdio still buffers would otherwise be written once by every process below.
    (void)fflush(nullptr);
    apTovikPowerFork(ApTmStrFork1);
    if (setsid() == -1)
    {
        apTovikPowerStartFail(ApTmStrSetsid, true);
    }
    apTovikPowerFork(ApTmStrFork2);
    umask(0);
    if (chdir(kRootDir) < 0)
    {
        apTovikPowerStartFail(ApTmStrChdir, true);
    }
    apTovikPowerNullStdio();
    apTovikPowerInstallStopHandler();
    syslog(LOG_INFO, ApTmStrMonitorStarted);
    const int_t rc = TovikTimersConstruct(&GsApTmDataTimersControl);
    if (rc != 0)
    {
        syslog(LOG_INFO, ApTmStrErrSetTimers, strerror(rc));
        exit(1);
    }
    ApTmDaemonLoop();
    ApTovikPowerMainExitCode(0, 0);
}

// Another thread is already running the stop sequence. On the timer thread the pending
// cancellation of that sequence ends this thread; on the main thread the exit does.
[[noreturn]] void apTovikPowerAwaitEnd()
{
    (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    for (;;)
    {
        pause();
    }
}

} // namespace

void ApTovikPowerMainExit(int_t signalNumber)
{
    (void)signalNumber;
    const int savedErrno = errno;
    stopRequestedFlg.store(true);
    (void)sem_post(&stopWakeSem);
    errno = savedErrno;
}

void ApTovikPowerMainWaitStop()
{
    // Only SIGTERM wakes this thread: the SIGCHLD of every command the timer thread runs
    // would otherwise be delivered here, as the one thread not blocking it.
    sigset_t allButStop;
    (void)sigfillset(&allButStop);
    (void)sigdelset(&allButStop, SIGTERM);
    (void)pthread_sigmask(SIG_BLOCK, &allButStop, nullptr);
    while (!stopRequestedFlg.load())
    {
        // Returns on a post, or early with EINTR when the handler ran on this thread.
        (void)sem_wait(&stopWakeSem);
    }
}

// Runs in thread context: on the main thread after a stop request, or on the timer thread
// when a callback ends the daemon. Destroy does not wait for its own thread, and the exit
// destroys nothing the waiting main thread uses.
void ApTovikPowerMainExitCode(int_t signalNumber, int_t exitCode)
{
    (void)signalNumber;
    if (stopSequenceFlg.exchange(true))
    {
        apTovikPowerAwaitEnd();
    }
    (void)TovikTimersDestroy(&GsApTmDataTimersControl);
    ApTmExportDaemonStop();
    syslog(LOG_INFO, ApTmStrMonitorStopped);
    closelog();
    exit(exitCode);
}

int main(int argc, char** argv)
{
    ApTmDataInitialise();
    openlog(nullptr, LOG_PID, LOG_USER);
    ApTmDataParseArgs(argc, argv);
    ApTmExportCheckPaths();
    ApTmBoardActions();

    const TovikPowerArgs_t& args = GsApTmDataArguments;
    if (args.daemonFlg != 0)
    {
        apTovikPowerDaemonStart();
    }
    if (ApTmOptionsReadingsRun(&args))
    {
        ApTmBoardReadings();
    }
    exit(0);
}
