// What the daemon's event commands see and what it records of them, end to end: the built
// TovikPower with -d on a simulated board, its commands writing what they see to files of the
// test, and the daemon's log read back from the simulator.
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syslog.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using namespace tovik_test;

constexpr char kStarted[] = "Monitor started\n";

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using Vars = std::map<std::string, std::string>;

// The TOVIK_ variables of a NUL-separated environment (as /proc/PID/environ and `env -0`).
Vars tovikVars(const std::string& block)
{
    Vars vars;
    std::istringstream in(block);
    for (std::string entry; std::getline(in, entry, '\0');)
    {
        const size_t eq = entry.find('=');
        if (entry.rfind("TOVIK_", 0) == 0 && eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return vars;
}

// A member of the one-line JSON object, as written (numbers and null unquoted).
std::string jsonMember(const std::string& json, const std::string& name)
{
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos)
        return "<missing " + name + ">";
    const size_t from = at + key.size();
    return json.substr(from, json.find_first_of(",}", from) - from);
}

class DaemonEventsTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // A daemon that is gone may have left its pid to an unrelated process.
        if (daemon_ > 1 && processAlive(daemon_) && !exited())
            kill(daemon_, SIGKILL);
    }

    bool exited() const
    {
        for (const auto& e : sim_.exits())
            if (e.pid == daemon_)
                return true;
        return false;
    }

    void start(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        RunOptions opts;
        opts.env = std::move(env);
        opts.timeout = 10s;
        opts.drainAfterExit = 300ms;
        const RunResult r = runPower(sim_, std::move(args), opts);
        ASSERT_TRUE(r.exited(0)) << r;
        ASSERT_TRUE(waitFor(
            [&]
            {
                for (const auto& rec : sim_.log())
                    if (rec.text == kStarted)
                        daemon_ = rec.pid;
                return daemon_ > 0;
            },
            5s));
    }

    // The daemon's log records after "Monitor started".
    std::vector<LogRecord> daemonLog() const
    {
        std::vector<LogRecord> out;
        for (const auto& r : sim_.log())
            if (r.pid == daemon_ && r.text != kStarted)
                out.push_back(r);
        return out;
    }

    // Waits for the daemon's count-th line after "Monitor started".
    bool waitLines(size_t count)
    {
        return waitFor([&] { return daemonLog().size() >= count; }, 4s);
    }

    std::string path(const std::string& name) const
    {
        return sim_.dir() + "/" + name;
    }

    SimSystem sim_;
    pid_t daemon_ = -1;
};

// One event at a time: the board as the row leaves it, the event it fires.
struct EventCase
{
    const char* event;
    std::vector<std::pair<const char*, const char*>> board;
    const char* supplyStatus;
    bool v2Minimum; // TOVIK_V2_MIN_VOLTS is there
};

