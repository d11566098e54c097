// Readings for machines end to end on the simulated board: -json, -prom and the export files
// of a readings run and of the daemon, the run modes and path failures, and the option keys
// that existed before the output options.
#include "ApTovikPower.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace tovik_test;

namespace
{

// Log texts keep their trailing newline, because events() and the tests compare whole strings. The
// start line marks a running daemon, so events() drops it, while the stop line stays in the
// expected lists.
constexpr char kStarted[] = "Monitor started\n";
constexpr char kStopped[] = "Monitor stopped\n";

// A missing file gives an empty string, so a wait that polls for text simply sees no match yet.
// Binary mode keeps the bytes as written for the golden comparison.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The path appears exactly as given on the command line. It may hold the "@" placeholder, which
// atDir replaces before the comparison.
std::string pathError(const std::string& given, int code)
{
    return " *ERROR* Cannot write the export file " + given + ": " + std::strerror(code) + "\n";
}

// One text answers every refused combination. It ends in a single newline; the extra one on stderr
// is added in the ExportRefused test.
constexpr char kOutputOptions[] =
    " *ERROR* -json, -prom, -promfile=, -nutfile=: board identifier alone (-r with -json only), "
    "or -d with -promfile=, -nutfile=\n";

// Pinned calibrations, so that the values computed here do not rest on the simulator's.
struct Calib
{
    float zero;
    float span;
};
constexpr Calib kCalibs[5] = {
    {0.0f, 0.058f}, {0.0f, 0.058f}, {0.0f, 0.058f}, {0.0f, 0.0055627907f}, {-112.5f, 0.005f}};

// The defaults form the ordinary board, and a test names only the fields it changes. Designated
// initializers must follow the declaration order, so reordering these fields breaks the
// initializers below.
struct Raw
{
    unsigned v1 = 835, v2 = 207, vp = 834, v5 = 899, i5 = 312, temp = 412;
    unsigned status = 0, powerCycles = 3, wdog = 0, overTemp = 0;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages;
// without it the parameter would be shown as raw bytes.
void PrintTo(const Raw& raw, std::ostream* os)
{
    *os << "v1 " << raw.v1 << " temp " << raw.temp << " status " << raw.status;
}

// Writes every key it knows, including those left at their defaults, so a second call fully
// replaces the readings set by SetUp. Other keys, such as "serial" or "fault.32", stay as they
// are.
void setBoard(SimSystem& sim, const Raw& raw)
{
    for (int i = 0; i < 5; ++i)
    {
        char value[64];
        // Nine significant digits are enough to bring a float back unchanged from text. With
        // fewer, the exact comparisons in expectNumber could fail on rounding alone.
        std::snprintf(value, sizeof value, "%.9g %.9g", kCalibs[i].zero, kCalibs[i].span);
        sim.set("calib." + std::to_string(i), value);
    }
    sim.set("calib.5", "0 1");
    const std::pair<const char*, unsigned> keys[] = {
        {"v1", raw.v1},         {"v2", raw.v2},
        {"vp", raw.vp},         {"v5", raw.v5},
        {"i5", raw.i5},         {"temp", raw.temp},
        {"status", raw.status}, {"power_cycles", raw.powerCycles},
        {"power_cycles_wdog", raw.wdog}, {"power_cycles_overtemp", raw.overTemp}};
    for (const auto& [key, value] : keys)
    {
        sim.set(key, std::to_string(value));
    }
}

double linear(unsigned raw, const Calib& c)
{
    return expectedLinear(c.zero, c.span, raw);
}

// The text of a JSON member's value: up to the next comma or the closing brace.
std::string member(const std::string& json, const std::string& name)
{
    // The opening quote is part of the key, so "power_cycles" does not match inside
    // "watchdog_power_cycles". A string value comes back with its own quotes, and a value holding
    // a comma or a closing brace would be cut there.
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos)
    {
        // This text equals no expected value and does not parse as a number, so an absent member
        // fails the check that asked for it.
        return "<missing>";
    }
    const size_t start = at + key.size();
    return json.substr(start, json.find_first_of(",}", start) - start);
}

void expectNumber(const std::string& text, double expected, const std::string& name)
{
    // JSON has no notation for NaN or infinity, so a reading without a finite value must appear as
    // null.
    if (!std::isfinite(expected))
    {
        EXPECT_EQ(text, "null") << name;
        return;
    }
    char* pEnd = nullptr;
    const double value = std::strtod(text.c_str(), &pEnd);
    // strtod must stop at the end of the text; a trailing unit or the "<missing>" marker leaves
    // characters over and fails here.
    EXPECT_EQ(*pEnd, '\0') << name << ": " << text;
    // Exact equality on purpose: the printed digits must bring back the very same double, not one
    // close to it.
    EXPECT_EQ(value, expected) << name << ": " << text;
}

class ExportRun : public ::testing::Test
{
  protected:
    // GoogleTest builds a new fixture for each test, so each one starts with its own SimSystem
    // holding the default readings.
    void SetUp() override
    {
        setBoard(sim, Raw{});
    }
    std::string path(const std::string& name) const
    {
        return sim.dir() + "/" + name;
    }
    SimSystem sim;
};

class ExportReadings : public ExportRun, public ::testing::WithParamInterface<Raw>
{
};

TEST_P(ExportReadings, JsonCarriesTheExactValues)
{
    const Raw& raw = GetParam();
    setBoard(sim, raw);
    // The two clock readings bracket the run, and the reported time must lie between them. All are
    // whole seconds, so both ends are inclusive.
    const time_t before = time(nullptr);
    const RunResult r = runPower(sim, {"0", "-json"});
    const time_t after = time(nullptr);
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.err, "");
    // The first newline must also be the last character, which makes the output exactly one line.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const std::string& j = r.out;
    expectNumber(member(j, "v1_volts"), linear(raw.v1, kCalibs[0]), "v1");
    expectNumber(member(j, "v2_volts"), linear(raw.v2, kCalibs[1]), "v2");
    expectNumber(member(j, "vplus_volts"), linear(raw.vp, kCalibs[2]), "vp");
    expectNumber(member(j, "rail_5v_volts"), linear(raw.v5, kCalibs[3]), "v5");
    expectNumber(member(j, "rail_5v_amperes"), linear(raw.i5, kCalibs[4]), "i5");
    expectNumber(member(j, "temperature_celsius"), expectedBoardTemp(raw.temp), "temp");
    EXPECT_EQ(member(j, "supply_status"), std::to_string(raw.status));
    // Bit 0 and bit 4 of the status are decoded separately. The parameter 0xff sets both, 0x01
    // only the first and 0x10 only the second, so swapped bits would show.
    EXPECT_EQ(member(j, "power_input_triggered"), (raw.status & 1) ? "true" : "false");
    EXPECT_EQ(member(j, "watchdog_signalled"), (raw.status & 0x10) ? "true" : "false");
    EXPECT_EQ(member(j, "power_cycles"), std::to_string(raw.powerCycles));
    EXPECT_EQ(member(j, "watchdog_power_cycles"), std::to_string(raw.wdog));
    EXPECT_EQ(member(j, "overtemp_power_cycles"), std::to_string(raw.overTemp));
    // Everything before the first reading is compared as one literal, which pins the order and
    // spelling of the identity members as well as their values. Address 16 is the 0x10 of the
    // Prometheus labels.
    EXPECT_EQ(j.substr(0, j.find("\"v1_volts\"")),
              "{\"board\":0,\"bus\":1,\"address\":16,\"type\":6,\"revision\":1,"
              "\"serial\":\"TKPSU-0000000001\",\"version\":261,\"date\":\"Jan 05 2024\",");
    // Zeroed first, because strptime sets only the fields named in its format and timegm reads the
    // others too.
    struct tm utc
    {
    };
    const std::string stamp = member(j, "time");
    // The quotes belong to the format because member() returns a string value with them.
    ASSERT_NE(strptime(stamp.c_str(), "\"%Y-%m-%dT%H:%M:%SZ\"", &utc), nullptr) << stamp;
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
    const time_t when = timegm(&utc);
    EXPECT_TRUE(before <= when && when <= after) << stamp;
}

