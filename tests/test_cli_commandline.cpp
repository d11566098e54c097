// The command line end to end: TovikPower on the simulated system, with its output streams,
// exit status, captured log and bus trace checked together. A refused command line must
// reach no board at all.
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tovik_test;

namespace
{

// The title block and the usage text as a user sees them, copied from the interface.
const std::string kUsage =
    "Quorvel Ltd - Tovik board power monitoring utility\n"
    "Copyright (c) 2024 Quorvel Ltd. All rights reserved.\n"
    "Version 1.1, 05 Jan 2024\n"
    "\n"
    "Syntax:   TovikPower [<boardId>] [<opts>] \n"
    "Function: Tovik board power monitoring daemon.\n"
    "          TovikPower [<boardId>] - returns the current board readings\n"
    "Example:  TovikPower -?\n"
    "Options:\n"
    "    -fan=0 or 1      Control CPU fan\n"
    "    -d               Run as a monitoring deamon\n"
    "    -i2c=<channel>   I2c device channel, default=1\n"
    "    -i2cBase=0..112  I2c Base address, default=16\n"
    "    -ipv1=5..27      Set input GPIO & polarity for V1 signal\n"
    "    -ippwr=5..27     Set input GPIO & polarity for power on/off input\n"
    "    -ipwf=5..27      Set input GPIO & polarity for the watchdog fail input\n"
    "    -opwr=5..27      Set output GPIO & polarity to trigger a watchdog reset\n"
    "    -opcf=5..27      Set output GPIO & polarity to control the CPU fan\n"
    "    -oppof=5..27     Set output GPIO to turn off the power supply\n"
    "    -pwrd=<off> <on> Set value of power off and on delays in secs\n"
    "    -pwrm=0,1 <cmd>  Monitor the power on/off input and execute command\n"
    "                     0=Run <cmd> once, 1=Run <cmd> each state change\n"
    "    -r               Refresh the board readings until a key is pressed\n"
    "    -save            Save the board settings to EEPROM\n"
    "    -v2=0,1,2,3      Control V2 switch, bit 0=V2 action, bit 1=v1>v2 action\n"
    "    -v2min=<level> <below> <above>\n"
    "                     Set v2 minumum volts <level>. <below> or <above> commands.\n"
    "    -wdm=0,1 <cmd>   Monitor the watchdog status input and execute command\n"
    "    -wdr             Issue a watchdog reset trigger to the board\n"
    "    -wdt=<tmo> <sig> Set value of watchdog timeout and signal time in secs\n"
    "    -?               Displays this information\n"
    "    -foreground      With -d: stay the started process, for a service manager\n"
    "    -json            Readings as one JSON line; with -r one line a refresh\n"
    "    -prom            Readings in the Prometheus text format\n"
    "    -promfile=<path> Write that text to <path>; with -d at every tick\n"
    "    -nutfile=<path>  Write a NUT dummy-ups file to <path>; with -d at every tick\n"
    "\n";

// Each message carries its own newline, and the same text goes to the log. On the output streams a
// further newline follows it, so expectRefused adds one there but not for the log.
constexpr char kInvalidValue[] = " *ERROR* invalid value\n";
constexpr char kGpioRange[] = " *ERROR* GPIO value invalid\n";
constexpr char kBadBoardId[] = " *ERROR* Bad board identifier, min=0, max=15\n";

// Selects what expectRefused compares. A new value needs its own case in that switch; without one,
// neither output stream would be checked for it.
enum class Report
{
    USAGE,       // usage text on standard output, nothing logged
    INVALID,     // the general value message on standard error and in the log
    GPIO,        // the GPIO message on standard error and in the log
    BAD_BOARD_ID // the identifier message on standard output and in the log
};

// One refused command line and the report it must give. The arguments don't include the program
// name, which counts as an entry of its own when the limits are tested.
struct RefusedCase
{
    std::vector<std::string> args;
    Report report;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing case. The
// quotes keep an empty argument and a leading space, as in " -1", visible.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    for (const std::string& arg : c.args)
    {
        *os << '"' << arg << "\" ";
    }
}

// Builds a line of equal entries, for the tests that sit exactly at or just past the entry limits.
std::vector<std::string> entriesOf(size_t count, const std::string& filler)
{
    return std::vector<std::string>(count, filler);
}

// Every refusal: exit status 1, its report on its stream and in the log at LOG_INFO, and not
// a single bus event, not even an open.
void expectRefused(const SimSystem& sim, const RunResult& r, Report report)
{
    EXPECT_TRUE(r.exited(1)) << r;
    // The call to front() is safe on an empty trace because GoogleTest evaluates the streamed
    // message only when the check fails, and then the trace has at least one event.
    EXPECT_TRUE(sim.trace().empty())
        << "a refused command line reached the bus: " << sim.trace().front();
    // Stays empty for the usage report, so the comparison at the end then demands an empty log.
    std::vector<std::string> logged;
    switch (report)
    {
    case Report::USAGE:
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
        break;
    case Report::INVALID:
    case Report::GPIO:
    {
        // The two kinds differ only in their text; stream, extra newline and log entry are the
        // same.
        const std::string message = report == Report::GPIO ? kGpioRange : kInvalidValue;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message + "\n");
        logged = {message};
        break;
    }
    case Report::BAD_BOARD_ID:
        // This report has a blank line before and after the message and goes to standard output,
        // unlike the value messages.
        EXPECT_EQ(r.out, std::string("\n") + kBadBoardId + "\n");
        EXPECT_EQ(r.err, "");
        logged = {kBadBoardId};
        break;
    }
    // The whole list is compared, so a second message, for example from an option examined after
    // the failure, would fail the test too.
    EXPECT_EQ(sim.logTexts(), logged);
    for (const LogRecord& record : sim.log())
    {
        EXPECT_EQ(record.priority, 6) << record;
    }
}

