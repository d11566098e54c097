// The monitoring daemon end to end: the built TovikPower started with -d on a simulated board
// whose state the test changes while it runs. Ticks are followed through the readings
// transfers in the trace; the commands the daemon runs leave their traces in files.
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syslog.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using namespace tovik_test;
using Clock = std::chrono::steady_clock;

constexpr int kReadingsCmd = 32;
constexpr int kGpioCmd = 38;
constexpr char kStarted[] = "Monitor started\n";
constexpr char kStopped[] = "Monitor stopped\n";

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

// The value of a /proc/PID/status line, as written there.
std::string procStatusText(pid_t pid, const std::string& field)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind(field + ":\t", 0) == 0)
        {
            return line.substr(field.size() + 2);
        }
    }
    return "";
}

// The target of a descriptor of another process, "" when it is not open.
std::string fdTargetOf(pid_t pid, int fd)
{
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "" : target.string();
}

std::string strError(int code)
{
    return std::strerror(code);
}

// Fields of /proc/PID/task/TID/stat after the command name; index 0 is the state.
std::vector<std::string> taskStat(pid_t pid, pid_t tid)
{
    const std::string stat =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::vector<std::string> fields;
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
    {
        return fields;
    }
    std::istringstream in(stat.substr(paren + 2));
    for (std::string f; in >> f;)
    {
        fields.push_back(f);
    }
    return fields;
}

class DaemonTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        killDaemon();
        for (const auto& entry : std::filesystem::directory_iterator(sim_.dir()))
        {
            if (entry.path().filename().string().rfind("sanitizer", 0) == 0)
            {
                ADD_FAILURE() << "sanitizer report " << entry.path() << ":\n"
                              << readFile(entry.path());
            }
        }
    }

    // Never signal a pid that was not found: kill(-1, ...) as root reaches every process.
    int signalDaemon(int sig) const
    {
        if (daemon_ <= 1)
        {
            ADD_FAILURE() << "no daemon pid to signal";
            return -1;
        }
        return kill(daemon_, sig);
    }

    // Kills the daemon and every command it runs: they share its process group.
    void killDaemon()
    {
        // A daemon that is gone may have left its pid to an unrelated process.
        if (daemon_ <= 1 || exitStatus().has_value() || !processAlive(daemon_))
        {
            return;
        }
        const pid_t group = getpgid(daemon_);
        if (group > 1 && group != getpgrp() && group != getpid())
        {
            kill(-group, SIGKILL);
        }
        kill(daemon_, SIGKILL);
    }

    std::string path(const std::string& name) const
    {
        return sim_.dir() + "/" + name;
    }

    // A shell command appending one line to a file of the test.
    std::string note(const std::string& text, const std::string& name = "events") const
    {
        return "echo " + text + " >> '" + path(name) + "'";
    }

    // Sanitizer reports of the daemon would go to its /dev/null; they go to files instead.
    std::vector<std::string> sanitizerEnv() const
    {
        std::vector<std::string> env;
        for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        {
            const char* value = getenv(name);
            if (value != nullptr)
            {
                env.push_back(std::string(name) + "=" + value + ":log_path=" + path("sanitizer"));
            }
        }
        return env;
    }

    RunResult runStarter(std::vector<std::string> args)
    {
        RunOptions opts;
        opts.env = sanitizerEnv();
        opts.timeout = 10s;
        opts.drainAfterExit = 300ms;
        return runPower(sim_, std::move(args), opts);
    }

    // Starts TovikPower with args (board 0 and -d included by the caller) and finds the
    // daemon by its "Monitor started" line.
    void start(std::vector<std::string> args)
    {
        starter_ = runStarter(std::move(args));
        ASSERT_TRUE(starter_.exited(0)) << starter_;
        ASSERT_TRUE(waitFor([&] { return findDaemon(); }, 5s)) << "no \"Monitor started\"";
    }

    bool findDaemon()
    {
        for (const auto& r : sim_.log())
        {
            if (r.text == kStarted)
            {
                daemon_ = r.pid;
                return true;
            }
        }
        return false;
    }

    std::vector<LogRecord> daemonLogRecords() const
    {
        std::vector<LogRecord> out;
        for (auto& r : sim_.log())
        {
            if (r.pid == daemon_)
            {
                out.push_back(r);
            }
        }
        return out;
    }

    // The daemon's log texts after "Monitor started".
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const auto& r : daemonLogRecords())
        {
            // Each command's outcome line has tests of its own (test_daemon_events).
            if (r.text != kStarted && r.text.rfind("Command for ", 0) != 0)
            {
                out.push_back(r.text);
            }
        }
        return out;
    }

    std::vector<TraceRecord> readings() const
    {
        std::vector<TraceRecord> out;
        for (auto& r : sim_.xfers())
        {
            if (r.pid == daemon_ && r.cmd == kReadingsCmd)
            {
                out.push_back(r);
            }
        }
        return out;
    }

    // The daemon has prepared the board (its GPIO assignment read is its last step).
    bool waitPrepared()
    {
        return waitFor(
            [&]
            {
                for (const auto& x : sim_.xfers())
                {
                    if (x.pid == daemon_ && x.cmd == kGpioCmd)
                    {
                        return true;
                    }
                }
                return false;
            },
            3s);
    }

    bool waitReadings(size_t count, Millis timeout = 3s)
    {
        return waitFor([&] { return readings().size() >= count; }, timeout);
    }

    // Waits for a tick whose readings come after the first `after` ones and match pred.
    bool waitReading(size_t after, const std::function<bool(const TraceRecord&)>& pred,
                     Millis timeout = 3s)
    {
        return waitFor(
            [&]
            {
                const auto all = readings();
                for (size_t i = after; i < all.size(); ++i)
                {
                    if (all[i].err == 0 && pred(all[i]))
                    {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

    std::optional<int> exitStatus() const { return exitStatusOf(sim_, daemon_); }

    // The status the daemon exited with, or -1 when it did not exit in time.
    int waitExit(Millis timeout = 3s) { return waitExitOf(sim_, daemon_, timeout); }

    int terminate()
    {
        EXPECT_EQ(signalDaemon(SIGTERM), 0);
        return waitExit();
    }

    // The process between the two forks: it exits 0 as the starter does.
    pid_t firstChildPid() const
    {
        const auto exits = sim_.exits();
        EXPECT_GE(exits.size(), 2u);
        pid_t firstChild = -1;
        for (const auto& e : exits)
        {
            if (e.pid == starter_.pid)
            {
                EXPECT_EQ(e.status, 0) << "starter";
            }
            else if (e.pid != daemon_)
            {
                EXPECT_EQ(firstChild, -1) << "a second intermediate process " << e.pid;
                EXPECT_EQ(e.status, 0) << "first child";
                firstChild = e.pid;
            }
        }
        return firstChild;
    }

    SimSystem sim_;
    RunResult starter_;
    pid_t daemon_ = -1;
};

uint8_t statusOf(const TraceRecord& r)
{
    return r.data.empty() ? 0 : r.data[0];
}

unsigned v2RawOf(const TraceRecord& r)
{
    return r.data.size() < 5 ? 0 : r.data[3] | (r.data[4] << 8);
}

// ---- start-up ----------------------------------------------------------------------------

TEST_F(DaemonTest, DetachesWithNullStreamsInTheRootDirectory)
{
    sim_.set("status", "0x10");
    const std::string probe =
        "( umask; pwd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; grep ^SigBlk "
        "/proc/$$/status ) > '" +
        path("probe") + "'";
    // A mask unlike the daemon's own 0 and unlike the usual 022, so that it shows who set it.
    const mode_t testMask = umask(027);
    ASSERT_NO_FATAL_FAILURE(start({"0", "-wdm=0", probe, "-d"}));
    umask(testMask);
    EXPECT_TRUE(starter_.out.empty() && starter_.err.empty()) << starter_;

    // The starter and the first child exit 0; the daemon is not the leader of the new
    // session, so it can never regain a terminal.
    const pid_t firstChild = firstChildPid();
    ASSERT_GT(firstChild, 0);
    EXPECT_EQ(getsid(daemon_), firstChild);
    EXPECT_NE(getsid(daemon_), daemon_);
    const auto stat = taskStat(daemon_, daemon_);
    ASSERT_GT(stat.size(), 4u);
    EXPECT_EQ(stat[4], "0") << "controlling terminal";
    for (int fd = 0; fd <= 2; ++fd)
    {
        char link[64];
        const std::string proc = "/proc/" + std::to_string(daemon_) + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
        ASSERT_GT(n, 0) << proc;
        EXPECT_EQ(std::string(link, n), "/dev/null") << proc;
    }

    // The command inherits the daemon's directory and standard streams, and gets the mask the
    // program was started with (the daemon's own is 0).
    ASSERT_TRUE(waitFor([&] { return fileLines(path("probe")).size() == 6; }, 3s));
    EXPECT_EQ(fileLines(path("probe")),
              (std::vector<std::string>{"0027", "/", "/dev/null", "/dev/null", "/dev/null",
                                        "SigBlk:\t0000000000000000"}));
    EXPECT_EQ(procStatusText(daemon_, "Umask"), "0000");

    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"Watchdog signalled", kStopped}));
}

// Facility LOG_USER before the first fork and LOG_DAEMON after each fork, LOG_PID and
// no identity throughout, every line at LOG_INFO.
TEST_F(DaemonTest, LogsAsUserBeforeTheForkAndAsDaemonAfter)
{
    ASSERT_NO_FATAL_FAILURE(start({"0", "-d"}));
    EXPECT_EQ(terminate(), 0);
    const pid_t firstChild = firstChildPid();

    std::vector<std::pair<pid_t, int>> opens;
    bool closed = false;
    for (const auto& r : sim_.logAll())
    {
        if (r.event == "openlog")
        {
            EXPECT_EQ(r.ident, "");
            EXPECT_EQ(r.options, LOG_PID);
            opens.emplace_back(r.pid, r.facility);
        }
        else if (r.event == "syslog")
        {
            EXPECT_EQ(r.pid, daemon_) << r;
            EXPECT_EQ(r.facility, LOG_DAEMON) << r;
            EXPECT_EQ(r.priority, LOG_INFO) << r;
        }
        else if (r.event == "closelog")
        {
            EXPECT_EQ(r.pid, daemon_);
            closed = true;
        }
    }
    EXPECT_EQ(opens,
              (std::vector<std::pair<pid_t, int>>{
                  {starter_.pid, LOG_USER}, {firstChild, LOG_DAEMON}, {daemon_, LOG_DAEMON}}));
    EXPECT_TRUE(closed);
    EXPECT_EQ(events(), (std::vector<std::string>{kStopped}));
}

// A thread stack larger than the address space allowed makes the timer thread's creation
// fail; the daemon logs it and ends with status 1 at once, without the stop sequence.
TEST_F(DaemonTest, TimerServiceFailureIsLoggedAndEndsWithOne)
{
    if (getenv("TSAN_OPTIONS") != nullptr || getenv("ASAN_OPTIONS") != nullptr)
    {
        GTEST_SKIP() << "sanitizer runtimes need more address space than the limit leaves";
    }
    if (underEmulation())
    {
        GTEST_SKIP() << "the emulator cannot start its own thread under the limit";
    }
    RunOptions opts;
    opts.program = "/bin/sh";
    opts.timeout = 10s;
    opts.drainAfterExit = 300ms;
    starter_ = run(sim_,
                   {"sh", "-c", "ulimit -s 1048576 && ulimit -v 204800 && exec \"$0\" 0 -d",
                    envPath("TOVIKPOWER_BIN")},
                   opts);
    ASSERT_TRUE(starter_.exited(0)) << starter_;
    ASSERT_TRUE(waitFor([&] { return findDaemon(); }, 5s));
    EXPECT_EQ(waitExit(), 1);
    EXPECT_EQ(events(), std::vector<std::string>{
                            " *ERROR* Failed to set timers control: " + strError(EAGAIN) + "\n"});
}

TEST_F(DaemonTest, SettingsFailureEndsInTheForegroundBeforeAnyFork)
{
    sim_.set("fault.33", "errno:5");
    const RunResult r = runStarter({"0", "-fan=1", "-d"});
    EXPECT_TRUE(r.exited(5)) << r;
    EXPECT_NE(r.err.find(" *ERROR* Failed to set the CPU fan state: " + strError(5)),
              std::string::npos)
        << r;
    const auto log = sim_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].pid, r.pid);
    EXPECT_EQ(log[0].facility, LOG_USER);
    const auto exits = sim_.exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].pid, r.pid);
}