// Beside the defaults, the cases take counts to 0, 1 and 65535 and set all status bits. The i5
// counts 112 and 113 lie on either side of 112.5, the size of that channel's zero, so the current
// is checked on both sides of its sign change. The count 2000 takes expectNumber through its null
// branch.
INSTANTIATE_TEST_SUITE_P(
    RawCounts, ExportReadings,
    ::testing::Values(Raw{}, Raw{.status = 0xff, .powerCycles = 0, .wdog = 9, .overTemp = 100},
                      Raw{.v1 = 1000, .v2 = 0, .vp = 65535, .v5 = 1, .i5 = 112, .temp = 0},
                      // Above 3.3 V across the thermistor the temperature is no number.
                      Raw{.v1 = 1, .i5 = 0, .temp = 2000, .status = 0x10, .powerCycles = 65535},
                      Raw{.i5 = 113, .temp = 1649, .status = 0x01, .powerCycles = 42}));

// The exposition, with the one line that depends on the time replaced.
std::string withoutTime(const std::string& text, long long* pStamp)
{
    // The key ends with the space before the value, so the number starts right behind it. When the
    // line is absent, the text comes back unchanged and *pStamp keeps the caller's value.
    const std::string key = "tovikpower_last_reading_timestamp_seconds{bus=\"1\",address=\"0x10\"} ";
    const size_t at = text.find(key);
    if (at == std::string::npos)
    {
        return text;
    }
    const size_t end = text.find('\n', at);
    *pStamp = std::atoll(text.substr(at + key.size(), end - at - key.size()).c_str());
    return text.substr(0, at + key.size()) + "TIME" + text.substr(end);
}

