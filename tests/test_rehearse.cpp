// "TovikSim rehearse" end to end: the built TovikSim playing outages to the built TovikPower,
// whose hooks are small shell commands leaving notes in the test's state directory.
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using namespace tovik_test;

// A file that can't be opened gives an empty string and no error. processesOn relies on this for
// the environ files of processes it may not read or that have ended since the listing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Processes still running on the simulated system in dir: the daemon and its commands keep
// TOVIKSIM_STATE in their environment.
std::vector<pid_t> processesOn(const std::string& dir)
{
    const std::string wanted = "TOVIKSIM_STATE=" + dir;
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename();
        // Entries such as "self" and "meminfo" are passed over, so std::stoi sees nothing but
        // digits.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        std::istringstream env(readFile(entry.path() / "environ"));
        // The entries of environ are separated by NUL bytes. Each is compared whole, so a
        // directory whose path merely begins with dir doesn't match.
        for (std::string var; std::getline(env, var, '\0');)
        {
            if (var == wanted && processAlive(pid))
                pids.push_back(pid);
        }
    }
    return pids;
}

class RehearseTest : public ::testing::Test
{
  protected:
    // Plays one daemon command line on the fixture's own system. A first word of "TovikPower" is
    // replaced by the path of the built binary, while others, such as /bin/true, go through as
    // they are.
    RunResult rehearse(std::vector<std::string> line, Millis timeout = 30s)
    {
        std::vector<std::string> argv{"TovikSim", "rehearse", "--state", sim_.dir(), "--"};
        if (!line.empty() && line[0] == "TovikPower")
            line[0] = envPath("TOVIKPOWER_BIN");
        argv.insert(argv.end(), line.begin(), line.end());
        RunOptions opts;
        opts.program = envPath("TOVIKSIM_BIN");
        opts.simulated = false;
        opts.timeout = timeout;
        opts.drainAfterExit = 300ms;
        const RunResult r = run(sim_, argv, opts);
        // An EXPECT, because the ASSERT macros return without a value and can't be used in a
        // function that returns one. The caller still gets the result after a leftover process is
        // reported.
        EXPECT_EQ(processesOn(sim_.dir()), std::vector<pid_t>{}) << "left behind";
        return r;
    }

    // A hook appending its event and its TOVIK_REHEARSAL to a file, then ending with status.
    std::string hook(int status = 0) const
    {
        // The shell expands the two variables when the hook runs, not here. Appending keeps the
        // notes of successive hooks in the order they ran, and the note is written before the
        // exit, so a failing hook leaves one too.
        return "echo \"$TOVIK_EVENT $TOVIK_REHEARSAL\" >> '" + notes() + "'; exit " +
               std::to_string(status);
    }
    std::string notes() const
    {
        return sim_.dir() + "/notes";
    }