// The daemon's own preparation of the board, after the foreground set-up succeeded.
struct PrepareFailure
{
    const char* name;
    int failingTransfer; // counted from the daemon's first transfer
    const char* line;    // the log line, "%s" for the system's text
};

void PrintTo(const PrepareFailure& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonPrepareTest : public DaemonTest, public ::testing::WithParamInterface<PrepareFailure>
{
};

TEST_P(DaemonPrepareTest, LogsTheFailureAndStopsWithItsCode)
{
    const PrepareFailure& c = GetParam();
    // The foreground set-up makes the same transfers for "0 -d" as for "0 x" (settings only).
    const RunResult setup = runStarter({"0", "x"});
    ASSERT_TRUE(setup.exited(0)) << setup;
    const int setupTransfers = std::stoi(sim_.get("transfers").value());
    sim_.set("transfers", "0");
    sim_.clearTrace();
    sim_.clearExits();
    sim_.set("fail_from", std::to_string(setupTransfers + c.failingTransfer));

    ASSERT_NO_FATAL_FAILURE(start({"0", "-pwrm=1", "-d"}));
    const int status = waitExit();
    int failed = 0;
    for (const auto& x : sim_.xfers())
    {
        if (x.pid == daemon_ && x.err != 0)
        {
            failed = x.err;
            break;
        }
    }
    ASSERT_NE(failed, 0) << "no failing transfer in the daemon";
    EXPECT_EQ(status, failed) << "exit status is the failed operation's code";
    char line[256];
    std::snprintf(line, sizeof(line), c.line, strError(failed).c_str());
    EXPECT_EQ(events(), (std::vector<std::string>{line, kStopped}));
    EXPECT_TRUE(readings().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DaemonPrepareTest,
    // Construction reads the information block and the base address; the calibrations are
    // six select-and-read pairs; then comes the GPIO assignment read.
    ::testing::Values(PrepareFailure{"Construction", 1, " *ERROR* Failed to access target board"},
                      PrepareFailure{"Calibrations", 3,
                                     " *ERROR* Failed to read the calibrations: %s\n"},
                      PrepareFailure{"GpioPins", 15, " *ERROR* Failed to get the GPIO pins: %s\n"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---- monitors ----------------------------------------------------------------------------

TEST_F(DaemonTest, PowerModeZeroFiresOnceForGood)
{
    sim_.set("status", "0x01");
    ASSERT_NO_FATAL_FAILURE(start({"0", "-pwrm=0", note("power"), "-d"}));
    ASSERT_TRUE(waitFor([&] { return fileLines(path("events")).size() == 1; }, 3s));
    // Switched off: no further readings at all, whatever bit 0 does.
    sim_.set("status", "0x00");
    std::this_thread::sleep_for(1200ms);
    sim_.set("status", "0x01");
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(readings().size(), 1u);
    EXPECT_EQ(fileLines(path("events")), std::vector<std::string>{"power"});
    EXPECT_EQ(events(), std::vector<std::string>{"Power on/off triggered"});
    EXPECT_EQ(terminate(), 0);
}

// Mode 1 re-arms one tick after a trigger whatever bit 0 shows: a held bit fires every
// second tick. Each run records how many readings had been taken.
TEST_F(DaemonTest, PowerModeOneWithTheBitHeldFiresEverySecondTick)
{
    sim_.set("status", "0x01");
    const std::string tick =
        "grep -c ' R i2c_block 32 0 17 ' '" + path("trace") + "' >> '" + path("events") + "'";
    ASSERT_NO_FATAL_FAILURE(start({"0", "-pwrm=1", tick, "-d"}));
    ASSERT_TRUE(waitReadings(6, 8s));
    sim_.set("status", "0x00");
    const size_t cleared = readings().size();
    ASSERT_TRUE(waitReadings(cleared + 2));
    EXPECT_EQ(terminate(), 0);
    const auto runs = fileLines(path("events"));
    ASSERT_GE(runs.size(), 3u);
    for (size_t i = 0; i < runs.size(); ++i)
    {
        EXPECT_EQ(runs[i], std::to_string(1 + 2 * i));
    }
    const auto texts = events();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Power on/off triggered"),
              static_cast<long>(runs.size()));
}

// V2 engineering value = span * (zero + raw) in double precision.
struct V2Case
{
    const char* name;
    const char* minimum;               // the -v2min= value
    const char* calibration;           // calib.1: zero span
    double zero, span;                 // the same, as the board's single-precision values
    std::vector<unsigned> raws;        // V2 counts, one tick each
    std::vector<std::string> expected; // "below@<raw>" / "above@<raw>"
};

void PrintTo(const V2Case& c, std::ostream* os)
{
    *os << c.name;
}

class DaemonV2Test : public DaemonTest, public ::testing::WithParamInterface<V2Case>
{
};

TEST_P(DaemonV2Test, FiresOnCrossingTheSingleThreshold)
{
    const V2Case& c = GetParam();
    sim_.set("calib.1", c.calibration);
    sim_.set("v2", std::to_string(c.raws.front()));
    ASSERT_NO_FATAL_FAILURE(
        start({"0", "-v2min=" + std::string(c.minimum), note("below"), note("above"), "-d"}));
    size_t seen = 0;
    for (const unsigned raw : c.raws)
    {
        sim_.set("v2", std::to_string(raw));
        ASSERT_TRUE(waitReading(seen, [&](const TraceRecord& r) { return v2RawOf(r) == raw; }))
            << "no tick read raw " << raw;
        seen = readings().size();
    }
    // One more tick, so that the last reading's events are complete.
    ASSERT_TRUE(waitReadings(seen + 1));
    EXPECT_EQ(terminate(), 0);

    std::vector<std::string> lines;
    std::vector<std::string> commands;
    for (const auto& e : c.expected)
    {
        const bool below = e.rfind("below", 0) == 0;
        const double v = c.span * (c.zero + std::stod(e.substr(e.find('@') + 1)));
        char line[64];
        std::snprintf(line, sizeof(line), below ? "V2+ < minimum=%f" : "V2+ >= minumim=%f", v);
        lines.push_back(line);
        commands.push_back(below ? "below" : "above");
    }
    lines.push_back(kStopped);
    EXPECT_EQ(events(), lines);
    EXPECT_EQ(fileLines(path("events")), commands);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, DaemonV2Test,
    ::testing::Values(
        // span 0.25: 45 is 11.25, 46 exactly 11.5, 47 11.75.
        V2Case{"BelowThenBackAtExactlyTheMinimum",
               "11.5",
               "0 0.25",
               0,
               0.25,
               {45, 45, 46, 47, 45},
               {"below@45", "above@46", "below@45"}},
        V2Case{"AboveAtStartIsQuiet", "11.5", "0 0.25", 0, 0.25, {47, 46}, {}},
        // 11 + 0.39999998f lies between the single-precision 11.4 (11.3999996...) and the
        // double 11.4: never below the minimum, and back at it after a fall.
        V2Case{"SinglePrecisionMinimum",
               "11.4",
               "0x3ecccccc 1",
               0.39999997615814209,
               1,
               {11, 11, 10, 11},
               {"below@10", "above@11"}},
        V2Case{"InfiniteMinimumFiresOnceAndNeverReturns",
               "inf",
               "0 0.25",
               0,
               0.25,
               {47, 45},
               {"below@47"}},
        V2Case{"MinusInfinityNeverFires", "-inf", "0 0.25", 0, 0.25, {45, 47}, {}},
        V2Case{"NotANumberNeverFires", "nan", "0 0.25", 0, 0.25, {45, 47}, {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(DaemonTest, WatchdogFiresOncePerRisingEdge)
{
    sim_.set("status", "0x10");
    ASSERT_NO_FATAL_FAILURE(start({"0", "-wdm=0", note("wdog"), "-d"}));
    ASSERT_TRUE(waitReadings(3, 5s));
    EXPECT_EQ(fileLines(path("events")).size(), 1u);
    sim_.set("status", "0x00");
    size_t seen = readings().size();
    ASSERT_TRUE(waitReading(seen, [](const TraceRecord& r) { return statusOf(r) == 0; }));
    sim_.set("status", "0x10");
    seen = readings().size();
    ASSERT_TRUE(waitReading(seen, [](const TraceRecord& r) { return statusOf(r) == 0x10; }));
    ASSERT_TRUE(waitReadings(readings().size() + 1));
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(fileLines(path("events")), (std::vector<std::string>{"wdog", "wdog"}));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"Watchdog signalled", "Watchdog signalled", kStopped}));
}

// -wdm=1 uses readings another monitor takes; alone it takes none and never fires.
TEST_F(DaemonTest, WatchdogModeOneAloneTakesNoReadings)
{
    sim_.set("status", "0x10");
    ASSERT_NO_FATAL_FAILURE(start({"0", "-wdm=1", note("wdog"), "-d"}));
    std::this_thread::sleep_for(3300ms);
    EXPECT_TRUE(readings().empty());
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(events(), std::vector<std::string>{kStopped});
    EXPECT_FALSE(std::filesystem::exists(path("events")));
}

// Each command records the last log line at its start: its own event's, so the lines and
// commands interleave in the order power, V2, watchdog, one command finishing before the next.
TEST_F(DaemonTest, AllThreeInOneTickRunInOrderOneAfterTheOther)
{
    sim_.set("status", "0x11");
    sim_.set("v2", "100"); // 5.8 V with the default span
    // Each command notes the last log line; the last one also counts the readings transfers so
    // far, as a slow machine may already be in the next tick when the test looks.
    auto step = [&](const std::string& name, const std::string& extra = "")
    {
        return "{ echo " + name + "-start; tail -n 1 '" + path("log") + "'; " + extra +
               "sleep 0.3; echo " + name + "-end; } >> '" + path("events") + "'";
    };
    const std::string countReadings = "grep -c ' R i2c_block 32 0 17 ' '" + path("trace") + "'; ";
    ASSERT_NO_FATAL_FAILURE(start({"0", "-pwrm=1", step("power"), "-v2min=11.5", step("below"),
                                   "unused", "-wdm=1", step("wdog", countReadings), "-d"}));
    ASSERT_TRUE(waitFor([&] { return fileLines(path("events")).size() >= 10; }, 5s));
    const auto lines = fileLines(path("events"));
    ASSERT_EQ(lines.size(), 10u);
    const std::string v2Line = " syslog 24 6 V2+ < minimum=5.800000";
    EXPECT_EQ(lines[0], "power-start");
    EXPECT_NE(lines[1].find(" syslog 24 6 Power on/off triggered"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "power-end");
    EXPECT_EQ(lines[3], "below-start");
    EXPECT_NE(lines[4].find(v2Line), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "below-end");
    EXPECT_EQ(lines[6], "wdog-start");
    EXPECT_NE(lines[7].find(" syslog 24 6 Watchdog signalled"), std::string::npos) << lines[7];
    EXPECT_EQ(lines[8], "1") << "one transfer serves all three monitors";
    EXPECT_EQ(lines[9], "wdog-end");
}

// Ticks that fall due while a command runs merge into one callback run; the rhythm then
// goes on from the timer's own schedule.
TEST_F(DaemonTest, LongCommandIsFollowedByOneMergedTick)
{
    sim_.set("status", "0x01");
    const std::string once = "if [ ! -e '" + path("once") + "' ]; then touch '" + path("once") +
                             "'; sleep 5; echo done >> '" + path("long") + "'; fi";
    ASSERT_NO_FATAL_FAILURE(start({"0", "-pwrm=1", once, "-d"}));
    ASSERT_TRUE(waitReadings(1));
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(readings().size(), 1u) << "a tick ran while the command did";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(path("long")); }, 2s));
    const auto done = Clock::now();
    ASSERT_TRUE(waitFor([&] { return readings().size() >= 2; }, 400ms)) << "no merged tick";
    std::this_thread::sleep_for(done + 600ms - Clock::now());
    EXPECT_EQ(readings().size(), 2u) << "the missed ticks were not merged";
    ASSERT_TRUE(waitReadings(4, 3s));
    EXPECT_EQ(terminate(), 0);
}

// ---- stopping ----------------------------------------------------------------------------

TEST_F(DaemonTest, TerminateWhileIdleStopsCleanly)
{
    ASSERT_NO_FATAL_FAILURE(start({"0", "-d"}));
    std::this_thread::sleep_for(1500ms);
    const auto t0 = Clock::now();
    EXPECT_EQ(terminate(), 0);
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(events(), std::vector<std::string>{kStopped});
    EXPECT_TRUE(readings().empty()) << "no monitor needs readings";
}

TEST_F(DaemonTest, TerminateWhileACommandRunsWaitsForIt)
{
    sim_.set("status", "0x01");
    ASSERT_NO_FATAL_FAILURE(
        start({"0", "-pwrm=0", note("start") + "; sleep 1.5; " + note("end"), "-d"}));
    ASSERT_TRUE(waitFor([&] { return fileLines(path("events")).size() == 1; }, 3s));
    ASSERT_EQ(signalDaemon(SIGTERM), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(exitStatus().has_value()) << "stopped while the command ran";
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(fileLines(path("events")), (std::vector<std::string>{"start", "end"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"Power on/off triggered", kStopped}));
}

TEST_F(DaemonTest, BurstOfTerminationsGivesOneCleanStop)
{
    sim_.set("status", "0x01");
    ASSERT_NO_FATAL_FAILURE(start({"0", "-pwrm=1", "sleep 0.5", "-d"}));
    ASSERT_TRUE(waitReadings(1));
    for (int i = 0; i < 200; ++i)
    {
        if (signalDaemon(SIGTERM) != 0)
        {
            break;
        }
    }
    EXPECT_EQ(waitExit(), 0);
    const auto texts = events();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kStopped), 1);
    EXPECT_EQ(texts.back(), kStopped);
    int exitsOfDaemon = 0;
    for (const auto& e : sim_.exits())
    {
        exitsOfDaemon += e.pid == daemon_;
    }
    EXPECT_EQ(exitsOfDaemon, 1);
}

// The readings failure is met on the timer thread, which then runs the stop sequence itself.
TEST_F(DaemonTest, BoardVanishingEndsTheDaemonWithTheReadingsError)
{
    ASSERT_NO_FATAL_FAILURE(start({"0", "-v2min=11.5", "-d"}));
    ASSERT_TRUE(waitReadings(1));
    sim_.removeBoard(1, 0x10);
    const int status = waitExit();
    const auto all = readings();
    ASSERT_FALSE(all.empty());
    const int failed = all.back().err;
    ASSERT_NE(failed, 0);
    EXPECT_EQ(status, failed);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            " *ERROR* Failed to read the PSU voltages: " + strError(failed) + "\n",
                            kStopped}));
}

