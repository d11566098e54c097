// Board set-up actions end to end: TovikPower on the simulated board, with its bus traffic,
// output, log and exit status checked together.
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace tovik_test;

namespace
{

// This text and the next carry no newline, while the third ends in one. The log checks compare
// these texts exactly, and the stderr checks add one more newline to each, so the third leaves an
// empty line behind it there.
constexpr char kIncorrectBoard[] = " *ERROR* Incorrect board";
constexpr char kTargetBoard[] = " *ERROR* Failed to access target board";
constexpr char kBoardNotFound[] = " *ERROR* Board not found.\n";

// Every transfer as "R 16" or "W 33 01": the direction, the command and, for a write, the
// bytes sent. A refused transfer shows its errno instead of data, and a transfer to another
// address than the default board's carries it.
std::vector<std::string> busOps(const SimSystem& sim)
{
    std::vector<std::string> ops;
    for (const TraceRecord& x : sim.xfers())
    {
        // The command is printed in decimal, so the 33 in "W 33 01" is decimal, while the data
        // bytes after it are hex. A transfer without a command code shows -1.
        std::string op = std::string(1, x.dir) + " " + std::to_string(x.cmd);
        if (x.err != 0)
        {
            op += " failed " + std::to_string(x.err);
        }
        else if (x.dir == 'W' && !x.data.empty())
        {
            // Read data is left out, so a read that returns other bytes still gives the same
            // string; a test that cares must compare the data of the records themselves. A write
            // without data stays bare, as in "W 37".
            op += " " + hex(x.data);
        }
        if (x.addr != 0x10)
        {
            // The address is in decimal too: a board at 0x23 gives "@35".
            op += " @" + std::to_string(x.addr);
        }
        ops.push_back(op);
    }
    return ops;
}

// "W 33 01" refused with code: "W 33 failed 121".
std::string refused(const std::string& op, int code)
{
    // The search starts at index 2 to skip the blank after the direction. In "W 33 01" it finds
    // index 4 and keeps "W 33"; in "R 38" it finds nothing, and substr then keeps the whole
    // string.
    return op.substr(0, op.find(' ', 2)) + " failed " + std::to_string(code);
}

// Identification and construction each read the information block and the base address.
const std::vector<std::string> kIdentifyConstruct = {"R 16", "R 7", "R 16", "R 7"};

std::vector<std::string> withSetup(std::vector<std::string> ops)
{
    // ops is a copy, so callers can pass a braced list and keep their own vector unchanged.
    ops.insert(ops.begin(), kIdentifyConstruct.begin(), kIdentifyConstruct.end());
    return ops;
}

// pFormat must hold exactly one %s, which takes the system's text for code. A result over 255
// characters would be cut off and no longer match the program's output.
std::string operationError(const char* pFormat, int code)
{
    char text[256];
    std::snprintf(text, sizeof text, pFormat, std::strerror(code));
    return text;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args)
    {
        // The blank goes in front of an argument once there is text before it, so the result
        // neither starts nor ends with one.
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

void expectLogged(const SimSystem& sim, const std::vector<std::string>& texts)
{
    // The whole list is compared, so an empty texts also proves that nothing was logged, and an
    // extra, missing or reordered record fails. Trailing newlines count.
    EXPECT_EQ(sim.logTexts(), texts);
    for (const LogRecord& record : sim.log())
    {
        EXPECT_EQ(record.priority, 6) << record; // LOG_INFO
    }
}

// Every setting at once, in an order unlike the board's.
const std::vector<std::string> kEverySetting = {"0",     "-save",    "-wdr",   "-wdt=60",  "5",
                                                "-v2=3", "-ipv1=-5", "-fan=1", "-pwrd=30", "5"};
// FailingStepCase::failingXfer indexes this list: 0 to 3 are the set-up reads, 4 is the fan and 11
// the save, so a change in the order means renumbering those rows. It is built during static
// initialisation and needs kIdentifyConstruct defined above it in this file.
const std::vector<std::string> kEverySettingOps = withSetup({
    "W 33 01",
    "W 34 05 00 00 00 1e 00 00 00",
    "R 38",
    "W 38 85 06 07 08 09 0a",
    "W 35 03",
    "W 36 3c 05",
    "W 37",
    "W 39",
});

} // namespace

TEST(BoardActions, NoOptionsWritesBackTheGpioRecordAsRead)
{
    SimSystem sim;
    // The record differs from the default one and has the top bit set in three bytes, so a program
    // that wrote defaults or dropped that bit would be caught.
    sim.set("gpio", "0x85 0x06 0x9b 0x08 0x89 0x1b");
    const RunResult r = runPower(sim, {});
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expectLogged(sim, {});

    const std::vector<TraceRecord> xfers = sim.xfers();
    EXPECT_EQ(busOps(sim), withSetup({"R 38", "W 38 85 06 9b 08 89 1b"}));
    // Four set-up reads, the GPIO read and the GPIO write. The assertion stops the test before the
    // indexing below could run past the end.
    ASSERT_EQ(xfers.size(), 6u);
    EXPECT_EQ(xfers[5].data, xfers[4].data) << "the record goes back as the board reported it";
}

TEST(BoardActions, EverySettingReachesTheBoardInItsFixedOrder)
{
    SimSystem sim;
    const RunResult r = runPower(sim, kEverySetting);
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "") << "settings only: no readings";
    EXPECT_EQ(r.err, "");
    expectLogged(sim, {});
    EXPECT_EQ(busOps(sim), kEverySettingOps);

