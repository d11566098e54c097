// Console services: every text is formatted once, into a bounded buffer, and written unchanged;
// single keys are read from the terminal without echo or line editing.
#include "ApTovikCommon.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <termios.h>
#include <unistd.h>

namespace
{
constexpr size_t STDIO_BUFFER_SIZE = 257; // 256 characters of text and the terminating zero
constexpr uint_t STDIO_VTIME_MASK = 0xff; // VTIME is one byte: 256 tenths wait as 0

// While the terminal is without echo, every signal whose default action ends the process
// gets a handler that puts the attributes back first: all of them, the real-time ones
// included, except these, whose default does not end it, and the two that cannot be caught.
constexpr auto STDIO_HARMLESS_SIGNALS = std::to_array<int>(
    {SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU, SIGKILL, SIGSTOP});
// Everything the handler touches is set before it can run.
struct termios sSavedTermAttr;
std::array<struct sigaction, NSIG> sPreviousActions;
using StdioCaught = std::array<bool, NSIG>;

bool stdioEndsProcess(int signalNumber)
{
    for (const int harmless : STDIO_HARMLESS_SIGNALS)
    {
        if (harmless == signalNumber)
        {
            return false;
        }
    }
    if (signalNumber >= SIGRTMIN && signalNumber <= SIGRTMAX)
    {
        return true;
    }
    // The numbers between the standard signals and SIGRTMIN are the C library's own.
    return signalNumber <= SIGSYS;
}

void stdioRestoreOnSignal(int signalNumber)
{
    const int savedErrno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &sSavedTermAttr);
    if (signalNumber > 0 && signalNumber < NSIG)
    {
        // The signal stays blocked until this handler returns, then meets its old action.
        sigaction(signalNumber, &sPreviousActions[static_cast<size_t>(signalNumber)], nullptr);
        raise(signalNumber);
    }
    errno = savedErrno;
}

// Handlers only for signals that would otherwise act: an ignored one stays ignored.
StdioCaught stdioCatchFatalSignals(const struct termios& attr)
{
    StdioCaught caught{};
    sSavedTermAttr = attr;
    struct sigaction action
    {
    };
    action.sa_handler = stdioRestoreOnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
    {
        const auto i = static_cast<size_t>(sig);
        if (stdioEndsProcess(sig) && sigaction(sig, nullptr, &sPreviousActions[i]) == 0 &&
            sPreviousActions[i].sa_handler != SIG_IGN)
        {
            caught[i] = sigaction(sig, &action, nullptr) == 0;
        }
    }
    return caught;
}

void stdioReleaseFatalSignals(const StdioCaught& caught)
{
    for (int sig = 1; sig < NSIG; ++sig)
    {
        const auto i = static_cast<size_t>(sig);
        if (caught[i])
        {
            sigaction(sig, &sPreviousActions[i], nullptr);
        }
    }
}

int_t stdioReadByte()
{
    unsigned char byte = 0;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count == 1)
    {
        return byte;
    }
    // End of input, the time-out, or an interrupted wait: no key came. A descriptor that can
    // never deliver a key ends the caller's wait for one instead of letting it spin.
    if (count == 0 || errno == EINTR || errno == EAGAIN)
    {
        return -1;
    }
    return -2;
}

// The one formatting pass: the result is written as it stands, never read as a format again.
__attribute__((format(printf, 2, 0))) void stdioFormatAndWrite(FILE* pStream, const char_t* pFormat,
                                                               va_list args)
{
    char_t buffer[STDIO_BUFFER_SIZE] = {};
    if (vsnprintf(buffer, sizeof(buffer), pFormat, args) < 0)
    {
        buffer[0] = '\0';
    }
    ApTovikStdioFprint(pStream, buffer);
}
} // namespace

void ApTovikStdioPrintf(const char_t* pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    stdioFormatAndWrite(stdout, pFormat, args);
    va_end(args);
}

void ApTovikStdioPrint(const char_t* pString)
{
    ApTovikStdioFprint(stdout, pString);
}

void ApTovikStdioFprintf(FILE* pStream, const char_t* pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    stdioFormatAndWrite(pStream, pFormat, args);
    va_end(args);
}

void ApTovikStdioFprint(FILE* pStream, const char_t* pString)
{
    if (pStream != nullptr && pString != nullptr)
    {
        fputs(pString, pStream);
    }
}

void ApTovikStdioFlush()
{
    fflush(stdout);
}

int_t ApTovikStdioGetKey(bool_t noWaitFlg, uint_t delay100mS)
{
    struct termios origTermAttr
    {
    };
    if (tcgetattr(STDIN_FILENO, &origTermAttr) != 0)
    {
        return stdioReadByte();
    }
    struct termios newTermAttr = origTermAttr;
    newTermAttr.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    if (noWaitFlg == 1)
    {
        newTermAttr.c_cc[VTIME] = static_cast<cc_t>(delay100mS & STDIO_VTIME_MASK);
        newTermAttr.c_cc[VMIN] = 0;
    }
    else
    {
        newTermAttr.c_cc[VTIME] = 0;
        newTermAttr.c_cc[VMIN] = 1;
    }
    const auto caught = stdioCatchFatalSignals(origTermAttr);
    tcsetattr(STDIN_FILENO, TCSANOW, &newTermAttr);
    const int_t key = stdioReadByte();
    tcsetattr(STDIN_FILENO, TCSANOW, &origTermAttr);
    stdioReleaseFatalSignals(caught);
    return key;
}