TEST_F(DaemonTest, BoardVanishingGoesUnnoticedWithoutReadings)
{
    ASSERT_NO_FATAL_FAILURE(start({"0", "-wdm=1", "-d"}));
    ASSERT_TRUE(waitPrepared());
    sim_.removeBoard(1, 0x10);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(processAlive(daemon_));
    EXPECT_EQ(terminate(), 0);
    EXPECT_EQ(events(), std::vector<std::string>{kStopped});
}

// ---- resources ---------------------------------------------------------------------------

struct Usage
{
    int fds = 0;
    long rssKb = 0;
    long threads = 0;
    long mainSwitches = 0; // voluntary context switches of the main thread
    long mainCpuTicks = 0;
};

Usage usageOf(pid_t pid)
{
    Usage u;
    u.fds = procFdCount(pid);
    u.rssKb = procStatusField(pid, "VmRSS").value_or(-1);
    u.threads = procStatusField(pid, "Threads").value_or(-1);
    const std::string status =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos)
    {
        u.mainSwitches = std::stol(status.substr(at + std::strlen("voluntary_ctxt_switches:")));
    }
    const auto stat = taskStat(pid, pid);
    if (stat.size() > 12)
    {
        u.mainCpuTicks = std::stol(stat[11]) + std::stol(stat[12]); // utime + stime
    }
    return u;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> out;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    {
        std::istringstream in(readFile(task.path() / "children"));
        for (pid_t child; in >> child;)
        {
            out.push_back(child);
        }
    }
    return out;
}