    // The trace shows what was sent; these values show that the simulated board took it, with the
    // two delays not swapped.
    EXPECT_EQ(sim.get("fan"), "1");
    EXPECT_EQ(sim.get("on_delay"), "5");
    EXPECT_EQ(sim.get("off_delay"), "30");
    EXPECT_EQ(sim.get("saves"), "1");
}

// One setting per row: the command it sends, placed after the GPIO record when it comes
// later in the fixed order.
struct SingleSettingCase
{
    std::vector<std::string> args;
    // Written in the form busOps gives, so that it can be compared directly.
    std::string op;
    bool afterGpio;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the case type. It makes a failure name the options instead of dumping the bytes of the struct.
void PrintTo(const SingleSettingCase& c, std::ostream* os)
{
    *os << joined(c.args);
}

class SingleSetting : public ::testing::TestWithParam<SingleSettingCase>
{
};

TEST_P(SingleSetting, SendsItsPayload)
{
    const SingleSettingCase& c = GetParam();
    SimSystem sim;
    std::vector<std::string> args = {"0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = runPower(sim, args);
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // The GPIO record is read and written back even when no GPIO option is given, so these two
    // transfers surround or follow the tested one in every row.
    std::vector<std::string> ops = {"R 38", "W 38 05 06 07 08 09 0a"};
    // With "-fan=1" the command lands before "R 38"; with "-save" it lands after the "W 38" write.
    ops.insert(c.afterGpio ? ops.end() : ops.begin(), c.op);
    EXPECT_EQ(busOps(sim), withSetup(ops));
}

// The delays are four bytes each, low byte first: 300 is 0x12c and goes out as 2c 01 00 00. A
// single -pwrd value is the off delay and leaves the on delay zero, and a missing second -wdt
// value is sent as 00. For -v2, -1 gives the same byte as 3.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SingleSetting,
    ::testing::Values(
        SingleSettingCase{{"-fan=0"}, "W 33 00", false},
        SingleSettingCase{{"-fan=1"}, "W 33 01", false},
        // The off delay comes first on the command line, the on delay first on the wire.
        SingleSettingCase{{"-pwrd=30", "5"}, "W 34 05 00 00 00 1e 00 00 00", false},
        SingleSettingCase{{"-pwrd=300"}, "W 34 00 00 00 00 2c 01 00 00", false},
        SingleSettingCase{{"-pwrd=-1", "65536"}, "W 34 00 00 01 00 ff ff ff ff", false},
        SingleSettingCase{{"-v2=0"}, "W 35 00", true},
        SingleSettingCase{{"-v2=1"}, "W 35 01", true},
        SingleSettingCase{{"-v2=2"}, "W 35 02", true},
        SingleSettingCase{{"-v2=3"}, "W 35 03", true},
        SingleSettingCase{{"-v2=-1"}, "W 35 03", true},
        SingleSettingCase{{"-wdt=60", "5"}, "W 36 3c 05", true},
        SingleSettingCase{{"-wdt=255", "255"}, "W 36 ff ff", true},
        SingleSettingCase{{"-wdt=30"}, "W 36 1e 00", true},
        SingleSettingCase{{"-wdr"}, "W 37", true}, SingleSettingCase{{"-save"}, "W 39", true}));

struct GpioCase
{
    std::vector<std::string> args;
    std::string written; // the six bytes of the assignment record sent back
};

void PrintTo(const GpioCase& c, std::ostream* os)
{
    *os << joined(c.args);
}

class GpioBytes : public ::testing::TestWithParam<GpioCase>
{
};

TEST_P(GpioBytes, EncodeNumberAndPolarityInTheirOwnByte)
{
    const GpioCase& c = GetParam();
    SimSystem sim;
    // Each byte holds a different number and the first five have the top bit set, so a row shows
    // both that its own byte is replaced, old polarity included, and that the others survive.
    sim.set("gpio", "0x81 0x82 0x83 0x84 0x85 0x06");
    std::vector<std::string> args = {"0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = runPower(sim, args);
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(busOps(sim), withSetup({"R 38", "W 38 " + c.written}));
}

// The low bits hold the number and a negative value adds 0x80: -27 is 0x1b with 0x80, so 9b, and
// -20 is 0x14 with 0x80, so 94. Minus zero comes out as plain 00.
INSTANTIATE_TEST_SUITE_P(
    Encoding, GpioBytes,
    ::testing::Values(
        GpioCase{{"-ipv1=-5"}, "85 82 83 84 85 06"}, GpioCase{{"-ipv1=5"}, "05 82 83 84 85 06"},
        GpioCase{{"-ipv1=0"}, "00 82 83 84 85 06"}, GpioCase{{"-ipv1=-0"}, "00 82 83 84 85 06"},
        GpioCase{{"-ipv1=-27"}, "9b 82 83 84 85 06"}, GpioCase{{"-ipv1=27"}, "1b 82 83 84 85 06"},
        GpioCase{{"-ippwr=9"}, "81 09 83 84 85 06"},
        // -ipwf and -opwr go by the third and fourth byte of the record.
        GpioCase{{"-ipwf=-7"}, "81 82 87 84 85 06"}, GpioCase{{"-opwr=12"}, "81 82 83 0c 85 06"},
        GpioCase{{"-opcf=-20"}, "81 82 83 84 94 06"}, GpioCase{{"-oppof=27"}, "81 82 83 84 85 1b"},
        GpioCase{{"-oppof=0"}, "81 82 83 84 85 00"},
        GpioCase{{"-ipv1=1", "-ippwr=-2", "-ipwf=3", "-opwr=-4", "-opcf=5", "-oppof=6"},
                 "01 82 03 84 05 06"},
        // The later of two values wins.
        GpioCase{{"-ipv1=-5", "-ipv1=7"}, "07 82 83 84 85 06"}));

// A step that fails stops the set-up: the transfers after it are never made, and the report
// names the step with the system's text for the board's error.
struct FailingStepCase
{
    std::string faultKey; // state key that makes the step fail
    std::string faultValue;
    std::string format; // the step's message format
    // fail_from counts from one and this index from zero, so fail_from 8 goes with index 7, the
    // GPIO write. That row cannot use fault.38, which would already stop the read of the same
    // command.
    size_t failingXfer; // index into kEverySettingOps
    // Serves as the expected exit status and as the source of the error text. For the short read
    // it is EIO, although the transfer itself records no errno.
    int code;
    bool refusedFlg; // the transfer itself fails, rather than moving too few bytes
};

void PrintTo(const FailingStepCase& c, std::ostream* os)
{
    *os << c.faultKey << " = " << c.faultValue;
}

class FailingStep : public ::testing::TestWithParam<FailingStepCase>
{
};

TEST_P(FailingStep, StopsEverythingAfterIt)
{
    const FailingStepCase& c = GetParam();
    SimSystem sim;
    sim.set(c.faultKey, c.faultValue);
    const RunResult r = runPower(sim, kEverySetting);

    // The failing transfer is still traced, hence the + 1: index 4 keeps five entries, the four
    // set-up reads and the refused fan write.
    std::vector<std::string> expected(kEverySettingOps.begin(),
                                      kEverySettingOps.begin() + c.failingXfer + 1);
    if (c.refusedFlg)
    {
        expected.back() = refused(expected.back(), c.code);
    }
    EXPECT_EQ(busOps(sim), expected) << "nothing is sent after the failing step";

    EXPECT_TRUE(r.exited(c.code)) << r;
    // Standard output gets a lone newline, while the message goes to standard error and, with its
    // newline, to the log.
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, operationError(c.format.c_str(), c.code));
    expectLogged(sim, {operationError(c.format.c_str(), c.code)});
    // This holds for the last row as well, where the save command itself is refused.
    EXPECT_EQ(sim.get("saves"), "0");
}

// Transfers 1 to 4 identify and construct; fail_from counts them too.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStep,
    ::testing::Values(
        FailingStepCase{"fault.33", "errno:EREMOTEIO",
                        " *ERROR* Failed to set the CPU fan state: %s\n", 4, EREMOTEIO, true},
        FailingStepCase{"fault.34", "errno:EIO",
                        " *ERROR* Failed to set board PSU on/off values: %s\n", 5, EIO, true},
        FailingStepCase{"fault.38", "errno:ENXIO", " *ERROR* Failed to get the GPIO pins: %s\n", 6,
                        ENXIO, true},
        FailingStepCase{"fault.38", "short:5", " *ERROR* Failed to get the GPIO pins: %s\n", 6, EIO,
                        false},
        FailingStepCase{"fail_from", "8", " *ERROR* Failed to set the GPIO pins: %s\n", 7,
                        EREMOTEIO, true},
        FailingStepCase{"fault.35", "errno:ETIMEDOUT",
                        " *ERROR* Failed to set board PSU V2 control: %s\n", 8, ETIMEDOUT, true},
        FailingStepCase{"fault.36", "errno:EAGAIN",
                        " *ERROR* Failed to set board PSU watchdog timeout: %s\n", 9, EAGAIN, true},
        FailingStepCase{"fault.37", "errno:EREMOTEIO",
                        " *ERROR* Failed to set board PSU watchdog reset: %s\n", 10, EREMOTEIO,
                        true},
        FailingStepCase{"fault.39", "errno:EIO", " *ERROR* Failed to save settings to EEprom: %s\n",
                        11, EIO, true}));