TEST_F(ExportRun, PromMatchesTheGoldenFileAndPromtoolTakesIt)
{
    // Covers a temperature that is no number, both decoded status bits and large counters in a
    // single exposition.
    setBoard(sim, Raw{.temp = 2000, .status = 0x11, .powerCycles = 65535, .wdog = 255,
                      .overTemp = 7});
    // Backslash and double quote must be escaped in label values of the Prometheus text format, so
    // this serial exercises both.
    sim.set("serial", "TK\\b\"q\"");
    const time_t before = time(nullptr);
    const RunResult r = runPower(sim, {"0", "-prom"});
    ASSERT_TRUE(r.exited(0)) << r;
    long long stamp = 0;
    const std::string golden =
        readFile(std::string(TOVIK_TEST_SOURCE_DIR) + "/tests/golden/readings.prom");
    // readFile gives an empty string for a missing file, so this stops with a clear failure
    // instead of a long difference.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(withoutTime(r.out, &stamp), golden);
    EXPECT_TRUE(before <= stamp && stamp <= time(nullptr)) << stamp;

    // The golden comparison has already run here; without promtool only the second half of the
    // test is skipped.
    if (access("/usr/bin/promtool", X_OK) != 0)
    {
        GTEST_SKIP() << "promtool (Debian package prometheus) is missing";
    }
    RunOptions opts;
    opts.program = "/usr/bin/promtool";
    opts.input = r.out;
    opts.simulated = false;
    // "promtool check metrics" reads the exposition from standard input. Its lint remarks count as
    // failures too, so both output streams must stay empty.
    const RunResult check = run(sim, {"promtool", "check", "metrics"}, opts);
    EXPECT_TRUE(check.exited(0)) << check;
    EXPECT_EQ(check.out + check.err, "");
}