// A long run with every monitor enabled and a command every other tick: one readings
// transfer per tick, an idle main thread, and nothing that grows.
TEST_F(DaemonTest, LongRunTakesOneReadingPerTickAndGrowsNothing)
{
    constexpr auto kRun = 40s;
    sim_.set("status", "0x01");
    ASSERT_NO_FATAL_FAILURE(start({"0", "-pwrm=1", "true", "-v2min=11.5", note("below"),
                                   note("above"), "-wdm=0", note("wdog"), "-d"}));
    ASSERT_TRUE(waitReadings(2));
    ASSERT_TRUE(waitFor([&] { return childrenOf(daemon_).empty(); }, 1s));
    const Usage before = usageOf(daemon_);
    const size_t readingsBefore = readings().size();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kRun);
    ASSERT_TRUE(waitFor([&] { return childrenOf(daemon_).empty(); }, 1s)) << "commands left behind";
    const Usage after = usageOf(daemon_);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t taken = readings().size() - readingsBefore;

    std::printf("over %.1f s: %zu readings; fds %d -> %d; VmRSS %ld -> %ld kB; threads %ld -> "
                "%ld; main thread: %ld -> %ld voluntary switches, %ld -> %ld CPU ticks\n",
                elapsed, taken, before.fds, after.fds, before.rssKb, after.rssKb, before.threads,
                after.threads, before.mainSwitches, after.mainSwitches, before.mainCpuTicks,
                after.mainCpuTicks);
    EXPECT_LE(taken, static_cast<size_t>(elapsed) + 1);
    EXPECT_GE(taken, static_cast<size_t>(elapsed) - 2);
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    // A sanitizer runtime adds threads of its own and keeps growing its bookkeeping.
    const bool sanitized = getenv("TSAN_OPTIONS") != nullptr || getenv("ASAN_OPTIONS") != nullptr;
    if (!sanitized && !underEmulation())
    {
        EXPECT_EQ(before.threads, 2) << "main and timer thread";
    }
    // Under ASan the allocator's quarantine keeps freed memory resident for a while; leaks
    // there are LeakSanitizer's to find.
    if (getenv("ASAN_OPTIONS") == nullptr)
    {
        EXPECT_LE(after.rssKb - before.rssKb, sanitized ? 2048 : 256) << "memory grows";
    }
    EXPECT_LE(after.mainSwitches - before.mainSwitches, 1) << "the main thread wakes up";
    EXPECT_EQ(after.mainCpuTicks, before.mainCpuTicks);
    EXPECT_EQ(terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(path("events"))) << "V2 or watchdog fired";
}