TEST(BoardActions, FailedV2LeavesEarlierSettingsInForceAndUnsaved)
{
    SimSystem sim;
    sim.set("fault.35", "errno:EREMOTEIO");
    const RunResult r = runPower(sim, kEverySetting);
    EXPECT_TRUE(r.exited(EREMOTEIO)) << r;
    EXPECT_EQ(sim.get("fan"), "1");
    EXPECT_EQ(sim.get("on_delay"), "5");
    EXPECT_EQ(sim.get("off_delay"), "30");
    // The GPIO write comes before the V2 command, so the first byte already has the new 85 from
    // -ipv1=-5, and the other five keep their defaults.
    EXPECT_EQ(sim.get("gpio"), "0x85 0x06 0x07 0x08 0x09 0x0a");
    EXPECT_EQ(sim.get("wdog_time"), "0");
    EXPECT_EQ(sim.get("wdog_resets"), "0");
    EXPECT_EQ(sim.get("saves"), "0");
}

TEST(BoardActions, IncorrectBoardTypeEndsWithEnodevAfterIdentification)
{
    SimSystem sim;
    sim.set("type", "7");
    const RunResult r = runPower(sim, kEverySetting);
    EXPECT_TRUE(r.exited(ENODEV)) << r;
    EXPECT_EQ(r.out, "");
    // Standard error has a newline before and after the message; the log record has neither.
    EXPECT_EQ(r.err, std::string("\n") + kIncorrectBoard + "\n");
    expectLogged(sim, {kIncorrectBoard});
    // The two identification reads are made, but not the second pair that construction would add,
    // and none of the requested settings is sent.
    EXPECT_EQ(busOps(sim), std::vector<std::string>({"R 16", "R 7"}));
}