TEST_F(ExportRun, FilesOfAReadingsRunAreWrittenOnceWithMode0644)
{
    const RunResult r = runPower(sim, {"0", "-promfile=" + path("t.prom"),
                                       "-nutfile=" + path("t.dev"), "-json"});
    ASSERT_TRUE(r.exited(0)) << r;
    // rfind with position 0 can match only at the start, so this is a prefix test; the files must
    // not displace the JSON on standard output.
    EXPECT_EQ(r.out.rfind("{\"board\":0,", 0), 0u) << r.out;
    struct stat st
    {
    };
    ASSERT_EQ(stat(path("t.prom").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(path("t.dev").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(readFile(path("t.prom")).find("tovikpower_v1_volts{bus=\"1\",address=\"0x10\"} "),
              std::string::npos);
    EXPECT_NE(readFile(path("t.dev")).find("input.voltage: 48.43\n"), std::string::npos);
    // One readings transfer for all three forms.
    int readings = 0;
    for (const TraceRecord& x : sim.xfers())
    {
        // Command 32 is the readings transfer, the same number that
        // BoardFailureLeavesTheStoppedState makes fail through "fault.32".
        readings += x.cmd == 32 ? 1 : 0;
    }
    EXPECT_EQ(readings, 1);
}

struct RefusedCase
{
    // The simulator's directory is known only once the fixture exists, while the parameters are
    // built before that, hence the placeholder.
    std::vector<std::string> args; // "@" stands for the test's directory
    std::string err;               // "@" likewise
    // The errno value for a path failure, 1 for a refused combination of options.
    int status;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    for (const std::string& a : c.args)
    {
        *os << a << ' ';
    }
}

std::string atDir(std::string text, const std::string& dir)
{
    // The search resumes behind the inserted directory, so an "@" within the directory's own name
    // is not replaced again and the loop ends.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    {
        text.replace(at, 1, dir);
    }
    return text;
}

class ExportRefused : public ExportRun, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(ExportRefused, BeforeAnyBoardAccess)
{
    // A regular file used as a directory in "@/plain/x", which makes the system answer ENOTDIR.
    std::ofstream(path("plain")) << "x";
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args)
    {
        args.push_back(atDir(a, sim.dir()));
    }
    const RunResult r = runPower(sim, args);
    const std::string err = atDir(GetParam().err, sim.dir());
    EXPECT_TRUE(r.exited(GetParam().status)) << r;
    // With status 1 stderr carries one more newline than the log entry; with an errno status the
    // two texts are identical.
    EXPECT_EQ(r.err, err + (GetParam().status == 1 ? "\n" : "")) << r;
    EXPECT_EQ(r.out, "");
    // Comparing the whole list also proves that the refusal is logged exactly once.
    EXPECT_EQ(sim.logTexts(), std::vector<std::string>{err});
    // An empty transfer list shows that the options and paths were judged before the board was
    // touched.
    EXPECT_TRUE(sim.xfers().empty());
}

// Each case makes the system refuse the path for a different reason: an empty name, a missing
// parent, a directory as target, a file as parent, an overlong name. The -d case must fail in the
// started command itself, with the errno as its exit status.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExportRefused,
    ::testing::Values(RefusedCase{{"0", "-promfile="}, pathError("", ENOENT), ENOENT},
                      RefusedCase{{"0", "-nutfile=@/none/x.dev"}, pathError("@/none/x.dev", ENOENT),
                                  ENOENT},
                      RefusedCase{{"0", "-promfile=@"}, pathError("@", EISDIR), EISDIR},
                      RefusedCase{{"0", "-json", "-nutfile=@/plain/x"},
                                  pathError("@/plain/x", ENOTDIR), ENOTDIR},
                      RefusedCase{{"0", "-d", "-promfile=@/none/x.prom"},
                                  pathError("@/none/x.prom", ENOENT), ENOENT},
                      // Longer than the console's 256 characters: still shown whole.
                      RefusedCase{{"0", "-nutfile=@/" + std::string(300, 'n')},
                                  pathError("@/" + std::string(300, 'n'), ENAMETOOLONG),
                                  ENAMETOOLONG}));

// Covers -json with -d, -prom with -r, a file option with -r or -refresh, a repeated -r, a setting
// such as -fan=1 beside an output option, no board and two boards. A single -r with -json is
// allowed and has its own test below.
INSTANTIATE_TEST_SUITE_P(
    Modes, ExportRefused,
    ::testing::Values(RefusedCase{{"0", "-json", "-d"}, kOutputOptions, 1},
                      RefusedCase{{"0", "-d", "-prom"}, kOutputOptions, 1},
                      RefusedCase{{"0", "-prom", "-r"}, kOutputOptions, 1},
                      RefusedCase{{"0", "-r", "-promfile=@/x.prom"}, kOutputOptions, 1},
                      RefusedCase{{"0", "-nutfile=@/x.dev", "-refresh"}, kOutputOptions, 1},
                      RefusedCase{{"0", "-json", "-r", "-r"}, kOutputOptions, 1},
                      RefusedCase{{"0", "-fan=1", "-json"}, kOutputOptions, 1},
                      RefusedCase{{"-json"}, kOutputOptions, 1},
                      RefusedCase{{"0", "1", "-prom"}, kOutputOptions, 1}));