// ---- kept in the foreground (-foreground), as a service manager runs it ----------------------

// A datagram socket standing in for a service manager's notification socket.
class NotifySocket
{
  public:
    // name: a path, or an abstract name with a leading '@'.
    explicit NotifySocket(const std::string& name) : name_(name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr
        {
        };
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@')
        {
            addr.sun_path[0] = '\0';
        }
        const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                                   name.size() + (name[0] == '@' ? 0 : 1));
        const int on = 1;
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
              setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
    }
    ~NotifySocket()
    {
        close(fd_);
        if (name_[0] == '/')
        {
            unlink(name_.c_str());
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const
    {
        return ok_;
    }

    struct Message
    {
        std::string text;
        pid_t sender = 0;
    };

    // The next datagram with its sender's pid, or none within timeout.
    std::optional<Message> next(Millis timeout = 3s)
    {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
        {
            return std::nullopt;
        }
        char text[256];
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
        struct iovec iov = {text, sizeof(text)};
        struct msghdr msg
        {
        };
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0)
        {
            return std::nullopt;
        }
        Message m{std::string(text, static_cast<size_t>(n)), 0};
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            {
                struct ucred cred
                {
                };
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                m.sender = cred.pid;
            }
        }
        return m;
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool ok_ = false;
};

class ForegroundTest : public DaemonTest
{
  protected:
    // Starts TovikPower with args on a terminal of its own: the process started is the daemon.
    void startForeground(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        RunOptions opts;
        opts.env = sanitizerEnv();
        opts.env.insert(opts.env.end(), env.begin(), env.end());
        args.insert(args.begin(), "TovikPower");
        pty_ = std::make_unique<PtyRun>(sim_, std::move(args), opts);
        ASSERT_TRUE(waitFor([&] { return findDaemon(); }, 5s)) << pty_->output();
        ASSERT_EQ(daemon_, pty_->pid()) << "the started process is not the daemon";
    }