TEST(BoardActions, PoePsuWithSlaveFlagIsAccepted)
{
    SimSystem sim;
    // 0x86 is 0x06 with the top bit set; the run must go on through construction and the settings
    // despite that bit.
    sim.set("type", "0x86");
    const RunResult r = runPower(sim, {"0", "-fan=1"});
    EXPECT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(busOps(sim), withSetup({"W 33 01", "R 38", "W 38 05 06 07 08 09 0a"}));
}

TEST(BoardActions, MissingBusReportsIdentificationLineFirst)
{
    SimSystem sim;
    sim.removeBus(1);
    const RunResult r = runPower(sim, kEverySetting);
    EXPECT_TRUE(r.exited(ENOENT)) << r;
    EXPECT_EQ(r.out, "");
    // Two messages reach standard error, the read error first, but the log gets just the second.
    // With no bus to open, no transfer is traced either.
    EXPECT_EQ(r.err, operationError(" *ERROR* Failed to read board information: %s\n", ENOENT) +
                         "\n" + kBoardNotFound + "\n");
    expectLogged(sim, {kBoardNotFound});
    EXPECT_TRUE(sim.xfers().empty());
}

TEST(BoardActions, AbsentBoardIsNotFoundWithTheTransferCode)
{
    SimSystem sim;
    sim.removeBoard(1, 0x10);
    const RunResult r = runPower(sim, {"0", "-save"});
    EXPECT_TRUE(r.exited(EREMOTEIO)) << r;
    // Identification keeps quiet about a board that does not answer.
    EXPECT_EQ(r.err, std::string("\n") + kBoardNotFound + "\n");
    expectLogged(sim, {kBoardNotFound});
    // A single refused read ends the run: it is not repeated, and the base address is not asked
    // for.
    EXPECT_EQ(busOps(sim), std::vector<std::string>({refused("R 16", EREMOTEIO)}));
}

