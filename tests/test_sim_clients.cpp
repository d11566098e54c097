// Programs that no one here wrote, Debian's i2c-tools and python3-smbus, on the
// simulated bus through "TovikSim run": if they see a real bus, so does ours.
// Also what "run" itself promises: status, signals, state directories, daemons.
#include "TovikSimState.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

using tovik_test::RunOptions;
using tovik_test::RunResult;
using tovik_test::SimSystem;
using namespace std::chrono_literals;

// Runs cmd under "TovikSim run". An empty stateDir leaves --state out, which makes run create a
// temporary system. The program and simulated options are overwritten here, and the caller's other
// options are kept.
RunResult simRun(const std::string& stateDir, std::vector<std::string> cmd, RunOptions opts = {})
{
    std::vector<std::string> argv{"TovikSim", "run"};
    if (!stateDir.empty())
    {
        argv.push_back("--state");
        argv.push_back(stateDir);
    }
    argv.push_back("--");
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    opts.program = tovik_test::envPath("TOVIKSIM_BIN");
    opts.simulated = false; // run sets the preload up itself
    // Needed just because tovik_test::run takes a system. The one that cmd works on is named by
    // --state.
    SimSystem unused;
    return tovik_test::run(unused, argv, opts);
}

RunResult simRun(const SimSystem& sim, std::vector<std::string> cmd, RunOptions opts = {})
{
    return simRun(sim.dir(), std::move(cmd), std::move(opts));
}