    std::unique_ptr<PtyRun> pty_;
};

// No fork, no new session, standard output and error as given, standard input on /dev/null,
// the mask left alone, LOG_DAEMON from the command line on, and inherited descriptors closed.
TEST_F(ForegroundTest, StaysTheStartedProcessWithItsStreams)
{
    sim_.set("status", "0x10");
    const std::string probe = "umask; readlink /proc/$$/fd/0; echo out; echo err >&2; "
                              "ls /proc/self/fd > '" + path("fds") + "'; echo ${NOTIFY_SOCKET-none}";
    const mode_t testMask = umask(027);
    RunOptions opts;
    opts.program = "/bin/sh";
    opts.env = sanitizerEnv();
    opts.env.push_back("NOTIFY_SOCKET=@tovik-test-unused-" + std::to_string(getpid()));
    // Descriptors 5 and 7 stand for whatever a launcher leaves open, a pipe it waits on say.
    std::vector<std::string> argv = {"sh", "-c", "exec 5<\"$1\" 7>>\"$1\"; exec \"$0\" 0 -wdm=0 \"$2\" -d -foreground",
                                     envPath("TOVIKPOWER_BIN"), path("inherited"), probe};
    std::ofstream(path("inherited")).close();
    pty_ = std::make_unique<PtyRun>(sim_, std::move(argv), opts);
    umask(testMask);
    ASSERT_TRUE(waitFor([&] { return findDaemon(); }, 5s)) << pty_->output();
    EXPECT_EQ(daemon_, pty_->pid());
    EXPECT_EQ(getsid(daemon_), daemon_) << "the session it was started in";
    ASSERT_TRUE(pty_->readUntil("none")) << pty_->output();
    EXPECT_EQ(pty_->output(), "0027\r\n/dev/null\r\nout\r\nerr\r\nnone\r\n");
    // ls itself holds the next number, for the directory it reads.
    EXPECT_EQ(fileLines(path("fds")), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(procStatusText(daemon_, "Umask"), "0027");
    for (const int fd : {5, 7})
    {
        EXPECT_EQ(fdTargetOf(daemon_, fd), "") << "inherited descriptor " << fd << " still open";
    }
    EXPECT_EQ(terminate(), 0);
    for (const auto& r : sim_.logAll())
    {
        if (r.event == "syslog")
        {
            EXPECT_EQ(r.facility, LOG_DAEMON) << r;
        }
    }
    const auto exits = sim_.exits();
    ASSERT_EQ(exits.size(), 1u) << "only the started process exits";
    EXPECT_EQ(exits[0].pid, daemon_);
}

// Failures of the settings and of the board's preparation end the started process itself,
// with their status; nothing is left behind.
TEST_F(ForegroundTest, StartUpFailuresEndItWithTheirStatus)
{
    sim_.set("fault.33", "errno:5");
    RunOptions opts;
    opts.env = sanitizerEnv();
    RunResult r = runPower(sim_, {"0", "-fan=1", "-d", "-foreground"}, opts);
    EXPECT_TRUE(r.exited(5)) << r;
    EXPECT_NE(r.err.find(" *ERROR* Failed to set the CPU fan state: "), std::string::npos) << r;
    ASSERT_EQ(sim_.log().size(), 1u);
    EXPECT_EQ(sim_.log()[0].facility, LOG_DAEMON);

    sim_.clearLog();
    sim_.unset("fault.33");
    sim_.set("fault.24", "errno:121");
    r = runPower(sim_, {"0", "-d", "-foreground"}, opts);
    EXPECT_TRUE(r.exited(121)) << r;
    EXPECT_EQ(sim_.logTexts(), (std::vector<std::string>{
                                   kStarted, " *ERROR* Failed to read the calibrations: " +
                                                 strError(121) + "\n",
                                   kStopped}));
    EXPECT_EQ(sim_.exits().size(), 2u) << "one process per run";
}

// READY=1 once the monitor's timer runs, STOPPING=1 as the stop begins, each from the daemon
// itself, on a path socket and on an abstract one.
TEST_F(ForegroundTest, ReportsReadinessAndStopToTheManager)
{
    for (const std::string& name :
         {path("notify"), "@tovik-test-notify-" + std::to_string(getpid())})
    {
        SCOPED_TRACE(name);
        sim_.clearLog();
        sim_.clearTrace();
        sim_.clearExits();
        NotifySocket manager(name);
        ASSERT_TRUE(manager.ok()) << strError(errno);
        ASSERT_NO_FATAL_FAILURE(
            startForeground({"0", "-wdm=0", "sleep 1", "-d", "-foreground"}, {"NOTIFY_SOCKET=" + name}));
        const auto ready = manager.next();
        ASSERT_TRUE(ready.has_value()) << "no READY=1";
        EXPECT_EQ(ready->text, "READY=1");
        EXPECT_EQ(ready->sender, daemon_);
        EXPECT_TRUE(waitPrepared()) << "ready before the board was prepared";
        EXPECT_TRUE(readings().empty()) << "ready only after the first tick";
        EXPECT_FALSE(manager.next(300ms).has_value()) << "a second report while running";

        // Stopping is reported while a command still runs, before it has finished.
        sim_.set("status", "0x10");
        ASSERT_TRUE(waitFor([&] { return !events().empty(); }, 3s));
        ASSERT_EQ(signalDaemon(SIGTERM), 0);
        const auto stopping = manager.next();
        ASSERT_TRUE(stopping.has_value()) << "no STOPPING=1";
        EXPECT_EQ(stopping->text, "STOPPING=1");
        EXPECT_TRUE(processAlive(daemon_)) << "reported after the end";
        EXPECT_EQ(waitExit(), 0);
        EXPECT_FALSE(manager.next(100ms).has_value());
        sim_.set("status", "0x00");
        pty_.reset();
    }
}

// ---- signals, in both forms ------------------------------------------------------------------

struct SignalCase
{
    int signal;
    bool stops;      // a stop request as SIGTERM; otherwise caught and dropped
    bool foreground; // -foreground
    bool duringCommand;
};

std::string caseName(const SignalCase& c)
{
    return std::string(sigabbrev_np(c.signal)) + (c.foreground ? "Foreground" : "Detached") +
           (c.duringCommand ? "DuringACommand" : "Idle");
}

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << caseName(c);
}