// Carries the parameter only. The suites below group the cases by the rule they show and share one
// test body.
class CliRefused : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(CliRefused, ReportsAndReachesNoBoard)
{
    // Each case gets its own simulated system, so the trace and log hold events of this run alone.
    SimSystem sim;
    const RunResult r = runPower(sim, GetParam().args);
    expectRefused(sim, r, GetParam().report);
}

// None of these matches an option key, because keys are case-sensitive and an entry starting with
// a minus sign is an option even when a number follows. "-1" is therefore not taken as a board
// identifier. In the last case "-x" ends the walk before the bad fan value is examined, so the
// report is the usage text.
INSTANTIATE_TEST_SUITE_P(NoKey, CliRefused,
                         ::testing::Values(RefusedCase{{"-?"}, Report::USAGE},
                                           RefusedCase{{"-FAN=1"}, Report::USAGE},
                                           RefusedCase{{"-i2cBase=16"}, Report::USAGE},
                                           RefusedCase{{"-"}, Report::USAGE},
                                           RefusedCase{{"-1"}, Report::USAGE},
                                           RefusedCase{{"0", "-x", "-fan=5"}, Report::USAGE}));

// Most cases sit just outside a limit: fan 0 to 1, channel 0 to 5, base address 0 to 240, GPIO -27
// to 27. -oppof= takes no polarity, so -1 is already refused there. For -v2min= zero in any
// spelling is refused, and 1e-50 counts as zero because it is too small for a float.
INSTANTIATE_TEST_SUITE_P(
    Values, CliRefused,
    ::testing::Values(
        RefusedCase{{"-fan="}, Report::INVALID}, RefusedCase{{"-fan=-1"}, Report::INVALID},
        RefusedCase{{"-fan=2"}, Report::INVALID}, RefusedCase{{"-fan=x1"}, Report::INVALID},
        RefusedCase{{"-i2c=6"}, Report::INVALID}, RefusedCase{{"-i2c=-1"}, Report::INVALID},
        RefusedCase{{"-i2cAddr=241"}, Report::INVALID}, RefusedCase{{"-ipv1=28"}, Report::GPIO},
        RefusedCase{{"-ipv1=-28"}, Report::GPIO}, RefusedCase{{"-ipv1=x"}, Report::GPIO},
        RefusedCase{{"-ippwr="}, Report::GPIO}, RefusedCase{{"-ipwf=99"}, Report::GPIO},
        RefusedCase{{"-opwr=28"}, Report::GPIO}, RefusedCase{{"-opcf=-28"}, Report::GPIO},
        RefusedCase{{"-oppof=-1"}, Report::GPIO}, RefusedCase{{"-pwrd="}, Report::INVALID},
        RefusedCase{{"-pwrd=x"}, Report::INVALID}, RefusedCase{{"-pwrm=2"}, Report::INVALID},
        RefusedCase{{"-pwrm=-1"}, Report::INVALID}, RefusedCase{{"-v2=4"}, Report::INVALID},
        RefusedCase{{"-v2=x"}, Report::INVALID}, RefusedCase{{"-v2min=0"}, Report::INVALID},
        RefusedCase{{"-v2min=0.0"}, Report::INVALID}, RefusedCase{{"-v2min=-0"}, Report::INVALID},
        RefusedCase{{"-v2min=1e-50"}, Report::INVALID}, RefusedCase{{"-v2min=V"}, Report::INVALID},
        RefusedCase{{"-wdm="}, Report::INVALID}, RefusedCase{{"-wdt=x"}, Report::INVALID}));

