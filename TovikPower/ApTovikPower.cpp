// Program entry: opens the log, parses the command line, applies the settings, then runs the
// readings display, or becomes the monitoring daemon, detached or (-foreground) as the process
// a service manager started. Also the daemon's stop: its signal handlers, the main thread's
// wait for a stop request, and the stop sequence.
#include "ApTovikPower.h"
#include "ApTmExport.h"
#include "ApTmStr.h"

#include "ApTovikCommon.h"

#include <array>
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

// SIGTERM and the signals a user or a terminal sends to end a program: each is a stop request.
constexpr std::array<int, 4> kStopSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Signals whose default action would end the daemon without a word. Caught rather than
// ignored: a caught signal is back at its default in every command the daemon starts.
constexpr std::array<int, 4> kQuietSignals = {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE};

void apTovikPowerQuietSignal(int signalNumber)
{
    (void)signalNumber;
}

void apTovikPowerHandledSignals(sigset_t* pSet)
{
    (void)sigemptyset(pSet);
    for (const int sig : kStopSignals)
    {
        (void)sigaddset(pSet, sig);
    }
    for (const int sig : kQuietSignals)
    {
        (void)sigaddset(pSet, sig);
    }
}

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

// Whatever the launcher left open (a pipe it waits on for end of file, say) would otherwise
// stay open for the daemon's life. The log's socket goes too, so the log is closed first and
// reconnects by itself, rather than writing to a number something else may take.
void apTovikPowerCloseInherited()
{
    constexpr unsigned kFirst = STDERR_FILENO + 1;
    closelog();
    if (close_range(kFirst, ~0U, 0) != 0)
    {
        const long limit = sysconf(_SC_OPEN_MAX);
        for (long fd = kFirst; fd < limit; ++fd)
        {
            (void)close(static_cast<int>(fd));
        }
    }
}

void apTovikPowerFork(const char_t* pStep, bool daemonFlg)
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
    if (daemonFlg)
    {
        apTovikPowerCloseInherited();
    }
    openlog(nullptr, LOG_PID, LOG_DAEMON);
}

// Puts /dev/null on descriptors 0 to lastAlways, and on any other of 0 to 2 that is closed.
// Left closed, the syslog socket, a timer or the bus device would take those numbers, and
// the commands the daemon runs would inherit them as their standard streams.
void apTovikPowerNullStdio(int lastAlways)
{
    const int fd = open(kDevNull, O_RDWR | O_CLOEXEC);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
    {
        const bool closed = fcntl(target, F_GETFD) < 0;
        if (fd >= 0 && fd != target && (target <= lastAlways || closed))
        {
            (void)dup2(fd, target);
        }
    }
    if (fd > STDERR_FILENO)
    {
        close(fd);
    }
    else if (fd >= 0)
    {
        (void)fcntl(fd, F_SETFD, 0);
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
    for (const int sig : kStopSignals)
    {
        if (sigaction(sig, &action, nullptr) != 0)
        {
            apTovikPowerStartFail(ApTmStrSigaction, false);
        }
    }
    action.sa_handler = apTovikPowerQuietSignal;
    action.sa_flags = SA_RESTART;
    for (const int sig : kQuietSignals)
    {
        if (sigaction(sig, &action, nullptr) != 0)
        {
            apTovikPowerStartFail(ApTmStrSigaction, false);
        }
    }
    // Until the main thread waits, they stay pending. The timer thread, started after this,
    // keeps them blocked for good: no tick or command of it is ever interrupted by one.
    sigset_t handled;
    apTovikPowerHandledSignals(&handled);
    (void)pthread_sigmask(SIG_BLOCK, &handled, nullptr);
}

// Both forms from their handler on: the monitor runs until a stop is requested.
[[noreturn]] void apTovikPowerMonitor()
{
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

[[noreturn]] void apTovikPowerDaemonStart()
{
    // Whatever stdio still buffers would otherwise be written once by every process below.
    (void)fflush(nullptr);
    apTovikPowerFork(ApTmStrFork1, false);
    if (setsid() == -1)
    {
        apTovikPowerStartFail(ApTmStrSetsid, true);
    }
    apTovikPowerFork(ApTmStrFork2, true);
    // The daemon's own mask is 0; its commands get the one the program was started with.
    ApTmDaemonCommandUmask(umask(0));
    if (chdir(kRootDir) < 0)
    {
        apTovikPowerStartFail(ApTmStrChdir, true);
    }
    apTovikPowerNullStdio(STDERR_FILENO);
    apTovikPowerMonitor();
}

// Under a service manager: no fork, so the manager's main process is the daemon and sees its
// exit status; standard output and error stay as given (the journal, for the commands too).
[[noreturn]] void apTovikPowerForegroundStart()
{
    (void)fflush(nullptr);
    apTovikPowerCloseInherited();
    openlog(nullptr, LOG_PID, LOG_DAEMON);
    const mode_t startMask = umask(0);
    (void)umask(startMask);
    ApTmDaemonCommandUmask(startMask);
    if (chdir(kRootDir) < 0)
    {
        apTovikPowerStartFail(ApTmStrChdir, true);
    }
    apTovikPowerNullStdio(STDIN_FILENO);
    ApTmNotifyTake();
    apTovikPowerMonitor();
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
    // Only the handled signals reach this thread: the SIGCHLD of every command the timer
    // thread runs would otherwise be delivered here, as the one thread not blocking it.
    sigset_t others;
    sigset_t handled;
    (void)sigfillset(&others);
    apTovikPowerHandledSignals(&handled);
    for (int sig = 1; sig < NSIG; ++sig)
    {
        if (sigismember(&handled, sig) == 1)
        {
            (void)sigdelset(&others, sig);
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &others, nullptr);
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
    ApTmNotifySend(ApTmStrNotifyStopping);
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
    const TovikPowerArgs_t& args = GsApTmDataArguments;
    const bool foregroundDaemon = args.daemonFlg != 0 && args.foregroundFlg == 1;
    if (foregroundDaemon)
    {
        openlog(nullptr, LOG_PID, LOG_DAEMON);
    }
    ApTmExportCheckPaths();
    ApTmBoardActions();

    if (foregroundDaemon)
    {
        apTovikPowerForegroundStart();
    }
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