class DaemonSignalTest : public ForegroundTest, public ::testing::WithParamInterface<SignalCase>
{
};

// A stop signal ends the daemon as SIGTERM does, after the command it runs; any other of
// them leaves it running with its ticks and commands undisturbed.
TEST_P(DaemonSignalTest, StopsLikeTerminationOrIsDropped)
{
    const SignalCase c = GetParam();
    sim_.set("status", c.duringCommand ? "0x10" : "0x00");
    const std::string cmd = note("start", "cmd") + "; sleep 0.6; " + note("end", "cmd");
    std::vector<std::string> args = {"0", "-wdm=0", cmd, "-d"};
    if (c.foreground)
    {
        args.push_back("-foreground");
        ASSERT_NO_FATAL_FAILURE(startForeground(args));
    }
    else
    {
        ASSERT_NO_FATAL_FAILURE(start(args));
    }
    if (c.duringCommand)
    {
        ASSERT_TRUE(waitFor([&] { return fileLines(path("cmd")).size() == 1; }, 3s));
    }
    else
    {
        ASSERT_TRUE(waitReadings(1));
    }
    ASSERT_EQ(signalDaemon(c.signal), 0);
    const std::vector<std::string> ran =
        c.duringCommand ? std::vector<std::string>{"start", "end"} : std::vector<std::string>{};
    std::vector<std::string> logged;
    if (c.duringCommand)
    {
        logged.push_back("Watchdog signalled");
    }
    if (c.stops)
    {
        EXPECT_EQ(waitExit(), 0);
        EXPECT_EQ(fileLines(path("cmd")), ran) << "the command was cut short";
        logged.push_back(kStopped);
        EXPECT_EQ(events(), logged);
        return;
    }
    if (c.duringCommand)
    {
        ASSERT_TRUE(waitFor([&] { return fileLines(path("cmd")).size() == 2; }, 3s));
    }
    const size_t seen = readings().size();
    EXPECT_TRUE(waitReadings(seen + 2)) << "ticks stopped";
    EXPECT_TRUE(processAlive(daemon_));
    EXPECT_EQ(fileLines(path("cmd")), ran);
    EXPECT_EQ(events(), logged) << "a tick failed";
    EXPECT_EQ(terminate(), 0);
}

std::vector<SignalCase> signalCases()
{
    std::vector<SignalCase> cases;
    for (const bool foreground : {false, true})
    {
        for (const bool during : {false, true})
        {
            for (const int sig : {SIGINT, SIGHUP, SIGQUIT})
            {
                cases.push_back({sig, true, foreground, during});
            }
            for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE})
            {
                cases.push_back({sig, false, foreground, during});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachSignal, DaemonSignalTest, ::testing::ValuesIn(signalCases()),
                         [](const auto& param) { return caseName(param.param); });

// The commands start with every signal at its default and none blocked or ignored, whatever
// the daemon catches, and the manager's ignored SIGPIPE is not passed on either.
TEST_F(ForegroundTest, CommandsStartWithDefaultSignalActions)
{
    sim_.set("status", "0x10");
    const std::string probe =
        "exec cat /proc/self/status > '" + path("probe") + "'";
    RunOptions opts;
    opts.program = "/bin/sh";
    opts.env = sanitizerEnv();
    pty_ = std::make_unique<PtyRun>(
        sim_,
        std::vector<std::string>{"sh", "-c", "trap '' PIPE; exec \"$0\" 0 -wdm=0 \"$1\" -d -foreground",
                                 envPath("TOVIKPOWER_BIN"), probe},
        opts);
    ASSERT_TRUE(waitFor([&] { return findDaemon(); }, 5s)) << pty_->output();
    std::vector<std::string> dispositions;
    ASSERT_TRUE(waitFor(
        [&]
        {
            dispositions.clear();
            for (const std::string& line : fileLines(path("probe")))
            {
                if (line.rfind("SigBlk", 0) == 0 || line.rfind("SigIgn", 0) == 0 ||
                    line.rfind("SigCgt", 0) == 0)
                {
                    dispositions.push_back(line);
                }
            }
            return dispositions.size() == 3;
        },
        3s));
    EXPECT_EQ(dispositions,
              (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000",
                                        "SigCgt:\t0000000000000000"}));
    EXPECT_EQ(terminate(), 0);
}

} // namespace
