// Termination requests at every step of the daemon's start-up and at random moments, and
// commands that misbehave: killed from outside, closing or flooding their output, reading
// their input, leaving children behind, terminating the daemon themselves.
#include "RelDaemon.h"

#include <algorithm>
#include <random>

namespace
{

using namespace tovik_rel;

// ---- SIGTERM at each start-up step -----------------------------------------------------------

enum class Expect
{
    STARTER_KILLED, // the foreground process dies by the signal's default action
    CHILD_KILLED,   // the process between the forks does
    DAEMON_KILLED,  // the daemon does, before its handler is installed
    CLEAN_STOP,     // the handler records the stop; the wait ends at once, status 0
};

struct StepCase
{
    const char* termBefore; // the call, in the process that makes it
    Expect expect;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.termBefore;
}

class StartupStep : public RelDaemon, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(StartupStep, EndsAsDocumented)
{
    const StepCase& c = GetParam();
    const RunResult r = startPower({"0", "-v2min=11.5", note("below"), "-d"}, c.termBefore);
    if (c.expect == Expect::STARTER_KILLED)
    {
        EXPECT_EQ(r.signal, SIGTERM) << r;
        EXPECT_TRUE(sim().logTexts().empty());
        EXPECT_TRUE(chain().empty());
        return;
    }
    ASSERT_TRUE(r.exited(0)) << r;
    const size_t victim = c.expect == Expect::CHILD_KILLED ? 0 : 1;
    ASSERT_TRUE(waitFor([&] { return chain().size() > victim; }, 5s)) << "no such process";
    const pid_t pid = chain()[victim];
    const Ending end = endingOf(pid);
    ASSERT_TRUE(end.seen) << "process " << pid << " did not end";
    if (c.expect == Expect::CLEAN_STOP)
    {
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_EQ(daemonLog(), (std::vector<std::string>{kStarted, kStopped}));
        EXPECT_EQ(readingsOf(pid), 0u) << "a tick ran after the stop request";
        return;
    }
    EXPECT_EQ(end.signal, SIGTERM) << "exit code " << end.exitCode;
    EXPECT_TRUE(sim().logTexts().empty()) << "nothing is logged before the handler is in place";
    EXPECT_EQ(chain().size(), victim + 1) << "the chain went on after the killed process";
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, StartupStep,
    ::testing::Values(StepCase{"fork:1", Expect::STARTER_KILLED},
                      StepCase{"setsid", Expect::CHILD_KILLED},
                      StepCase{"fork:2", Expect::CHILD_KILLED},
                      StepCase{"umask", Expect::DAEMON_KILLED},
                      StepCase{"chdir", Expect::DAEMON_KILLED},
                      StepCase{"sigfillset", Expect::DAEMON_KILLED},
                      StepCase{"sigaction", Expect::DAEMON_KILLED},
                      StepCase{"syslog", Expect::CLEAN_STOP},
                      StepCase{"pthread_create", Expect::CLEAN_STOP},
                      StepCase{"timerfd_create", Expect::CLEAN_STOP},
                      StepCase{"sem_wait", Expect::CLEAN_STOP}));

// ---- bursts at random moments ------------------------------------------------------------------

// Bursts from the moment the daemon is known (its log is open) through its preparation, its
// wait, its ticks and the watchdog command it runs: always one clean stop, after the command.
// The moments before the handler is installed are the deterministic cases above.
TEST_F(RelDaemon, BurstsAtRandomMoments)
{
    std::mt19937 rng(20261221);
    std::map<std::string, int> phases;
    for (int round = 0; round < 16; ++round)
    {
        fresh();
        sim().set("status", "0x10");
        const std::string cmd = note("start", "cmd") + "; sleep 0.3; " + note("end", "cmd");
        const RunResult r = startPower({"0", "-wdm=0", cmd, "-d"});
        ASSERT_TRUE(r.exited(0)) << r;
        ASSERT_TRUE(waitDaemonKnown()) << "round " << round;
        const pid_t pid = *daemonPid();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2'500'000));
        const size_t ticks = readingsOf(pid);
        const size_t commands = lines(path("cmd")).size();
        const int burst = 1 + static_cast<int>(rng() % 50);
        for (int i = 0; i < burst && pid > 1; ++i)
        {
            if (kill(pid, SIGTERM) != 0)
                break;
        }
        const Ending end = endingOf(pid);
        ASSERT_TRUE(end.seen) << "round " << round << ": the daemon did not end";
        EXPECT_EQ(end.exitCode, 0) << "round " << round << " signal " << end.signal;
        const auto log = daemonLog();
        ASSERT_FALSE(log.empty()) << "round " << round;
        EXPECT_EQ(log.front(), kStarted);
        EXPECT_EQ(std::count(log.begin(), log.end(), kStopped), 1) << "round " << round;
        EXPECT_EQ(log.back(), kStopped);
        const auto marks = lines(path("cmd"));
        EXPECT_EQ(std::count(marks.begin(), marks.end(), "start"),
                  std::count(marks.begin(), marks.end(), "end"))
            << "round " << round << ": a command was cut short";
        phases[ticks == 0 ? "before the first tick" : commands % 2 == 1 ? "during a command"
                                                                         : "between ticks"]++;
    }
    for (const auto& [phase, n] : phases)
        std::printf("bursts %s: %d\n", phase.c_str(), n);
}

// ---- commands ------------------------------------------------------------------------------