// The full path of the first executable match, or an empty string when there is none. The
// directories are fixed because the sbin ones are often not in an ordinary user's PATH.
std::string tool(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Declares var in the scope of the test, so it must stand as a statement of its own in the test
// body, and the closing semicolon comes from the caller. GTEST_SKIP returns from the enclosing
// function, which therefore has to return void. Two uses in one test need different variable
// names.
#define REQUIRE_TOOL(var, name)                                                                    \
    if (tovik_test::underEmulation())                                                              \
        GTEST_SKIP() << "the native " << name << " cannot load the emulated target's preload";    \
    const std::string var = tool(name);                                                            \
    if (var.empty())                                                                               \
    GTEST_SKIP() << name << " is not installed (Debian package i2c-tools); .ci/run installs it"

// The 17 readings bytes as i2cget prints them, from the keys of the state.
std::string readingsAsI2cget(const SimSystem& sim)
{
    // Base 0 lets a key be written as 0x11 or as 17. The key must exist, as the optional is
    // dereferenced without a test.
    auto num = [&](const char* key) { return std::stoul(*sim.get(key), nullptr, 0); };
    std::vector<unsigned long> bytes{num("status")};
    auto le16 = [&](const char* key)
    {
        // Low byte first: a v1 of 0x1234 becomes 0x34 0x12.
        bytes.push_back(num(key) & 0xff);
        bytes.push_back(num(key) >> 8);
    };
    // The order is that of the bytes on the bus: one of status, ten from these five words, the two
    // single counters and four from v5 and i5, 17 in all.
    for (const char* key : {"v1", "v2", "vp", "temp", "power_cycles"})
        le16(key);
    bytes.push_back(num("power_cycles_wdog"));
    bytes.push_back(num("power_cycles_overtemp"));
    le16("v5");
    le16("i5");
    std::string out;
    char buf[8];
    for (auto b : bytes)
    {
        std::snprintf(buf, sizeof buf, "%s0x%02lx", out.empty() ? "" : " ", b);
        out += buf;
    }
    return out + "\n";
}

// ---- i2c-tools

TEST(SimClients, I2cdetectFindsTheBoardAndTheClaimedAddress)
{
    REQUIRE_TOOL(i2cdetect, "i2cdetect");
    SimSystem sim;
    sim.setBus(1, "claimed", "0x48");
    const RunResult r = simRun(sim, {i2cdetect, "-y", "1"});
    ASSERT_TRUE(r.exited(0)) << r;
    // The first cell of row 10 is address 0x10, the board. In row 40 below, eight empty cells
    // stand for 0x40 to 0x47, and i2cdetect prints UU at 0x48 because a driver holds that address.
    EXPECT_NE(r.out.find("\n10: 10 -- -- --"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n40: -- -- -- -- -- -- -- -- UU --"), std::string::npos) << r.out;
    int boardsSeen = 0;
    // The spaces on both sides keep the row label "10:" from being counted, so this counts the
    // cells that show the board. More than one would mean that it answers at other addresses too.
    for (size_t at = r.out.find(" 10 "); at != std::string::npos; at = r.out.find(" 10 ", at + 1))
        ++boardsSeen;
    EXPECT_EQ(boardsSeen, 1);
}

TEST(SimClients, I2cdetectOnARefusedFunctionalityQuery)
{
    REQUIRE_TOOL(i2cdetect, "i2cdetect");
    SimSystem sim;
    sim.setBus(1, "funcs", "refuse");
    const RunResult r = simRun(sim, {i2cdetect, "-y", "1"});
    EXPECT_TRUE(r.exited(1)) << r;
    EXPECT_EQ(r.err, "Error: Could not get the adapter functionality matrix: Input/output error\n");
}

TEST(SimClients, I2cgetPrintsTheReadingsOfTheState)
{
    REQUIRE_TOOL(i2cget, "i2cget");
    SimSystem sim;
    const RunResult before = simRun(sim, {i2cget, "-y", "1", "0x10", "0x20", "i", "17"});
    ASSERT_TRUE(before.exited(0)) << before;
    // The expected text is built from the state at this moment, so the defaults of the board are
    // not repeated here.
    EXPECT_EQ(before.out, readingsAsI2cget(sim));

    sim.set("status", "0x11");
    sim.set("v1", "0x1234");
    sim.set("i5", "0xffff");
    const RunResult after = simRun(sim, {i2cget, "-y", "1", "0x10", "0x20", "i", "17"});
    ASSERT_TRUE(after.exited(0)) << after;
    EXPECT_EQ(after.out, readingsAsI2cget(sim));
    // A literal check beside the one through the helper: status, the two bytes of v1 and the low
    // byte of v2, 207. Each byte prints as five characters with its space, hence 20.
    EXPECT_EQ(after.out.substr(0, 20), "0x11 0x34 0x12 0xcf ");
}

TEST(SimClients, I2csetBlockWriteIsReadBackByI2cget)
{
    REQUIRE_TOOL(i2cset, "i2cset");
    REQUIRE_TOOL(i2cget, "i2cget");
    SimSystem sim;
    // Command 0x26 is the 38 seen in the transfer log below, and the last "i" selects an I2C block
    // write of the six bytes before it.
    const RunResult w = simRun(sim, {i2cset, "-y", "1", "0x10", "0x26", "0x85", "0x06", "0x9b",
                                     "0x08", "0x89", "0x1b", "i"});
    ASSERT_TRUE(w.exited(0)) << w;
    EXPECT_EQ(sim.get("gpio"), "0x85 0x06 0x9b 0x08 0x89 0x1b");
    const RunResult r = simRun(sim, {i2cget, "-y", "1", "0x10", "0x26", "i", "6"});
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "0x85 0x06 0x9b 0x08 0x89 0x1b\n");

    auto x = sim.xfers();
    ASSERT_FALSE(x.empty());
    // The write came before the read by i2cget, so it is the first entry of the log.
    EXPECT_EQ(x.front().dir, 'W');
    EXPECT_EQ(x.front().cmd, 38);
    EXPECT_EQ(tovik_test::hex(x.front().data), "85 06 9b 08 89 1b");
}

TEST(SimClients, I2cgetErrorsOfAMissingBusAndAnAbsentAddress)
{
    REQUIRE_TOOL(i2cget, "i2cget");
    SimSystem sim;
    // A missing bus ends i2cget with 1 as it can't open the device, while an address without a
    // board ends it with 2, for block and byte reads alike.
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-y", "2", "0x10", "0x20", "i", "17"},
         1,
         "Error: Could not open file `/dev/i2c-2' or `/dev/i2c/2': No such file or directory\n"},
        {{"-y", "1", "0x11", "0x20", "i", "17"}, 2, "Error: Read failed\n"},
        {{"-y", "1", "0x11", "0x20", "b"}, 2, "Error: Read failed\n"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> cmd{i2cget};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        const RunResult r = simRun(sim, cmd);
        EXPECT_TRUE(r.exited(c.status)) << r;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// ---- python3-smbus (built for the system's /usr/bin/python3)

TEST(SimClients, PythonSmbusBlockReadsAndWrites)
{
    if (tovik_test::underEmulation())
        GTEST_SKIP() << "the native python3 cannot load the emulated target's preload";
    const std::string python = "/usr/bin/python3";
    // Tries the import as well as the interpreter, since python3 may be installed without the
    // smbus module.
    if (access(python.c_str(), X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import smbus' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-smbus is not installed for /usr/bin/python3; .ci/run installs it";
    SimSystem sim;
    sim.set("temp", "0x0320");
    // The lines of the raw string start in the first column because Python would take leading
    // spaces as indentation.
    const char* script = R"(import smbus
bus = smbus.SMBus(1)
print(bus.read_i2c_block_data(0x10, 32, 17))
bus.write_i2c_block_data(0x10, 38, [1, 2, 3, 4, 5, 6])
print(bus.read_i2c_block_data(0x10, 38, 6))
try:
    bus.read_i2c_block_data(0x11, 32, 17)
except OSError as e:
    print('absent', e.errno)
)";
    const RunResult r = simRun(sim, {python, "-c", script});
    ASSERT_TRUE(r.exited(0)) << r;
    // The 32, 3 in the middle are the temperature set above, 0x0320 with its low byte first. 121
    // is EREMOTEIO on Linux, the error of an address that nobody acknowledges.
    EXPECT_EQ(r.out, "[0, 67, 3, 207, 0, 66, 3, 32, 3, 3, 0, 0, 0, 131, 3, 56, 1]\n"
                     "[1, 2, 3, 4, 5, 6]\n"
                     "absent 121\n");
    EXPECT_EQ(sim.get("gpio"), "0x01 0x02 0x03 0x04 0x05 0x06");
}

// ---- the run command

TEST(SimRun, PassesTheStatusOfTheProgram)
{
    SimSystem sim;
    // As in a shell, a program killed by a signal gives 128 plus its number, here 128 + 9 = 137,
    // and one that can't be started gives 127.
    struct Case
    {
        std::vector<std::string> cmd;
        int status;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"/nonexistent/program"}, 127},
    };
    for (const auto& c : cases)
    {
        const RunResult r = simRun(sim, c.cmd);
        EXPECT_TRUE(r.exited(c.status)) << r;
    }
}

TEST(SimRun, CreatesAMissingStateAndATemporaryOne)
{
    SimSystem sim;
    // Neither "new" nor "system" exists yet, so run has to create the parent directory as well.
    const std::string fresh = sim.dir() + "/new/system";
    const RunResult r = simRun(fresh, {"/bin/sh", "-c", "echo $TOVIKSIM_STATE"});
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, fresh + "\n");
    EXPECT_EQ(toviksim::getKey(fresh, 1, 0x10, "type"), "0x06");

    // The path is printed if the state file exists while the program runs. A status of 0 with
    // output therefore shows that the system was there before its removal is checked.
    const RunResult t =
        simRun("", {"/bin/sh", "-c", "test -f $TOVIKSIM_STATE/state && echo $TOVIKSIM_STATE"});
    ASSERT_TRUE(t.exited(0)) << t;
    ASSERT_FALSE(t.out.empty());
    // Cuts off the newline of echo. With it left on, the path would name nothing and the check
    // would pass whether or not the directory was removed. The check for empty output above keeps
    // size() - 1 from wrapping round.
    EXPECT_FALSE(std::filesystem::exists(t.out.substr(0, t.out.size() - 1)))
        << "removed afterwards";
}

TEST(SimRun, ForwardsSigtermToTheProgram)
{
    SimSystem sim;
    const std::string ready = sim.dir() + "/ready";
    const std::string bin = tovik_test::envPath("TOVIKSIM_BIN");
    // The ready file is touched after the trap is set, so the signal can't arrive before the
    // handler is in place. The sleeps are short because a shell runs a trap once its foreground
    // command has ended.
    const std::string script =
        "trap 'exit 42' TERM; touch " + ready + "; while :; do sleep 0.05; done";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // The child inherits the preload of the test process. It is dropped so that run starts
        // without it and sets it up for the program itself.
        unsetenv("LD_PRELOAD");
        execl(bin.c_str(), "TovikSim", "run", "--state", sim.dir().c_str(), "--", "/bin/sh", "-c",
              script.c_str(), static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the cleanup of the test process copied by fork,
        // and 99 can't be mistaken for the expected 42.
        _exit(99);
    }
    // The outcome is kept and asserted after waitpid, so that the child is signalled and reaped
    // even when the program never became ready.
    bool started = tovik_test::waitFor([&] { return std::filesystem::exists(ready); }, 10s);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(42, WEXITSTATUS(status)) << "the program's own SIGTERM handling decides";
}

TEST(SimRun, ADaemonOutlivesRunAndKeepsTheSystem)
{
    REQUIRE_TOOL(i2cget, "i2cget");
    SimSystem sim;
    const std::string out = sim.dir() + "/daemon.out";
    // The background part has its streams sent to /dev/null, so it doesn't hold on to the pipes of
    // the test. The shell exits at once, and the transfer follows 0.3 s later.
    const std::string script = "( sleep 0.3; " + i2cget + " -y 1 0x10 0x26 i 6 > " + out +
                               " ) </dev/null >/dev/null 2>&1 & exit 0";
    const RunResult r = simRun(sim, {"/bin/sh", "-c", script});
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_FALSE(std::filesystem::exists(out)) << "run returned before the daemon's transfer";
    // Set after run has returned and before the daemon reads, so the bytes in its output show that
    // it still works on this same system.
    sim.set("gpio", "1 2 3 4 5 6");
    // The shell creates the output file empty before i2cget writes to it, so existence alone would
    // be too early.
    ASSERT_TRUE(tovik_test::waitFor(
        [&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }, 10s));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "0x01 0x02 0x03 0x04 0x05 0x06\n");
}

} // namespace