TEST_F(ExportRun, JsonLinesRefreshUntilAKey)
{
    PtyRun pty(sim, {envPath("TOVIKPOWER_BIN"), "0", "-r", "-json"});
    // The terminal turns each newline into "\r\n". The end of one object followed by the start of
    // the next proves a refresh, and seeing that twice proves it goes on.
    ASSERT_TRUE(pty.readUntil("}\r\n{\"board\"", 10s)) << pty.output();
    ASSERT_TRUE(pty.readUntil("}\r\n{\"board\"", 10s));
    // Into the middle of a key wait: between two waits the terminal would echo the key itself.
    pty.readFor(std::chrono::milliseconds(200));
    pty.send("q");
    const RunResult r = pty.wait(5s);
    ASSERT_TRUE(r.exited(0)) << r;
    std::istringstream lines(r.out);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
    {
        EXPECT_EQ(line.rfind("{\"board\":0,", 0), 0u) << line;
        // getline removes the "\n" but leaves the terminal's "\r". Ending in a quote and a brace
        // shows that the object is complete, with a string as its last member.
        EXPECT_EQ(line.substr(line.size() - 3), "\"}\r") << line;
        ++count;
    }
    EXPECT_GE(count, 2);
}

// The keys that were there before the output options decide every text they decided before,
// and texts that matched no key then still match none unless they begin with a new key.
struct KeyCase
{
    std::string entry;
    enum Outcome
    {
        // ACCEPTED means the parser returns. The others exit with status 1 and differ on stderr:
        // INVALID and GPIO each print their own message, USAGE prints nothing there.
        ACCEPTED,
        INVALID,
        GPIO,
        USAGE
    } outcome;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.entry;
}

class ExportKeys : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(ExportKeys, OlderKeysDecideAsBefore)
{
    // The parser takes non-const argument pointers, so it gets a local copy that outlives the call
    // rather than the shared test parameter.
    std::string entry = GetParam().entry;
    std::vector<char*> argv = {const_cast<char*>("TovikPower"), entry.data()};
    auto parse = [&argv] { ApTmDataParseArgs(static_cast<int_t>(argv.size()), argv.data()); };
    switch (GetParam().outcome)
    {
    case KeyCase::ACCEPTED:
        parse();
        // An older key must leave every output field clear; a new key that caught its text would
        // show up here.
        EXPECT_EQ(GsApTmDataArguments.numOutputOpts, 0u);
        EXPECT_EQ(GsApTmDataArguments.jsonFlg | GsApTmDataArguments.promFlg, 0u);
        EXPECT_EQ(GsApTmDataArguments.pPromFile, nullptr);
        EXPECT_EQ(GsApTmDataArguments.pNutFile, nullptr);
        break;
    case KeyCase::INVALID:
        // EXPECT_EXIT runs the parse in a child process, so its exit does not end the test
        // program. The anchors make the pattern cover the whole of stderr.
        EXPECT_EXIT(parse(), ::testing::ExitedWithCode(1), "^ \\*ERROR\\* invalid value\n\n$");
        break;
    case KeyCase::GPIO:
        EXPECT_EXIT(parse(), ::testing::ExitedWithCode(1), "^ \\*ERROR\\* GPIO value invalid\n\n$");
        break;
    case KeyCase::USAGE:
        EXPECT_EXIT(parse(), ::testing::ExitedWithCode(1), "^$");
        break;
    }
}