    // GoogleTest builds a new fixture for each test, so the settings and notes of one test don't
    // reach the next.
    SimSystem sim_;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Rows of the timeline that hold text.
std::vector<std::string> rowsWith(const std::string& out, const std::string& text)
{
    std::vector<std::string> rows;
    std::istringstream in(out);
    for (std::string row; std::getline(in, row);)
    {
        // A row holding the text twice is still listed once, so the tests' size of 1 means one
        // row, not one occurrence.
        if (contains(row, text))
            rows.push_back(row);
    }
    return rows;
}

// The whole outage, in both daemon forms; the board is left as the rehearsal found it.
TEST_F(RehearseTest, PlaysEveryMonitorAndPassesWhenEveryCommandSucceeds)
{
    for (const bool foreground : {false, true})
    {
        SCOPED_TRACE(foreground ? "-foreground" : "forking");
        // The hooks append, so without this the second form would find the notes of the first in
        // front of its own.
        std::filesystem::remove(notes());
        sim_.set("status", "0x80");
        // -v2min takes two hooks, one for falling below the limit and one for coming back, so
        // three monitors make the four events and four commands expected below.
        std::vector<std::string> line{"TovikPower", "0",      "-d",       "-pwrm=1",
                                      hook(),       "-v2min=11.5", hook(), hook(),
                                      "-wdm=0",     hook()};
        if (foreground)
            line.push_back("-foreground");
        // The rehearsal of all three monitors is promised within 15 s.
        const RunResult r = rehearse(line, underEmulation() ? 60s : 15s);
        ASSERT_TRUE(r.exited(0)) << r;
        EXPECT_TRUE(contains(r.out, "rehearsal passed: 4 events fired, 4 commands ended with "
                                    "status 0"))
            << r;
        EXPECT_EQ(readFile(notes()), "power 1\nv2-below 1\nv2-above 1\nwatchdog 1\n");
        // The number in the V2+ rows is the reading, not the 11.5 given to -v2min: the raw values
        // 181 and 207 appear below as 10.498 V and 12.006 V.
        for (const char* event : {"Power on/off triggered", "V2+ < minimum=10.498000",
                                  "V2+ >= minumim=12.006000", "Watchdog signalled"})
        {
            const auto rows = rowsWith(r.out, event);
            // This has to be an ASSERT, since rows[0] is used right after it.
            ASSERT_EQ(rows.size(), 1u) << event << "\n" << r.out;
            EXPECT_TRUE(contains(rows[0], hook() + "  exit 0  ")) << rows[0];
            EXPECT_TRUE(rows[0].ends_with(" s")) << rows[0];
        }
        for (const char* change : {"status 0x81: power input set", "status 0x80: power input cleared",
                                   "v2 181: V2 10.498 V (below 11.5)",
                                   "v2 207: V2 12.006 V (back above)",
                                   "status 0x90: watchdog bit set",
                                   "status 0x80: watchdog bit cleared", "Monitor stopped"})
            EXPECT_EQ(rowsWith(r.out, change).size(), 1u) << change << "\n" << r.out;
        // Both values have been moved during the outage, status through 0x81 and 0x90 and v2 down
        // to 181, so these lines check that they were put back.
        EXPECT_EQ(sim_.get("status"), "0x80");
        EXPECT_EQ(sim_.get("v2"), "207");
    }
}

TEST_F(RehearseTest, FailsWithTheHookThatFailed)
{
    // The hook's status 3 is reported in the text, while the rehearsal itself ends with 1.
    const RunResult r =
        rehearse({"TovikPower", "0", "-d", "-pwrm=0", hook(3), "-wdm=0", hook(0)});
    EXPECT_TRUE(r.exited(1)) << r;
    EXPECT_EQ(rowsWith(r.err, "rehearsal failed").size(), 1u) << r;
    EXPECT_TRUE(contains(r.err, "rehearsal failed: the power command failed: exit 3")) << r;
    EXPECT_EQ(rowsWith(r.out, "  exit 3  ").size(), 1u) << r;
    // The rest of the outage is still played.
    EXPECT_EQ(readFile(notes()), "watchdog 1\npower 1\n");
}

// With -wdm=1 the watchdog monitor looks only at the readings the other monitors take.
TEST_F(RehearseTest, ReportsAnEventThatCannotFire)
{
    const RunResult r = rehearse({"TovikPower", "0", "-d", "-wdm=1", hook()});
    EXPECT_TRUE(r.exited(1)) << r;
    EXPECT_TRUE(contains(r.err, "rehearsal failed: watchdog cannot fire: -wdm=1 takes no "
                                "readings of its own, and no other monitor takes any"))
        << r;
    // No notes file means that the hook was never run, not merely that the event was reported as
    // missing.
    EXPECT_FALSE(std::filesystem::exists(notes()));

    // With a power monitor in mode 0 beside it, the watchdog is played first and fires.
    const RunResult both = rehearse({"TovikPower", "0", "-d", "-wdm=1", hook(), "-pwrm=0", hook()});
    EXPECT_TRUE(both.exited(0)) << both;
    EXPECT_EQ(readFile(notes()), "watchdog 1\npower 1\n");
}

struct BadLine
{
    // Also the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> line;
    // The exit status of the rehearsal, not of the daemon: the case whose program can't be started
    // expects 1 here and has the daemon's 127 in its message.
    int status;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadLine.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const BadLine& c, std::ostream* os)
{
    *os << c.name;
}

// Deriving from RehearseTest brings in rehearse(), and with it the check that no process is left
// behind, for each of the bad lines.
class RehearseBadLineTest : public RehearseTest, public ::testing::WithParamInterface<BadLine>
{
};

TEST_P(RehearseBadLineTest, SaysWhyAndLeavesNothingRunning)
{
    const BadLine& c = GetParam();
    // The failing board is a setting of the system and can't be written in the command line, so it
    // is tied to the case's name. Renaming that case alone would leave the board working.
    if (std::string(c.name) == "board_fails")
        sim_.set("fault.24", "errno:EIO");
    const RunResult r = rehearse(c.line);
    EXPECT_TRUE(r.exited(c.status)) << r;
    EXPECT_TRUE(contains(r.err, c.message)) << r;
}

// The two lines refused for their form expect status 2, the others 1. The empty line of "nothing"
// makes the arguments end at "--", which is why rehearse() tests for empty before it looks at
// line[0].
INSTANTIATE_TEST_SUITE_P(
    Lines, RehearseBadLineTest,
    ::testing::Values(
        BadLine{"nothing", {}, 2, "rehearse needs a daemon command line after --"},
        BadLine{"no_daemon_option", {"TovikPower", "0", "-pwrm=0", "true"}, 2,
                "not a daemon command line (it has no -d option)"},
        BadLine{"no_such_program", {"/nonexistent/TovikPower", "0", "-d", "-pwrm=0"}, 1,
                "the daemon did not start: /nonexistent/TovikPower ended with status 127"},
        BadLine{"refused_value", {"TovikPower", "0", "-d", "-pwrm=7"}, 1,
                "ended with status 1"},
        BadLine{"not_the_daemon", {"/bin/true", "-d", "-pwrm=0"}, 1,
                "the daemon did not start: no \"Monitor started\" logged"},
        BadLine{"board_fails", {"TovikPower", "0", "-d", "-pwrm=0"}, 1,
                "power did not fire: the daemon stopped after logging \" *ERROR* Failed to read "
                "the calibrations: Input/output error\""},
        BadLine{"no_monitor", {"TovikPower", "0", "-d"}, 1,
                "the line enables no monitor (-pwrm, -v2min, -wdm): nothing to rehearse"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Stopped half-way through a long hook, the rehearsal ends the daemon and the hook with it.
TEST_F(RehearseTest, InterruptedLeavesNothingRunning)
{
    RunOptions opts;
    opts.program = "/bin/sh";
    opts.simulated = false;
    opts.timeout = 20s;
    // The shell gets the two binaries as $0 and $1. The rehearsal runs in the background so that
    // it can be signalled after 2 s, and the last wait hands its exit status on as the script's.
    // The hook's 30 s exceed the 20 s timeout, so waiting for the hook to finish would not pass.
    const std::string script = "\"$0\" rehearse --state '" + sim_.dir() + "' -- \"$1\" 0 -d " +
                               "-pwrm=0 'sleep 30' & sleep 2; kill -TERM $!; wait $!";
    const RunResult r = run(sim_, {"sh", "-c", script, envPath("TOVIKSIM_BIN"),
                                   envPath("TOVIKPOWER_BIN")},
                            opts);
    EXPECT_TRUE(r.exited(1)) << r;
    EXPECT_TRUE(contains(r.err, "rehearsal failed: interrupted")) << r;
    // This test starts the rehearsal through a shell and not through rehearse(), so it has to make
    // the check for leftovers itself.
    EXPECT_EQ(processesOn(sim_.dir()), std::vector<pid_t>{});
}

} // namespace
