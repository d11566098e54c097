// Readings display end to end: TovikPower with a board identifier alone, or with -r, on the
// simulated board; the line it prints, its transfers, its failures and the terminal it leaves.
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace tovik_test;

namespace
{

// Transfers before the first readings read: identification and construction (16, 7 each),
// the GPIO read and write, then six calibration select and values pairs.
constexpr int kTransfersBeforeReadings = 4 + 2 + 12;

// Several tests compare with expectedLine(Raw{}) without calling setRaw, so these defaults must
// match the simulator's own. Designated initialisers also rely on the order of the fields.
struct Raw
{
    unsigned v1 = 835, v2 = 207, vp = 834, v5 = 899, i5 = 312, temp = 412;
    unsigned status = 0, powerCycles = 3, wdog = 0, overTemp = 0;
};

void PrintTo(const Raw& raw, std::ostream* os)
{
    *os << "v1 " << raw.v1 << " v2 " << raw.v2 << " vp " << raw.vp << " v5 " << raw.v5 << " i5 "
        << raw.i5 << " temp " << raw.temp << " status " << raw.status << " pc " << raw.powerCycles
        << " pcw " << raw.wdog << " pcot " << raw.overTemp;
}

// Sets all ten values, including those a case leaves at their defaults, so the printed line
// depends on nothing but raw.
void setRaw(SimSystem& sim, const Raw& raw)
{
    sim.set("v1", std::to_string(raw.v1));
    sim.set("v2", std::to_string(raw.v2));
    sim.set("vp", std::to_string(raw.vp));
    sim.set("v5", std::to_string(raw.v5));
    sim.set("i5", std::to_string(raw.i5));
    sim.set("temp", std::to_string(raw.temp));
    sim.set("status", std::to_string(raw.status));
    sim.set("power_cycles", std::to_string(raw.powerCycles));
    sim.set("power_cycles_wdog", std::to_string(raw.wdog));
    sim.set("power_cycles_overtemp", std::to_string(raw.overTemp));
}

// The board's calibrations 0 to 5, pinned so that the expected values do not depend on the
// simulator's defaults.
struct Calib
{
    // Added to the raw count before the multiplication by span: for the 5 V current, (312 - 112.5)
    // * 0.005 gives about 0.9975.
    float zero;
    float span;
};
// The index is the calibration number. expectedLine uses 0 to 4 for V1, V2, VP, 5 V and the
// current; the temperature goes through expectedBoardTemp instead.
constexpr Calib kCalibs[6] = {{0.0f, 0.058f},        {0.0f, 0.058f},    {0.0f, 0.058f},
                              {0.0f, 0.0055627907f}, {-112.5f, 0.005f}, {0.0f, 1.0f}};

void setCalibrations(SimSystem& sim)
{
    for (int i = 0; i < 6; ++i)
    {
        char value[64];
        // Nine significant digits are enough to restore a float exactly, so the program works with
        // the same values as the expectation. Fewer could tip a borderline rounding such as 0.997
        // against 0.998.
        std::snprintf(value, sizeof value, "%.9g %.9g", kCalibs[i].zero, kCalibs[i].span);
        sim.set("calib." + std::to_string(i), value);
    }
}

double linear(unsigned raw, const Calib& c)
{
    return expectedLinear(c.zero, c.span, raw);
}

// Starts and ends with a carriage return and holds no newline, so refreshed lines overwrite each
// other on a terminal and can simply be concatenated in the expected output.
std::string expectedLine(const Raw& raw)
{
    char line[512];
    std::snprintf(line, sizeof line,
                  "\r Psu Levels V1+: %2.1f, V2+: %2.1f,  V+: %2.1f, +5V: %2.2f, +5I: %2.3f, "
                  "Temp: %2.1f, Status: 0x%02x, PC: %5u PCW: %3u PCOT: %3u\r",
                  linear(raw.v1, kCalibs[0]), linear(raw.v2, kCalibs[1]),
                  linear(raw.vp, kCalibs[2]), linear(raw.v5, kCalibs[3]),
                  linear(raw.i5, kCalibs[4]), expectedBoardTemp(raw.temp), raw.status, raw.powerCycles,
                  raw.wdog, raw.overTemp);
    return line;
}

// Counts attempts, so a transfer that failed on the bus is included.
int countXfers(const SimSystem& sim, int cmd)
{
    int n = 0;
    for (const TraceRecord& x : sim.xfers())
    {
        n += x.cmd == cmd ? 1 : 0;
    }
    return n;
}

// pFormat must hold exactly one %s, which receives the system's text for the code.
std::string operationError(const char* pFormat, int code)
{
    char text[256];
    std::snprintf(text, sizeof text, pFormat, std::strerror(code));
    return text;
}

constexpr char kReadingVolts[] = " *ERROR* Failed to read the PSU voltages: %s\n";
constexpr char kReadCalibs[] = " *ERROR* Failed to read the calibrations: %s\n";

// The tests run the whole program through runPower or a pseudo-terminal and then inspect the
// simulator's trace and log. SetUp pins the calibrations; a test may override one before its run.
class Readings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setCalibrations(sim);
    }
    SimSystem sim;
};

} // namespace