// Many pairs sit on the edge of a range, the last accepted value beside the first refused one: 240
// and 241 for -i2cAddr, 255 and 256 for -wdt. For the GPIO keys the sign matters too: -opcf=-5 is
// accepted while -oppof=-1 is not.
INSTANTIATE_TEST_SUITE_P(
    Walk, ExportKeys,
    ::testing::Values(
        KeyCase{"-fan=1", KeyCase::ACCEPTED}, KeyCase{"-fan=2", KeyCase::INVALID},
        KeyCase{"-i2c=5", KeyCase::ACCEPTED}, KeyCase{"-i2c=6", KeyCase::INVALID},
        KeyCase{"-i2cAddr=240", KeyCase::ACCEPTED}, KeyCase{"-i2cAddr=241", KeyCase::INVALID},
        KeyCase{"-daemon", KeyCase::ACCEPTED}, KeyCase{"-d=1", KeyCase::ACCEPTED},
        KeyCase{"-pwrd=30", KeyCase::ACCEPTED}, KeyCase{"-pwrd=x", KeyCase::INVALID},
        KeyCase{"-ipv1=-27", KeyCase::ACCEPTED}, KeyCase{"-ipv1=28", KeyCase::GPIO},
        KeyCase{"-ippwr=5", KeyCase::ACCEPTED}, KeyCase{"-ippwr=x", KeyCase::GPIO},
        KeyCase{"-ipwf=27", KeyCase::ACCEPTED}, KeyCase{"-ipwf=-28", KeyCase::GPIO},
        KeyCase{"-opwr=0", KeyCase::ACCEPTED}, KeyCase{"-opwr=", KeyCase::GPIO},
        KeyCase{"-opcf=-5", KeyCase::ACCEPTED}, KeyCase{"-opcf=99", KeyCase::GPIO},
        KeyCase{"-oppof=0", KeyCase::ACCEPTED}, KeyCase{"-oppof=-1", KeyCase::GPIO},
        KeyCase{"-pwrm=1", KeyCase::ACCEPTED}, KeyCase{"-pwrm=2", KeyCase::INVALID},
        KeyCase{"-refresh", KeyCase::ACCEPTED}, KeyCase{"-r", KeyCase::ACCEPTED},
        KeyCase{"-saved", KeyCase::ACCEPTED}, KeyCase{"-v2=-1", KeyCase::ACCEPTED},
        KeyCase{"-v2=4", KeyCase::INVALID}, KeyCase{"-v2min=-3.5", KeyCase::ACCEPTED},
        KeyCase{"-v2min=0", KeyCase::INVALID}, KeyCase{"-wdm=7", KeyCase::ACCEPTED},
        KeyCase{"-wdm=", KeyCase::INVALID}, KeyCase{"-wdrx", KeyCase::ACCEPTED},
        KeyCase{"-wdt=255", KeyCase::ACCEPTED}, KeyCase{"-wdt=256", KeyCase::INVALID},
        // No key then, none now: the new keys take only texts that begin with them.
        KeyCase{"-?", KeyCase::USAGE}, KeyCase{"-FAN=1", KeyCase::USAGE},
        KeyCase{"-i2cBase=16", KeyCase::USAGE}, KeyCase{"-p", KeyCase::USAGE},
        KeyCase{"-pro", KeyCase::USAGE}, KeyCase{"-js", KeyCase::USAGE},
        KeyCase{"-JSON", KeyCase::USAGE}, KeyCase{"-nut", KeyCase::USAGE},
        KeyCase{"-nutfile", KeyCase::USAGE}, KeyCase{"-x", KeyCase::USAGE}));

TEST(ExportKeysNew, MatchTheirOwnTextsInTableOrder)
{
    // Keys match as prefixes, so "-jsonl" counts as -json. "-promfile" without "=" falls through
    // to -prom, whereas "-nutfile" without it matches nothing. In "-promfile==b" the value starts
    // after both equal signs.
    const struct
    {
        std::string entry;
        bool_t json, prom;
        const char* pPromFile;
        const char* pNutFile;
    } kCases[] = {{"-json", 1, 0, nullptr, nullptr},
                  {"-jsonl", 1, 0, nullptr, nullptr},
                  {"-prom", 0, 1, nullptr, nullptr},
                  {"-prometheus", 0, 1, nullptr, nullptr},
                  {"-promfile", 0, 1, nullptr, nullptr}, // no "=": the prefix key "prom"
                  {"-promfile=a.prom", 0, 0, "a.prom", nullptr},
                  {"-promfile==b", 0, 0, "b", nullptr},
                  {"-promfile=", 0, 0, "", nullptr},
                  {"-nutfile=/x/t.dev", 0, 0, nullptr, "/x/t.dev"}};
    for (const auto& c : kCases)
    {
        std::string entry = c.entry;
        char_t* argv[] = {const_cast<char*>("TovikPower"), const_cast<char*>("0"), entry.data()};
        // Each pass expects a count of 1 from the same global structure, so the parser has to
        // start from cleared arguments on every call.
        ApTmDataParseArgs(3, argv);
        const TovikPowerArgs_t& a = GsApTmDataArguments;
        EXPECT_EQ(a.jsonFlg, c.json) << c.entry;
        EXPECT_EQ(a.promFlg, c.prom) << c.entry;
        // EXPECT_STREQ takes two null pointers as equal but null and "" as different, which keeps
        // "-promfile=" apart from an option that was not given.
        EXPECT_STREQ(a.pPromFile, c.pPromFile) << c.entry;
        EXPECT_STREQ(a.pNutFile, c.pNutFile) << c.entry;
        EXPECT_EQ(a.numOutputOpts, 1u) << c.entry;
        EXPECT_TRUE(ApTmOptionsReadingsRun(&a)) << c.entry;
    }
}

