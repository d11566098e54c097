// Console services and the error exit: output written once and unchanged, the bounded buffer,
// the key read on a pseudo-terminal (time-out, no echo, attributes put back, also when a
// signal ends the process during the read) and on inputs that are not terminals.
#include "ApTovikCommon.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct ChildOutput
{
    std::string out;
    std::string err;
    int status = -1; // exit status, -1 when it did not exit
};

// Runs body in a child with standard output and error on pipes. The child ends with _exit(0)
// after body, so output that nothing flushed is lost, as it would be in a crash.
ChildOutput inChild(const std::function<void()>& body)
{
    int outPipe[2];
    int errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        body();
        _exit(0);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ChildOutput result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, 5000) > 0)
    {
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd >= 0 && fds[i].revents != 0)
            {
                char buffer[512];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
                else
                {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(StdioOutput, FormatsExactlyOnce)
{
    const ChildOutput r = inChild(
        []
        {
            ApTovikStdioPrintf("%s\n", "50%d");
            ApTovikStdioFprintf(stderr, "%s\n", "50%d");
            ApTovikStdioPrint("100%s and %n\n");
            ApTovikStdioFprint(stderr, "%x%%");
            ApTovikStdioFlush();
        });
    EXPECT_EQ(r.out, "50%d\n100%s and %n\n");
    EXPECT_EQ(r.err, "50%d\n%x%%");
}

TEST(StdioOutput, CutsFormattedTextAt256Characters)
{
    const std::string text300(300, 'x');
    const ChildOutput r = inChild(
        [&]
        {
            ApTovikStdioPrintf("%s", text300.c_str());
            ApTovikStdioPrintf("%s|", std::string(255, 'y').c_str());
            ApTovikStdioFprintf(stderr, "<%s>", text300.c_str());
            ApTovikStdioFlush();
        });
    EXPECT_EQ(r.out, std::string(256, 'x') + std::string(255, 'y') + "|");
    EXPECT_EQ(r.err, "<" + std::string(255, 'x'));
}

TEST(StdioOutput, PrintAddsNothingAndFlushPushesOutAnOpenLine)
{
    const ChildOutput r = inChild(
        []
        {
            ApTovikStdioPrint("abc");
            ApTovikStdioPrint("abc");
            ApTovikStdioPrint("\r line\r");
            ApTovikStdioFlush();
            ApTovikStdioPrint("lost: never flushed");
        });
    EXPECT_EQ(r.out, "abcabc\r line\r");
}

TEST(ErrorExit, NoPrintWritesNothingAndExitsThroughExit)
{
    const ChildOutput r = inChild(
        []
        {
            ApTovikStdioPrint("buffered");
            errno = ENOENT;
            ApTovikErrorPrintExit("fork(1)", 7, 1);
        });
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "buffered"); // exit flushes what was buffered
}

TEST(ErrorExit, PrintsTheSystemErrorText)
{
    const ChildOutput r = inChild(
        []
        {
            errno = ENOENT;
            ApTovikErrorPrintExit("chdir()", 1, 0);
        });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chdir(): No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// Standard input replaced for one test, put back afterwards.
class StdinSwap
{
  public:
    explicit StdinSwap(int fd) : saved_(dup(STDIN_FILENO))
    {
        if (fd >= 0)
        {
            dup2(fd, STDIN_FILENO);
        }
        else
        {
            close(STDIN_FILENO);
        }
    }
    ~StdinSwap()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    StdinSwap(const StdinSwap&) = delete;
    StdinSwap& operator=(const StdinSwap&) = delete;

  private:
    int saved_;
};

// A pseudo-terminal whose slave side is standard input; the test types on the master side.
class StdioKeyPty : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        ASSERT_NE(before_.c_lflag & ECHO, 0U);
        ASSERT_NE(before_.c_lflag & ICANON, 0U);
        stdin_ = std::make_unique<StdinSwap>(slave_);
    }
    void TearDown() override
    {
        stdin_.reset();
        close(slave_);
        close(master_);
    }

    tcflag_t lflag() const
    {
        struct termios now
        {
        };
        tcgetattr(slave_, &now);
        return now.c_lflag;
    }
    bool keyReadRunning() const
    {
        return (lflag() & (ECHO | ICANON)) == 0;
    }

    // Types bytes once the key read has switched echo and line mode off.
    std::thread typeWhenReading(std::string bytes)
    {
        return std::thread(
            [this, bytes]
            {
                const auto end = Clock::now() + milliseconds(3000);
                while (!keyReadRunning() && Clock::now() < end)
                {
                    std::this_thread::sleep_for(milliseconds(2));
                }
                EXPECT_EQ(write(master_, bytes.data(), bytes.size()),
                          static_cast<ssize_t>(bytes.size()));
            });
    }

    // What the terminal has written back (an echo, say) within the given time.
    std::string echoed(milliseconds within)
    {
        std::string text;
        pollfd fd{master_, POLLIN, 0};
        while (poll(&fd, 1, static_cast<int>(within.count())) > 0)
        {
            char buffer[64];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
            {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    void expectAttributesAsBefore() const
    {
        struct termios after
        {
        };
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], before_.c_cc[VTIME]);
    }

    int master_ = -1;
    int slave_ = -1;
    struct termios before_
    {
    };
    std::unique_ptr<StdinSwap> stdin_;
};

TEST_F(StdioKeyPty, TimesOutAfterHalfASecondAndRestoresTheTerminal)
{
    const auto start = Clock::now();
    EXPECT_EQ(ApTovikStdioGetKey(1, 5), -1);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(400));
    EXPECT_LT(elapsed, milliseconds(1500));
    expectAttributesAsBefore();
    struct sigaction action
    {
    };
    ASSERT_EQ(sigaction(SIGINT, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "the read's signal handler outlived it";
}

TEST_F(StdioKeyPty, WaitsForOneKeyWithoutEchoOrEnter)
{
    std::thread typist = typeWhenReading("q");
    EXPECT_EQ(ApTovikStdioGetKey(0, 0), 113);
    typist.join();
    EXPECT_EQ(echoed(milliseconds(100)), "");
    expectAttributesAsBefore();
}

TEST_F(StdioKeyPty, KeyWithinTheWaitEndsItAtOnceAndByte255IsAKey)
{
    std::thread typist = typeWhenReading("\xff");
    const auto start = Clock::now();
    EXPECT_EQ(ApTovikStdioGetKey(1, 50), 255);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    typist.join();
    expectAttributesAsBefore();
}

TEST_F(StdioKeyPty, DelayUsesItsLowEightBitsOnly)
{
    const auto start = Clock::now();
    EXPECT_EQ(ApTovikStdioGetKey(1, 256), -1); // 256 tenths wait as 0
    EXPECT_LT(Clock::now() - start, milliseconds(200));
    expectAttributesAsBefore();
}

TEST(StdioKeyInput, EndOfInputThatIsNoTerminalGivesNoKeyAtOnce)
{
    for (const bool waitForKey : {false, true})
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[1]);
        StdinSwap swap(fds[0]);
        const auto start = Clock::now();
        EXPECT_EQ(ApTovikStdioGetKey(waitForKey ? 0 : 1, 5), -1);
        EXPECT_LT(Clock::now() - start, milliseconds(100));
        close(fds[0]);
    }
}