TEST_F(DaemonEventsTest, EachCommandSeesItsEventAndTheTicksReadings)
{
    // Board 2 (address 18), counters and readings of its own, so that no value can come from
    // a default. The daemon's environment already has two of the names.
    sim_.removeBoard(1, 0x10);
    sim_.addBoard(1, 18);
    for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{
             {"v1", "800"}, {"vp", "790"}, {"v5", "905"}, {"i5", "433"}, {"temp", "500"},
             {"power_cycles", "1234"}, {"power_cycles_wdog", "7"},
             {"power_cycles_overtemp", "2"}})
        sim_.set(key, value, 1, 18);
    const std::string hook = "env -0 > '" + sim_.dir() + "/env.'\"$TOVIK_EVENT\"";
    ASSERT_NO_FATAL_FAILURE(start({"2", "-d", "-pwrm=1", hook, "-v2min=11.4", hook,
                                   hook, "-wdm=0", hook},
                                  {"TOVIK_EVENT=stale", "TOVIK_V2_MIN_VOLTS=stale"}));

    const std::vector<EventCase> cases = {
        {"power", {{"status", "0x01"}}, "1", false},
        {"v2-below", {{"status", "0x00"}, {"v2", "150"}}, "0", true},
        {"v2-above", {{"v2", "207"}}, "0", true},
        {"watchdog", {{"status", "0x10"}}, "16", false},
    };
    size_t lines = 0;
    for (const EventCase& c : cases)
    {
        SCOPED_TRACE(c.event);
        for (const auto& [key, value] : c.board)
            sim_.set(key, value, 1, 18);
        lines += 2; // the event's line and its command's
        ASSERT_TRUE(waitLines(lines)) << "no event";
        const Vars vars = tovikVars(readFile(path(std::string("env.") + c.event)));

        // The readings as the JSON output of the same board writes them.
        const RunResult json = runPower(sim_, {"2", "-json"});
        ASSERT_TRUE(json.exited(0)) << json;
        Vars expected = {
            {"TOVIK_EVENT", c.event},
            {"TOVIK_BOARD", jsonMember(json.out, "board")},
            {"TOVIK_BUS", jsonMember(json.out, "bus")},
            {"TOVIK_ADDRESS", jsonMember(json.out, "address")},
            {"TOVIK_SUPPLY_STATUS", c.supplyStatus},
            {"TOVIK_POWER_CYCLES", "1234"},
            {"TOVIK_WATCHDOG_POWER_CYCLES", "7"},
            {"TOVIK_OVERTEMP_POWER_CYCLES", "2"},
        };
        for (const char* name : {"v1_volts", "v2_volts", "vplus_volts", "rail_5v_volts",
                                 "rail_5v_amperes", "temperature_celsius"})
        {
            std::string upper = name;
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            expected["TOVIK_" + upper] = jsonMember(json.out, name);
        }
        // The minimum the daemon compares with: 11.4 in single precision.
        if (c.v2Minimum)
            expected["TOVIK_V2_MIN_VOLTS"] = "11.399999618530273";
        EXPECT_EQ(vars, expected);
    }
    // And what the JSON output writes is the board's and the shortest text of the double: V1 is 800 counts of a span of
    // 0.058 in single precision, offset 0.
    char shortest[32];
    const double v1 = static_cast<double>(0.058F) * 800.0;
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, v1).ptr;
    const std::string json = runPower(sim_, {"2", "-json"}).out;
    EXPECT_EQ(jsonMember(json, "v1_volts"), std::string(shortest, end));
    EXPECT_EQ(jsonMember(json, "board") + " " + jsonMember(json, "address"), "2 18");

    // The daemon's own environment is as it was given.
    const Vars own = tovikVars(readFile("/proc/" + std::to_string(daemon_) + "/environ"));
    EXPECT_EQ(own, (Vars{{"TOVIK_EVENT", "stale"}, {"TOVIK_V2_MIN_VOLTS", "stale"}}));
}

struct OutcomeCase
{
    const char* event;
    std::vector<std::pair<const char*, const char*>> board;
    const char* eventLine;
    const char* outcome; // a regular expression for the whole line
    int priority;
};

// One daemon, one command per event, each ending its own way.
TEST_F(DaemonEventsTest, LogsHowEachCommandEndedAndHowLongItTook)
{
    ASSERT_NO_FATAL_FAILURE(start({"0", "-d", "-pwrm=1", "true", "-v2min=11.5",
                                   "sleep 0.2; exit 3", "kill -KILL $$", "-wdm=0",
                                   "no-such-command-for-tovik"}));
    const std::vector<OutcomeCase> cases = {
        {"power", {{"status", "0x01"}}, "Power on/off triggered",
         R"(Command for power exited with status 0 after 0\.\d{3} s)", LOG_INFO},
        {"v2-below", {{"status", "0x00"}, {"v2", "150"}}, "V2+ < minimum=8.700000",
         R"(Command for v2-below exited with status 3 after (0\.[2-9]\d\d|[1-9]\d*\.\d{3}) s)",
         LOG_WARNING},
        {"v2-above", {{"v2", "207"}}, "V2+ >= minumim=12.006000",
         R"(Command for v2-above killed by signal 9 \(SIGKILL\) after \d+\.\d{3} s)",
         LOG_WARNING},
        {"watchdog", {{"status", "0x10"}}, "Watchdog signalled",
         R"(Command for watchdog could not be run: status 127 \(command not found\) after )"
         R"(\d+\.\d{3} s)",
         LOG_WARNING},
    };
    size_t lines = 0;
    for (const OutcomeCase& c : cases)
    {
        SCOPED_TRACE(c.event);
        for (const auto& [key, value] : c.board)
            sim_.set(key, value);
        lines += 2;
        ASSERT_TRUE(waitLines(lines)) << "no event";
        const auto log = daemonLog();
        EXPECT_EQ(log[lines - 2].text, c.eventLine);
        EXPECT_EQ(log[lines - 2].priority, LOG_INFO);
        EXPECT_TRUE(std::regex_match(log[lines - 1].text, std::regex(c.outcome)))
            << log[lines - 1].text;
        EXPECT_EQ(log[lines - 1].priority, c.priority);
        EXPECT_EQ(log[lines - 1].facility, LOG_DAEMON);
    }
}

} // namespace