// A value that stops inside a form of "%f" holds no number.
INSTANTIATE_TEST_SUITE_P(UnfinishedFloat, CliRefused,
                         ::testing::Values(RefusedCase{{"-v2min=infi"}, Report::INVALID},
                                           RefusedCase{{"-v2min=infinit"}, Report::INVALID},
                                           RefusedCase{{"-v2min=-INFIN"}, Report::INVALID},
                                           RefusedCase{{"-v2min=0x"}, Report::INVALID}));

// Numbers outside what their conversion can hold are refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(OutOfConversionRange, CliRefused,
                         ::testing::Values(RefusedCase{{"-fan=4294967297"}, Report::INVALID},
                                           RefusedCase{{"-i2c=4294967297"}, Report::INVALID},
                                           RefusedCase{{"-i2cAddr=4294967312"}, Report::INVALID},
                                           RefusedCase{{"-ipv1=4294967301"}, Report::GPIO},
                                           RefusedCase{{"-oppof=4294967296"}, Report::GPIO},
                                           RefusedCase{{"-pwrd=4294967296"}, Report::INVALID},
                                           RefusedCase{{"-pwrd=-4294967296"}, Report::INVALID},
                                           RefusedCase{{"-pwrm=4294967297"}, Report::INVALID},
                                           RefusedCase{{"-v2=4294967297"}, Report::INVALID},
                                           RefusedCase{{"-wdm=2147483648"}, Report::INVALID},
                                           RefusedCase{{"-wdm=-2147483649"}, Report::INVALID},
                                           RefusedCase{{"0", "-pwrd=30", "4294967296"},
                                                       Report::INVALID},
                                           RefusedCase{{"4294967296"}, Report::BAD_BOARD_ID}));

// The watchdog times go to the board as single bytes: larger values are refused.
INSTANTIATE_TEST_SUITE_P(WatchdogTimes, CliRefused,
                         ::testing::Values(RefusedCase{{"-wdt=256"}, Report::INVALID},
                                           RefusedCase{{"-wdt=300", "2"}, Report::INVALID},
                                           RefusedCase{{"-wdt=-1"}, Report::INVALID},
                                           RefusedCase{{"0", "-wdt=5", "256"}, Report::INVALID},
                                           RefusedCase{{"0", "-wdt=5", " -1"}, Report::INVALID},
                                           RefusedCase{{"0", "-wdt=5", "4294967298"},
                                                       Report::INVALID},
                                           RefusedCase{{"-wdt=2147483648"}, Report::INVALID}));

// Only a daemon can stay in the foreground; the check comes before the board is touched.
INSTANTIATE_TEST_SUITE_P(ForegroundWithoutDaemon, CliRefused,
                         ::testing::Values(RefusedCase{{"-foreground"}, Report::INVALID},
                                           RefusedCase{{"0", "-foreground", "-r"},
                                                       Report::INVALID},
                                           RefusedCase{{"0", "-fan=1", "-foregroundx"},
                                                       Report::INVALID}));