TEST_F(Readings, DefaultBoardGivesTheGoldenLine)
{
    // 65535 and 255 fill their columns, while 7 is padded to "  7". The expected text is written
    // out in full, so a mistake in expectedLine's format cannot hide here.
    setRaw(sim, Raw{.status = 0x11, .powerCycles = 65535, .wdog = 255, .overTemp = 7});
    const RunResult r = runPower(sim, {"0"});
    ASSERT_TRUE(r.exited(0)) << r;
    // The 5 V current is 0.005f * 199.5 = 0.99749997..., so it rounds down.
    EXPECT_EQ(r.out, "\n\r Psu Levels V1+: 48.4, V2+: 12.0,  V+: 48.4, +5V: 5.00, +5I: 0.997, "
                     "Temp: 25.0, Status: 0x11, PC: 65535 PCW: 255 PCOT:   7\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sim.logTexts().empty());
}

class ReadingsLine : public Readings, public ::testing::WithParamInterface<Raw>
{
};

TEST_P(ReadingsLine, IsFramedByCarriageReturnsAndNewlines)
{
    setRaw(sim, GetParam());
    const RunResult r = runPower(sim, {"0"});
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "\n" + expectedLine(GetParam()) + "\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    RawCounts, ReadingsLine,
    ::testing::Values(Raw{}, Raw{.status = 0xff, .powerCycles = 0, .wdog = 9, .overTemp = 100},
                      Raw{.v1 = 1000, .v2 = 0, .vp = 65535, .v5 = 1, .i5 = 112, .temp = 0},
                      // Below its zero the current goes negative; 1649 is the coldest count.
                      Raw{.v1 = 1,
                          .v2 = 2,
                          .vp = 3,
                          .v5 = 65535,
                          .i5 = 0,
                          .temp = 1649,
                          .status = 0x10,
                          .powerCycles = 12345,
                          .wdog = 1,
                          .overTemp = 255},
                      Raw{.i5 = 113, .temp = 413, .status = 0x01, .powerCycles = 42}));

TEST_F(Readings, OneShotMakesOnlyTheTransfersItNeeds)
{
    const RunResult r = runPower(sim, {"0"});
    ASSERT_TRUE(r.exited(0)) << r;
    std::vector<std::string> ops;
    for (const TraceRecord& x : sim.xfers())
    {
        // The data byte is added for command 22 because it selects the calibration that the
        // following read of command 24 returns; this pins both the order 0 to 5 and the pairing.
        ops.push_back(std::string(1, x.dir) + " " + std::to_string(x.cmd) +
                      (x.cmd == 22 ? " " + hex(x.data) : ""));
    }
    EXPECT_EQ(ops,
              std::vector<std::string>({"R 16", "R 7", "R 16", "R 7", "R 38", "W 38", "W 22 00",
                                        "R 24", "W 22 01", "R 24", "W 22 02", "R 24", "W 22 03",
                                        "R 24", "W 22 04", "R 24", "W 22 05", "R 24", "R 32"}));
    // 18 + 1 = 19. This ties the list above to the constant that the vanishing-board test uses to
    // place its fault.
    EXPECT_EQ(static_cast<int>(ops.size()), kTransfersBeforeReadings + 1);
}

TEST_F(Readings, CalibrationsFromTheBoardAreUsed)
{
    // Replaces the value pinned by SetUp, so the result moves from 48.4 to 422.5 if the program
    // really uses what it read.
    sim.set("calib.0", "10 0.5"); // 0.5 * (10 + 835)
    const RunResult r = runPower(sim, {"0"});
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_NE(r.out.find("V1+: 422.5,"), std::string::npos) << r.out;
}

struct FailureCase
{
    std::string faultKey;
    std::string faultValue;
    const char* format;
    int code;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.faultKey << " = " << c.faultValue;
}

class ReadingsFailure : public Readings, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(ReadingsFailure, EndsTheOpenLineAndExitsWithTheCode)
{
    const FailureCase& c = GetParam();
    sim.set(c.faultKey, c.faultValue);
    const RunResult r = runPower(sim, {"0"});
    EXPECT_TRUE(r.exited(c.code)) << r;
    // One newline opens the line and one ends it, with no readings between them, whether the
    // calibrations or the readings failed.
    EXPECT_EQ(r.out, "\n\n");
    EXPECT_EQ(r.err, operationError(c.format, c.code));
    // The message goes to standard error and, word for word, to the log as a single record.
    EXPECT_EQ(sim.logTexts(), std::vector<std::string>{operationError(c.format, c.code)});
    for (const LogRecord& record : sim.log())
    {
        EXPECT_EQ(record.priority, 6) << record; // LOG_INFO
    }
}

// A refused transfer exits with the bus's own errno, a short reply becomes EIO, and the "echo:3"
// fault on the calibration values ends in EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Steps, ReadingsFailure,
    ::testing::Values(FailureCase{"fault.22", "errno:ENXIO", kReadCalibs, ENXIO},
                      FailureCase{"fault.24", "short:12", kReadCalibs, EIO},
                      FailureCase{"fault.24", "echo:3", kReadCalibs, EINVAL},
                      FailureCase{"fault.32", "errno:EREMOTEIO", kReadingVolts, EREMOTEIO},
                      FailureCase{"fault.32", "short:16", kReadingVolts, EIO}));