class RelCommands : public RelDaemon
{
  protected:
    // Starts a watchdog monitor whose command is cmd, and returns the daemon's pid.
    pid_t startWatchdog(const std::string& cmd)
    {
        sim().set("status", "0x00");
        const RunResult r = startPower({"0", "-wdm=0", cmd, "-d"});
        EXPECT_TRUE(r.exited(0)) << r;
        EXPECT_TRUE(waitDaemonKnown());
        const pid_t pid = daemonPid().value_or(-1);
        EXPECT_TRUE(waitFor([&] { return readingsOf(pid) >= 1; }, 3s));
        return pid;
    }

    // One rising edge of the watchdog bit: set it, wait until a tick has seen it and the
    // command has ended (done marker), clear it, wait for a tick that sees it clear.
    bool edge(pid_t pid, const std::string& marker, size_t count, Millis timeout = 5s)
    {
        sim().set("status", "0x10");
        const bool ran = waitFor([&] { return lines(path(marker)).size() >= count; }, timeout);
        sim().set("status", "0x00");
        const size_t seen = readingsOf(pid);
        return ran && waitFor([&] { return readingsOf(pid) >= seen + 1; }, 3s);
    }

    std::vector<pid_t> childrenOf(pid_t pid) const
    {
        std::vector<pid_t> out;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        {
            std::istringstream in(readText(task.path() / "children"));
            for (pid_t child; in >> child;)
                out.push_back(child);
        }
        return out;
    }

    long watchdogLines() const
    {
        const auto log = daemonLog();
        return std::count(log.begin(), log.end(), std::string("Watchdog signalled"));
    }
};

// A command killed by someone else: system() returns, the tick ends, the daemon goes on.
TEST_F(RelCommands, CommandKilledFromOutside)
{
    const std::string cmd = "echo $$ >> '" + path("pids") + "'; if [ -e '" + path("hang") +
                            "' ]; then exec sleep 30; fi; " + note("done", "done");
    std::ofstream(path("hang")).close();
    const pid_t pid = startWatchdog(cmd);
    ASSERT_GT(pid, 1);
    sim().set("status", "0x10");
    ASSERT_TRUE(waitFor([&] { return lines(path("pids")).size() == 1; }, 3s));
    const pid_t command = std::stoi(lines(path("pids"))[0]);
    ASSERT_GT(command, 1);
    const auto kids = childrenOf(pid);
    ASSERT_NE(std::find(kids.begin(), kids.end(), command), kids.end()) << "not the daemon's";
    const size_t before = readingsOf(pid);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(readingsOf(pid), before) << "a tick ran while the command did";
    ASSERT_EQ(kill(command, SIGKILL), 0);
    std::filesystem::remove(path("hang"));
    sim().set("status", "0x00");
    ASSERT_TRUE(waitFor([&] { return readingsOf(pid) >= before + 2; }, 4s)) << "ticks stopped";
    EXPECT_TRUE(waitFor([&] { return childrenOf(pid).empty(); }, 2s)) << "command not reaped";
    ASSERT_TRUE(edge(pid, "done", 1));
    EXPECT_EQ(watchdogLines(), 2);
    EXPECT_TRUE(processAlive(pid));
    ASSERT_EQ(terminateDaemon(), 0);
    EXPECT_EQ(endingOf(pid).exitCode, 0);
    EXPECT_EQ(daemonLog().back(), kStopped);
}

struct CommandCase
{
    const char* name;
    std::string body; // runs before the done marker is written
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

class MisbehavingCommand : public RelCommands, public ::testing::WithParamInterface<CommandCase>
{
};

// Each command runs twice (two rising edges); the daemon's descriptors, threads and children
// are the same before the first and after the second, and it still stops cleanly.
TEST_P(MisbehavingCommand, LeavesTheDaemonAsItWas)
{
    const pid_t pid = startWatchdog(GetParam().body + "; " + note("done", "done"));
    ASSERT_GT(pid, 1);
    const int fds = procFdCount(pid);
    const auto threads = procStatusField(pid, "Threads");
    ASSERT_TRUE(edge(pid, "done", 1, 10s));
    ASSERT_TRUE(edge(pid, "done", 2, 10s));
    EXPECT_EQ(watchdogLines(), 2);
    EXPECT_TRUE(waitFor([&] { return childrenOf(pid).empty(); }, 2s));
    EXPECT_EQ(procFdCount(pid), fds);
    EXPECT_EQ(procStatusField(pid, "Threads"), threads);
    ASSERT_EQ(terminateDaemon(), 0);
    EXPECT_EQ(endingOf(pid).exitCode, 0);
    EXPECT_EQ(daemonLog().back(), kStopped);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MisbehavingCommand,
    ::testing::Values(
        CommandCase{"ClosesItsStreams", "exec 0<&- 1>&- 2>&-; echo lost; echo lost >&2; cat"},
        CommandCase{"FloodsItsOutput",
                    "head -c 20000000 /dev/zero; head -c 5000000 /dev/zero >&2"},
        CommandCase{"ReadsItsInput", "cat; read line"},
        CommandCase{"LeavesAChildBehind", "(sleep 2 &)"},
        CommandCase{"FailsAndIsNotFound", "no-such-command-anywhere; false"},
        CommandCase{"OutlivesSeveralTicks", "sleep 2.5"}));

// A command that terminates the daemon: the stop waits for it, then one clean stop.
TEST_F(RelCommands, CommandThatTerminatesTheDaemon)
{
    const pid_t pid = startWatchdog("kill -TERM $PPID; sleep 1; " + note("done", "done"));
    ASSERT_GT(pid, 1);
    sim().set("status", "0x10");
    const Ending end = endingOf(pid, 6s);
    ASSERT_TRUE(end.seen);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(lines(path("done")).size(), 1u) << "the stop did not wait for the command";
    EXPECT_EQ(daemonLog(), (std::vector<std::string>{kStarted, "Watchdog signalled", kStopped}));
}

} // namespace