// An empty argument isn't an option, so it is read as an identifier and holds no number. After
// "-pwrd=30" the entry 16 is both the second delay and the first positional argument, and it fails
// in the latter role. Valid options in the last case don't save a bad identifier.
INSTANTIATE_TEST_SUITE_P(BoardIdentifier, CliRefused,
                         ::testing::Values(RefusedCase{{"16"}, Report::BAD_BOARD_ID},
                                           RefusedCase{{"x"}, Report::BAD_BOARD_ID},
                                           RefusedCase{{""}, Report::BAD_BOARD_ID},
                                           RefusedCase{{"-pwrd=30", "16"}, Report::BAD_BOARD_ID},
                                           RefusedCase{{"x", "-fan=1", "-r"},
                                                       Report::BAD_BOARD_ID}));

// Options are examined in command-line order, the board identifier after all of them.
INSTANTIATE_TEST_SUITE_P(FirstFailureReported, CliRefused,
                         ::testing::Values(RefusedCase{{"99", "-fan=5"}, Report::INVALID},
                                           RefusedCase{{"-ipv1=99", "-fan=5"}, Report::GPIO},
                                           RefusedCase{{"-fan=5", "-ipv1=99"}, Report::INVALID},
                                           RefusedCase{{"-ipv1=99", "-FAN=1"}, Report::GPIO},
                                           RefusedCase{{"99", "-wdt=5", "300"}, Report::INVALID}));

// These lines hold one entry too many. With the program name added, 39 options make 40 entries and
// 19 zeros make 20 positional arguments; one less of either is accepted below.
INSTANTIATE_TEST_SUITE_P(
    EntryLimits, CliRefused,
    ::testing::Values(
        // 40 entries with the program name; 20 positional arguments with it.
        RefusedCase{entriesOf(39, "-r"), Report::USAGE},
        RefusedCase{entriesOf(19, "0"), Report::USAGE},
        // The entry past the limit is examined first: its own failure is reported.
        RefusedCase{[]
                    {
                        // Together with the program name this makes 40 entries, and the bad fan
                        // value is the fortieth. Had the count been checked first, the report
                        // would be the usage text instead.
                        auto args = entriesOf(38, "-r");
                        args.emplace_back("-fan=5");
                        return args;
                    }(),
                    Report::INVALID}));

// Accepted command lines of the greatest length: 39 entries, 19 positional arguments.
TEST(CliCommandLine, GreatestAcceptedLengthsRun)
{
    // The program name brings the first line to 39 entries and the second to 19 positional
    // arguments. The repeated "-wdrx" and the final "-saved" are accepted by prefix, and both act
    // on the board without printing, which is why empty output can be expected.
    for (const std::vector<std::string>& args : {entriesOf(38, "-wdrx"), []
                                                 {
                                                     auto list = entriesOf(18, "0");
                                                     list.emplace_back("-saved");
                                                     return list;
                                                 }()})
    {
        SimSystem sim;
        const RunResult r = runPower(sim, args);
        EXPECT_TRUE(r.exited(0)) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(sim.logTexts().empty());
        // Without this check a program that quietly did nothing and returned 0 would pass.
        EXPECT_FALSE(sim.xfers().empty());
    }
}

// Commands of the accepted prefixes and values, as the board receives them.
std::vector<std::string> settingsSent(const SimSystem& sim)
{
    std::vector<std::string> ops;
    for (const TraceRecord& x : sim.xfers())
    {
        // Reads are left out, and so are writes of commands 38 and 22, so the expected lists name
        // nothing but what the options under test caused.
        if (x.dir == 'W' && x.cmd != 38 && x.cmd != 22)
        {
            // The command is written in decimal and its data in hex, so command 33 with one byte
            // becomes "33 01". A command without data is the number alone, such as "37", with no
            // trailing space.
            ops.push_back(std::to_string(x.cmd) + (x.data.empty() ? "" : " " + hex(x.data)));
        }
    }
    return ops;
}