// The daemon with export files: found by its start line, ended by its pid only.
class ExportDaemon : public ExportRun
{
  protected:
    void TearDown() override
    {
        // Kills only a daemon that a failed test left running. The pid must be above 1, since kill
        // with -1 would signal every process it may reach, and a recorded exit status means the
        // number may already belong to another process.
        if (daemon_ > 1 && !exitStatus().has_value() && processAlive(daemon_))
        {
            kill(daemon_, SIGKILL);
        }
    }
    void start(std::vector<std::string> args)
    {
        daemon_ = startDaemonOn(sim, std::move(args));
        ASSERT_GT(daemon_, 1);
    }
    std::optional<int> exitStatus() const { return exitStatusOf(sim, daemon_); }
    int waitExit() { return waitExitOf(sim, daemon_, 5s); }
    std::vector<std::string> events() const
    {
        std::vector<std::string> texts;
        // Filtering by pid leaves out entries logged by other processes, so the tests can compare
        // the complete list of this daemon's events.
        for (const LogRecord& l : sim.log())
        {
            // Each command's outcome line has tests of its own (test_daemon_events).
            if (l.pid == daemon_ && l.text != kStarted && l.text.rfind("Command for ", 0) != 0)
            {
                texts.push_back(l.text);
            }
        }
        return texts;
    }
    bool fileHas(const std::string& name, const std::string& text) const
    {
        return readFile(path(name)).find(text) != std::string::npos;
    }
    pid_t daemon_ = -1;
};

// On stop the .dev file remains with empty values and an alarm, while the .prom file is removed.
// The order of the lines matters, since fileHas looks for this block as one piece of text.
constexpr char kStoppedNut[] = "input.voltage: \"\"\nexperimental.v2.voltage: \"\"\n"
                               "experimental.vplus.voltage: \"\"\noutput.voltage: \"\"\n"
                               "output.current: \"\"\nups.temperature: \"\"\n"
                               "ups.status: ALARM\nups.alarm: \"TovikPower monitoring stopped\"\n";