TEST(StdioKeyInput, ByteFromAPipeIsAKey)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "z", 1), 1);
    StdinSwap swap(fds[0]);
    EXPECT_EQ(ApTovikStdioGetKey(1, 5), 'z');
    close(fds[0]);
    close(fds[1]);
}

// A closed standard input can never deliver a key: the result must end a refresh loop
// (anything but -1) instead of letting it spin.
TEST(StdioKeyInput, UnreadableInputIsNotANoKeyResult)
{
    StdinSwap swap(-1);
    EXPECT_EQ(ApTovikStdioGetKey(1, 5), -2);
}

struct SignalCase
{
    int signal;
    bool ignored;       // the process had the signal ignored before the read
    bool endsByDefault; // false: the default action leaves the process running
};

std::string signalName(int sig)
{
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr && sig < SIGRTMIN)
    {
        return abbrev;
    }
    return sig == SIGRTMAX ? "RTMAX" : "RTMIN" + std::to_string(sig - SIGRTMIN);
}

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << signalName(c.signal) << (c.ignored ? " ignored" : "");
}

class StdioKeySignal : public StdioKeyPty, public ::testing::WithParamInterface<SignalCase>
{
};

// The signal arrives while the read waits with echo and line mode off. A signal that ends
// the process must leave the terminal as it was; an ignored or harmless one must leave the
// read waiting.
TEST_P(StdioKeySignal, TerminalIsRestoredBeforeTheProcessEnds)
{
    const SignalCase c = GetParam();
    if (c.signal >= SIGRTMIN && tovik_test::underEmulation())
    {
        GTEST_SKIP() << "a user-mode emulator keeps real-time signals for itself";
    }
    const bool survives = c.ignored || !c.endsByDefault;
    const pid_t pid = fork();
    if (pid == 0)
    {
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (c.ignored)
        {
            signal(c.signal, SIG_IGN);
        }
        _exit(ApTovikStdioGetKey(0, 0) & 0xff);
    }
    ASSERT_GT(pid, 0);
    const auto end = Clock::now() + milliseconds(3000);
    while (!keyReadRunning() && Clock::now() < end)
    {
        std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_TRUE(keyReadRunning());
    ASSERT_EQ(kill(pid, c.signal), 0);
    if (survives)
    {
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_EQ(write(master_, "x", 1), 1);
    }
    int status = 0;
    // A signal that never arrives must fail the case, not hang the suite.
    const bool ended = tovik_test::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                           milliseconds(5000), milliseconds(5));
    if (!ended)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the key read did not end after " << signalName(c.signal);
    }
    if (survives)
    {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 'x');
    }
    else
    {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    expectAttributesAsBefore();
}

// Every kind of default action: end, end with a core, and the real-time signals at both
// ends of their range; a harmless one and an ignored one for contrast.
INSTANTIATE_TEST_SUITE_P(
    Signals, StdioKeySignal,
    ::testing::Values(SignalCase{SIGINT, false, true}, SignalCase{SIGTERM, false, true},
                      SignalCase{SIGHUP, false, true}, SignalCase{SIGQUIT, false, true},
                      SignalCase{SIGUSR1, false, true}, SignalCase{SIGUSR2, false, true},
                      SignalCase{SIGALRM, false, true}, SignalCase{SIGPIPE, false, true},
                      SignalCase{SIGABRT, false, true}, SignalCase{SIGXCPU, false, true},
                      SignalCase{SIGVTALRM, false, true}, SignalCase{SIGPROF, false, true},
                      SignalCase{SIGIO, false, true}, SignalCase{SIGPWR, false, true},
                      SignalCase{SIGSYS, false, true}, SignalCase{SIGRTMIN, false, true},
                      SignalCase{SIGRTMIN + 1, false, true}, SignalCase{SIGRTMAX, false, true},
                      SignalCase{SIGWINCH, false, false}, SignalCase{SIGINT, true, true}),
    [](const ::testing::TestParamInfo<SignalCase>& param) {
        return signalName(param.param.signal) + (param.param.ignored ? "Ignored" : "");
    });

} // namespace