// An accepted command line and the writes it must cause, in sending order and in the format of
// settingsSent. An empty list means that no such write may occur.
struct AcceptedCase
{
    std::vector<std::string> args;
    std::vector<std::string> sent; // writes other than the GPIO record
};

// Does for accepted cases what the overload above does for refused ones; GoogleTest selects it by
// the parameter type.
void PrintTo(const AcceptedCase& c, std::ostream* os)
{
    for (const std::string& arg : c.args)
    {
        *os << '"' << arg << "\" ";
    }
}

// A separate fixture is needed because its parameter type differs from that of the refused cases.
class CliAccepted : public ::testing::TestWithParam<AcceptedCase>
{
};

TEST_P(CliAccepted, ReachesTheBoard)
{
    SimSystem sim;
    const RunResult r = runPower(sim, GetParam().args);
    // A run that failed makes the later comparisons meaningless, so the test stops here and prints
    // the whole result.
    ASSERT_TRUE(r.exited(0)) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Order and number of the writes count as well as their content, so a setting sent twice
    // fails.
    EXPECT_EQ(settingsSent(sim), GetParam().sent);
}

// A repeated option leads to a single write with the last value. The delay of -1 is read as
// unsigned 4294967295, seen as four ff bytes at the end, while the first four stay zero because no
// second delay is given. In the last case "x" holds no number, so the second watchdog byte stays
// 00 and the line is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, CliAccepted,
    ::testing::Values(AcceptedCase{{"-fan==1"}, {"33 01"}}, AcceptedCase{{"-fan=1x"}, {"33 01"}},
                      AcceptedCase{{"-fan=1", "-fan=0"}, {"33 00"}},
                      AcceptedCase{{"-wdrx"}, {"37"}}, AcceptedCase{{"-saved"}, {"39"}},
                      AcceptedCase{{"-pwrd=-1"}, {"34 00 00 00 00 ff ff ff ff"}},
                      AcceptedCase{{"0", "-wdt=255", "255"}, {"36 ff ff"}},
                      AcceptedCase{{"0", "-wdt=0", "x"}, {"36 00 00"}}));

// The whole infinity, either spelling, and one with text after it.
INSTANTIATE_TEST_SUITE_P(Infinities, CliAccepted,
                         ::testing::Values(AcceptedCase{{"-v2min=inf"}, {}},
                                           AcceptedCase{{"-v2min=infinity"}, {}},
                                           AcceptedCase{{"-v2min=infx"}, {}}));

// The selection reaches the bus: the address is the base plus the first positional argument,
// also when that argument is the second value of -pwrd=.
TEST(CliCommandLine, SelectionAddressesTheBoard)
{
    // The bus and address that each command line must select, worked out by hand so that the test
    // doesn't repeat the program's own sum.
    struct SelectionCase
    {
        std::vector<std::string> args;
        int bus;
        unsigned addr;
    };
    // With the default base of 16, identifier 5 gives 21, or 0x15. A base of 32 plus 1 gives 0x21,
    // and a base of 0 plus 15 gives 0x0f. The last case also moves to bus 0.
    for (const SelectionCase& c :
         {SelectionCase{{"-pwrd=30", "5"}, 1, 0x15}, SelectionCase{{"-i2cAddr=32", "1"}, 1, 0x21},
          SelectionCase{{"-i2c=0", "-i2cAddr=0", "15"}, 0, 0x0f}})
    {
        SimSystem sim;
        // The board is placed at the expected address before the run, so the selection has a
        // device there to talk to.
        sim.addBoard(c.bus, c.addr);
        const RunResult r = runPower(sim, c.args);
        ASSERT_TRUE(r.exited(0)) << r;
        const std::vector<TraceRecord> xfers = sim.xfers();
        // The loop below would pass without checking anything if no transfer had taken place.
        ASSERT_FALSE(xfers.empty());
        // Each transfer is checked, not just the first, so a single access with another bus or
        // address is caught.
        for (const TraceRecord& x : xfers)
        {
            EXPECT_EQ(x.bus, c.bus) << x;
            EXPECT_EQ(x.addr, c.addr) << x;
        }
    }
}

} // namespace