TEST(BoardActions, FailedConstructionEndsWithItsCode)
{
    SimSystem sim;
    sim.set("fail_from", "3"); // identification succeeds, construction's first read fails
    const RunResult r = runPower(sim, kEverySetting);
    // The second "R 16" is the third transfer, so the failure falls in construction, and its
    // message differs from the one for a board that was not found.
    EXPECT_EQ(busOps(sim), std::vector<std::string>({"R 16", "R 7", refused("R 16", EREMOTEIO)}));
    EXPECT_TRUE(r.exited(EREMOTEIO)) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("\n") + kTargetBoard + "\n");
    expectLogged(sim, {kTargetBoard});
}

TEST(BoardActions, SelectedBusAndAddressReachEveryTransfer)
{
    SimSystem sim;
    sim.addBoard(2, 0x23);
    // The address option is decimal and the leading number is added to it: 32 + 3 = 35, which is
    // 0x23.
    const RunResult r = runPower(sim, {"3", "-i2c=2", "-i2cAddr=32", "-fan=1"});
    ASSERT_TRUE(r.exited(0)) << r;
    const std::vector<TraceRecord> xfers = sim.xfers();
    // Four set-up reads, the fan command and the two GPIO transfers. Without this count the loop
    // below would pass on an empty trace.
    ASSERT_EQ(xfers.size(), 7u);
    for (const TraceRecord& x : xfers)
    {
        EXPECT_EQ(x.bus, 2) << x;
        EXPECT_EQ(x.addr, 0x23u) << x;
    }
    EXPECT_EQ(sim.get("fan", 2, 0x23), "1");
    // The default board on bus 1 is still present, so this shows that the setting did not reach it
    // as well.
    EXPECT_EQ(sim.get("fan"), "0");
}