TEST_F(ExportDaemon, WritesEveryTickWithoutMonitorsAndCleansUpOnStop)
{
    start({"0", "-d", "-promfile=" + path("d.prom"), "-nutfile=" + path("d.dev")});
    ASSERT_TRUE(waitFor([&] { return exists(path("d.prom")) && exists(path("d.dev")); }, 3s));
    long long first = 0;
    long long later = 0;
    (void)withoutTime(readFile(path("d.prom")), &first);
    // A later timestamp proves that the file is rewritten while nothing on the board changes. If a
    // read finds no timestamp line, `later` keeps its previous value and the wait simply goes on.
    ASSERT_TRUE(waitFor(
        [&]
        {
            (void)withoutTime(readFile(path("d.prom")), &later);
            return later > first;
        },
        3s));
    sim.set("status", "1");
    EXPECT_TRUE(waitFor([&] { return fileHas("d.dev", "ups.status: OL ALARM\n"); }, 3s));
    // Checked without a wait, so it relies on the .prom file being written no later than the .dev
    // file for the same readings.
    EXPECT_TRUE(fileHas("d.prom", "tovikpower_power_input_triggered{bus=\"1\",address=\"0x10\"} 1\n"));
    sim.set("status", "0");
    // The newline right after OL excludes "OL ALARM", and the empty ups.alarm shows that the alarm
    // text was cleared as well.
    EXPECT_TRUE(waitFor([&] { return fileHas("d.dev", "ups.status: OL\nups.alarm: \"\"\n"); }, 3s));

    ASSERT_EQ(kill(daemon_, SIGTERM), 0);
    EXPECT_EQ(waitExit(), 0);
    EXPECT_FALSE(exists(path("d.prom")));
    EXPECT_TRUE(fileHas("d.dev", kStoppedNut)) << readFile(path("d.dev"));
    EXPECT_EQ(events(), std::vector<std::string>{kStopped});
    // Listing every name that starts with "d." also catches helper files left beside the exports;
    // only the .dev file may remain.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(sim.dir()))
    {
        const std::string name = entry.path().filename();
        if (name.rfind("d.", 0) == 0)
        {
            left.push_back(name);
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{"d.dev"});
}

TEST_F(ExportDaemon, BoardFailureLeavesTheStoppedState)
{
    start({"0", "-d", "-promfile=" + path("d.prom"), "-nutfile=" + path("d.dev")});
    ASSERT_TRUE(waitFor([&] { return exists(path("d.prom")); }, 3s));
    // Set only after the first export, so there is a .prom file for the failing daemon to remove.
    // Error 5 is EIO on Linux, which must also become the exit status.
    sim.set("fault.32", "errno:5");
    EXPECT_EQ(waitExit(), EIO);
    EXPECT_FALSE(exists(path("d.prom")));
    EXPECT_TRUE(fileHas("d.dev", kStoppedNut)) << readFile(path("d.dev"));
    // The order is part of the check: the cause is logged first, then the same stop line as after
    // SIGTERM.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            " *ERROR* Failed to read the PSU voltages: " +
                                std::string(std::strerror(EIO)) + "\n",
                            kStopped}));
}

TEST_F(ExportDaemon, LaterWriteFailuresAreLoggedOnceAndMonitorsGoOn)
{
    // The .prom file gets a directory of its own, so removing it breaks that export alone while
    // the .dev file beside it goes on.
    std::filesystem::create_directory(path("out"));
    const std::string prom = path("out") + "/d.prom";
    start({"0", "-d", "-promfile=" + prom, "-nutfile=" + path("d.dev"), "-pwrm=1",
           "echo x >> " + path("events")});
    ASSERT_TRUE(waitFor([&] { return exists(prom); }, 3s));
    std::filesystem::remove_all(path("out"));
    sim.set("status", "1");
    // The file is created by the -pwrm=1 command, so its appearance proves that the monitor still
    // reacts after the export directory is gone.
    ASSERT_TRUE(waitFor([&] { return exists(path("events")); }, 4s)) << "monitor stopped";
    // Some ticks with the directory gone, then it is back.
    ASSERT_TRUE(waitFor([&] { return fileHas("d.dev", "OL ALARM"); }, 3s));
    // Gives the daemon time for repeated failed writes, so that logging each of them would show as
    // extra lines in the final comparison.
    sleep(2);
    std::filesystem::create_directory(path("out"));
    ASSERT_TRUE(waitFor([&] { return exists(prom); }, 3s));
    const std::string failure = " *ERROR* Failed to write the export file " + prom + ": " +
                                std::strerror(ENOENT) + "\n";
    const std::string recovered = "Export file " + prom + " written again\n";
    ASSERT_TRUE(waitFor([&] { return events().size() >= 2; }, 2s));
    std::vector<std::string> exportEvents;
    for (const std::string& e : events())
    {
        // The monitor's own event is left out because its place among the export lines depends on
        // timing.
        if (e != "Power on/off triggered")
        {
            exportEvents.push_back(e);
        }
    }
    // Exactly one failure and one recovery line, in that order, however many writes failed in
    // between.
    EXPECT_EQ(exportEvents, (std::vector<std::string>{failure, recovered}));
    EXPECT_EQ(processAlive(daemon_), true);
}

} // namespace