TEST_F(Readings, CalibrationFailureReadsNoReadings)
{
    sim.set("fault.24", "errno:EIO");
    const RunResult r = runPower(sim, {"0", "-r"});
    EXPECT_TRUE(r.exited(EIO)) << r;
    EXPECT_EQ(countXfers(sim, 22), 1) << "the first failing calibration ends the loading";
    EXPECT_EQ(countXfers(sim, 32), 0);
}

// Standard input at its end gives no key, yet the refresh keeps its half-second pace.
TEST_F(Readings, BoardVanishingDuringRefreshEndsWithItsCode)
{
    constexpr int kGoodPasses = 4;
    // 18 + 4 + 1 = 23, so transfer 23, the fifth readings read, is the first to fail.
    sim.set("fail_from", std::to_string(kTransfersBeforeReadings + kGoodPasses + 1));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = runPower(sim, {"0", "-r"});
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const std::vector<TraceRecord> xfers = sim.xfers();
    ASSERT_FALSE(xfers.empty());
    const int code = xfers.back().err;
    // With a code of 0 the exit check below would accept a run that had ended normally.
    ASSERT_NE(code, 0);
    EXPECT_TRUE(r.exited(code)) << r;
    std::string lines;
    for (int i = 0; i < kGoodPasses; ++i)
    {
        lines += expectedLine(Raw{});
    }
    EXPECT_EQ(r.out, "\n" + lines + "\n");
    EXPECT_EQ(r.err, operationError(kReadingVolts, code));
    EXPECT_EQ(sim.logTexts(), std::vector<std::string>{operationError(kReadingVolts, code)});
    // Four good reads and the one that failed; there is no retry.
    EXPECT_EQ(countXfers(sim, 32), kGoodPasses + 1);
    EXPECT_EQ(countXfers(sim, 24), 6) << "calibrations are read once per run";
    // One wait of 0.5 s after each good pass; loosely, as this is no timing benchmark.
    EXPECT_GE(elapsed, std::chrono::milliseconds(kGoodPasses * 500 - 100));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(Readings, RefreshWithoutATerminalStillPacesItself)
{
    RunOptions opts;
    // Nothing ends this refresh, so the run is cut off after two seconds. Reads at about 0, 0.5, 1
    // and 1.5 s make four, and the bounds 2 and 6 leave room for a slow or busy machine.
    opts.timeout = std::chrono::milliseconds(2000);
    const RunResult r = runPower(sim, {"0", "-r"}, opts);
    EXPECT_TRUE(r.timedOut) << r;
    const int passes = countXfers(sim, 32);
    EXPECT_GE(passes, 2);
    EXPECT_LE(passes, 6) << "about one readings read per half second";
}

TEST_F(Readings, KeyFromAPipeEndsTheRefresh)
{
    RunOptions opts;
    // The key is waiting in the pipe before the first readings are shown, so the first wait ends
    // the refresh after one pass.
    opts.input = "q";
    const RunResult r = runPower(sim, {"0", "-r"}, opts);
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "\n" + expectedLine(Raw{}) + "\n");
    EXPECT_EQ(countXfers(sim, 32), 1);
}

TEST_F(Readings, RefreshOnATerminalEndsOnAKeyThatIsNotEchoed)
{
    // The argument list includes the program name here, unlike the one given to runPower.
    PtyRun pty(sim, {"TovikPower", "0", "-r"});
    const std::string line = expectedLine(Raw{});
    // Two lines in a row prove that at least one refresh has taken place before the key is sent.
    ASSERT_TRUE(pty.readUntil(line + line)) << pty.output();
    // Into the middle of a key wait: between two waits the terminal would echo the key itself.
    pty.readFor(std::chrono::milliseconds(200));
    pty.send("q");
    const RunResult r = pty.wait();
    ASSERT_TRUE(r.exited(0)) << r;
    // The readings line contains no "q", so one in the output could come from nothing but an echo.
    EXPECT_EQ(r.out.find('q'), std::string::npos) << r.out;
    // The terminal turns the first and last newline into CR LF.
    EXPECT_EQ(r.out.rfind("\r\n" + line, 0), 0u) << r.out;
    // The 2 is the length of the closing CR LF, so the comparison covers the last line and its
    // end.
    EXPECT_EQ(r.out.substr(r.out.size() - line.size() - 2), line + "\r\n");
    // Echo and line-by-line input must be on again after the exit, or the user's shell would be
    // left without them.
    EXPECT_TRUE(pty.echo());
    EXPECT_TRUE(pty.canonical());
    EXPECT_GE(countXfers(sim, 32), 2);
    EXPECT_EQ(countXfers(sim, 24), 6);
}
