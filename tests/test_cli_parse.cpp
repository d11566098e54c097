// The command-line walk in process: what each accepted command line leaves in the arguments
// record and the board selection, the post-pass, the entry limits, and the conversions.
#include "ApTovikCommon.h"
#include "ApTovikPower.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

// One command line and the text that describe must return for it.
struct ParseCase
{
    std::vector<std::string> entries; // after the program name
    std::string expected;             // fields that are not zero, then the changed selection
};

// Lets GoogleTest show the entries of a failing case. The quotes separate an entry that contains
// spaces, such as a shell command, from its neighbours.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    for (const std::string& entry : c.entries)
    {
        *os << '"' << entry << "\" ";
    }
}

// The option fields of the record that are not zero, in record order, then " | " and the
// board selection values that differ from their initial ones. Counts and maps are left out.
std::string describe(const TovikPowerArgs_t& a)
{
    std::string text;
    // Joins the pairs with single spaces and puts none before the first, so the expected strings
    // can be written without padding.
    auto add = [&text](const char* pName, const std::string& value)
    { text += (text.empty() ? "" : " ") + std::string(pName) + "=" + value; };
    // Zero is left out to keep the expected strings short. An option given the value zero
    // therefore shows just by its flag: "-fan=0" becomes "cpuFanFlg=1". The long long parameter
    // holds both signed and unsigned 32-bit values, so -2147483648 and 4294967295 print as they
    // are.
    auto number = [&add](const char* pName, long long value)
    {
        if (value != 0)
        {
            add(pName, std::to_string(value));
        }
    };
    // A null pointer means that no command was given and is left out. An empty command would still
    // appear, as the name followed by an equals sign.
    auto command = [&add](const char* pName, const char* pValue)
    {
        if (pValue != nullptr)
        {
            add(pName, pValue);
        }
    };
// The field's own name becomes its label, so the two can't drift apart. The order of the lines
// below fixes the order in the expected strings, and a field not listed here isn't checked by
// them.
#define TOVIK_NUMBER(field) number(#field, static_cast<long long>(a.field))
    TOVIK_NUMBER(daemonFlg);
    TOVIK_NUMBER(refreshFlg);
    TOVIK_NUMBER(saveFlg);
    TOVIK_NUMBER(i2cBaseAddress);
    TOVIK_NUMBER(i2cChannel);
    TOVIK_NUMBER(cpuFanFlg);
    TOVIK_NUMBER(cpuFanState);
    TOVIK_NUMBER(setOnOffFlg);
    TOVIK_NUMBER(onOffOptIdx);
    TOVIK_NUMBER(powerOnDelay);
    TOVIK_NUMBER(powerOffDelay);
    TOVIK_NUMBER(setV1GpioFlg);
    TOVIK_NUMBER(v1Gpio);
    TOVIK_NUMBER(setPwrOnOffGpioFlg);
    TOVIK_NUMBER(pwrOnOffGpio);
    TOVIK_NUMBER(setWdogFailGpioFlg);
    TOVIK_NUMBER(wdogFailGpio);
    TOVIK_NUMBER(setWdogRstGpioFlg);
    TOVIK_NUMBER(wdogRstGpio);
    TOVIK_NUMBER(setCpuFanGpioFlg);
    TOVIK_NUMBER(cpuFanGpio);
    TOVIK_NUMBER(setPwrOffGpioFlg);
    TOVIK_NUMBER(pwrOffGpio);
    TOVIK_NUMBER(setV2ActionFlg);
    TOVIK_NUMBER(v2Action);
    TOVIK_NUMBER(setWdogResetFlg);
    TOVIK_NUMBER(setWdogTimesFlg);
    TOVIK_NUMBER(wdogSignal);
    TOVIK_NUMBER(wdogTimeout);
    TOVIK_NUMBER(wdogTimesOptIdx);
    TOVIK_NUMBER(wdogFlg);
    TOVIK_NUMBER(wdogActFlg);
    TOVIK_NUMBER(wdogMode);
    TOVIK_NUMBER(wdogOptIdx);
    command("pWdogCmd", a.pWdogCmd);
    TOVIK_NUMBER(pwrOnOffFlg);
    TOVIK_NUMBER(pwrOnOffActFlg);
    TOVIK_NUMBER(pwrOnOffMode);
    TOVIK_NUMBER(pwrOnOffOptIdx);
    command("pPwrOnOffCmd", a.pPwrOnOffCmd);
    TOVIK_NUMBER(v2MinFlg);
    TOVIK_NUMBER(v2BelowMinFlg);
    TOVIK_NUMBER(v2MinOptIdx);
    command("pV2AboveCmd", a.pV2AboveCmd);
    command("pV2BelowCmd", a.pV2BelowCmd);
    if (a.v2MinVoltage != 0.0F || std::isnan(a.v2MinVoltage))
    {
        char value[32];
        // The short "%g" form prints 11.5 as "11.5", and infinities and NaN as words. Its default
        // of six significant digits fits well within the 32 characters.
        std::snprintf(value, sizeof value, "%g", static_cast<double>(a.v2MinVoltage));
        add("v2MinVoltage", value);
    }
    // No expected string names any of these six fields, so the walk must leave them at zero.
    TOVIK_NUMBER(curCpuFanGpio);
    TOVIK_NUMBER(curPwrOffGpio);
    TOVIK_NUMBER(curPwrOnOffGpio);
    TOVIK_NUMBER(curRstWdogGpio);
    TOVIK_NUMBER(curSigWdogGpio);
    TOVIK_NUMBER(curV1Gpio);
#undef TOVIK_NUMBER
    std::string selection;
    // The three values compared against here must match those that SetUp assigns; otherwise an
    // untouched selection would appear in each description.
    if (GvApTovikDataI2cChannel != 1)
    {
        selection += " i2c=" + std::to_string(GvApTovikDataI2cChannel);
    }
    if (GvApTovikDataBaseI2cAddress != 16)
    {
        selection += " base=" + std::to_string(GvApTovikDataBaseI2cAddress);
    }
    if (GvApTovikDataBoardId != 0)
    {
        selection += " board=" + std::to_string(GvApTovikDataBoardId);
    }
    // Each selection value starts with a space, which gives " | board=3" after the bar. With no
    // option fields set, the result therefore begins with a space.
    return selection.empty() ? text : text + " |" + selection;
}

// Runs the walk inside the test process and keeps the argument strings alive for as long as the
// record may point to them.
class CliParse : public ::testing::Test
{
  protected:
    // The selection lives in globals that the walk changes only when the command line gives a
    // value. Without this reset, a board chosen by one test would appear in the next.
    void SetUp() override
    {
        GvApTovikDataI2cChannel = 1;
        GvApTovikDataBaseI2cAddress = 16;
        GvApTovikDataBoardId = 0;
    }

    // The walk over "TovikPower" and the entries; the record keeps pointers into storage_.
    const TovikPowerArgs_t& parse(const std::vector<std::string>& entries)
    {
        // Replacing the strings invalidates the pointers that an earlier walk left in the record.
        // What a test needs from one parse must be read before the next.
        storage_ = {"TovikPower"};
        storage_.insert(storage_.end(), entries.begin(), entries.end());
        argv_.clear();
        // Pointers are taken after the last string is in place. Adding strings later could move
        // them and leave the pointers dangling.
        for (std::string& entry : storage_)
        {
            argv_.push_back(entry.data());
        }
        // Ends the list with a null pointer as the C standard requires of argv. It isn't part of
        // the count, which comes from storage_.
        argv_.push_back(nullptr);
        ApTmDataParseArgs(static_cast<int_t>(storage_.size()), argv_.data());
        // Returns the global record itself, not a copy, so a reference kept by a test shows the
        // values of the latest walk.
        return GsApTmDataArguments;
    }

    // Both vectors are members because the record's pointers must stay valid after parse returns.
    std::vector<std::string> storage_;
    std::vector<char_t*> argv_;
};

// Combines the fixture's parse helper with a parameter, so each table row becomes a test with a
// freshly reset selection.
class CliParseAccepted : public CliParse, public ::testing::WithParamInterface<ParseCase>
{
};

TEST_P(CliParseAccepted, LeavesExactlyTheseValues)
{
    // The whole description is compared, so a field set by mistake fails a case just as a missing
    // one does.
    EXPECT_EQ(describe(parse(GetParam().entries)), GetParam().expected);
}

// Entry indexes count the program name as 0, so a lone option has index 1. The channel and base
// address show twice, in the record and in the selection, except that a zero shows only after the
// bar. For unsigned values a minus sign counts back from 4294967296, so -4294967295 becomes 1. The
// voltage 1e39 is beyond a float and is stored as infinity.
INSTANTIATE_TEST_SUITE_P(
    Options, CliParseAccepted,
    ::testing::Values(
        // Prefix matching: only one "=" after the key is skipped, text after a number is
        // ignored, keys without "=" match any option that starts with them.
        ParseCase{{"-fan==1"}, "cpuFanFlg=1 cpuFanState=1"},
        ParseCase{{"-fan=1x"}, "cpuFanFlg=1 cpuFanState=1"},
        ParseCase{{"-fan= 1"}, "cpuFanFlg=1 cpuFanState=1"}, ParseCase{{"-fan=+0"}, "cpuFanFlg=1"},
        ParseCase{{"-d"}, "daemonFlg=1"}, ParseCase{{"-daemon"}, "daemonFlg=1"},
        ParseCase{{"-dx"}, "daemonFlg=1"}, ParseCase{{"-d=1"}, "daemonFlg=1"},
        ParseCase{{"-refresh"}, "refreshFlg=1"}, ParseCase{{"-saved"}, "saveFlg=1"},
        ParseCase{{"-wdrx"}, "setWdogResetFlg=1"},
        // Board selection values at their limits.
        ParseCase{{"-i2c=5"}, "i2cChannel=5 | i2c=5"}, ParseCase{{"-i2c=0"}, " | i2c=0"},
        ParseCase{{"-i2cAddr=240"}, "i2cBaseAddress=240 | base=240"},
        ParseCase{{"-i2cAddr=0"}, " | base=0"},
        // GPIO values with and without polarity.
        ParseCase{{"-ipv1=-27"}, "setV1GpioFlg=1 v1Gpio=-27"},
        ParseCase{{"-ipv1=27"}, "setV1GpioFlg=1 v1Gpio=27"},
        ParseCase{{"-ipv1=-0"}, "setV1GpioFlg=1"},
        ParseCase{{"-ippwr=5"}, "setPwrOnOffGpioFlg=1 pwrOnOffGpio=5"},
        ParseCase{{"-ipwf=-7"}, "setWdogFailGpioFlg=1 wdogFailGpio=-7"},
        ParseCase{{"-opwr=12"}, "setWdogRstGpioFlg=1 wdogRstGpio=12"},
        ParseCase{{"-opcf=-1"}, "setCpuFanGpioFlg=1 cpuFanGpio=-1"},
        ParseCase{{"-oppof=0"}, "setPwrOffGpioFlg=1"},
        ParseCase{{"-oppof=27"}, "setPwrOffGpioFlg=1 pwrOffGpio=27"},
        // "%u" wraps a minus sign within 32 bits.
        ParseCase{{"-pwrd=30"}, "setOnOffFlg=1 onOffOptIdx=1 powerOffDelay=30"},
        ParseCase{{"-pwrd=-1"}, "setOnOffFlg=1 onOffOptIdx=1 powerOffDelay=4294967295"},
        ParseCase{{"-pwrd=4294967295"}, "setOnOffFlg=1 onOffOptIdx=1 powerOffDelay=4294967295"},
        ParseCase{{"-pwrd=-4294967295"}, "setOnOffFlg=1 onOffOptIdx=1 powerOffDelay=1"},
        ParseCase{{"-pwrm=1"}, "pwrOnOffFlg=1 pwrOnOffMode=1 pwrOnOffOptIdx=1"},
        ParseCase{{"-pwrm=0"}, "pwrOnOffFlg=1 pwrOnOffOptIdx=1"},
        ParseCase{{"-v2=3"}, "setV2ActionFlg=1 v2Action=3"},
        ParseCase{{"-v2=-1"}, "setV2ActionFlg=1 v2Action=-1"},
        ParseCase{{"-v2=-2147483648"}, "setV2ActionFlg=1 v2Action=-2147483648"},
        // "%f": any non-zero value, hexadecimal forms, infinities and not-a-number.
        ParseCase{{"-v2min=-3.5"}, "v2MinFlg=1 v2MinOptIdx=1 v2MinVoltage=-3.5"},
        ParseCase{{"-v2min=0x1p3"}, "v2MinFlg=1 v2MinOptIdx=1 v2MinVoltage=8"},
        ParseCase{{"-v2min=inf"}, "v2MinFlg=1 v2MinOptIdx=1 v2MinVoltage=inf"},
        ParseCase{{"-v2min=-Infinity"}, "v2MinFlg=1 v2MinOptIdx=1 v2MinVoltage=-inf"},
        ParseCase{{"-v2min=nan"}, "v2MinFlg=1 v2MinOptIdx=1 v2MinVoltage=nan"},
        ParseCase{{"-v2min=1e39"}, "v2MinFlg=1 v2MinOptIdx=1 v2MinVoltage=inf"},
        ParseCase{{"-wdm=7"}, "wdogFlg=1 wdogMode=7 wdogOptIdx=1"},
        ParseCase{{"-wdm=-2147483648"}, "wdogFlg=1 wdogMode=-2147483648 wdogOptIdx=1"},
        ParseCase{{"-wdt=255"}, "setWdogTimesFlg=1 wdogTimeout=255 wdogTimesOptIdx=1"},
        ParseCase{{"-wdt=0"}, "setWdogTimesFlg=1 wdogTimesOptIdx=1"},
        // A repeated option: the later value and entry index stand, the flag stays set.
        ParseCase{{"-fan=1", "-fan=0"}, "cpuFanFlg=1"},
        ParseCase{{"0", "-wdm=1", "a", "-wdm=0", "b"}, "wdogFlg=1 wdogOptIdx=4 pWdogCmd=b"}));

// A number may have a plus sign or blanks before it and other text after it. In the last case the
// identifier is the second entry, and an option placed after it still takes effect.
INSTANTIATE_TEST_SUITE_P(
    BoardIdentifier, CliParseAccepted,
    ::testing::Values(ParseCase{{"0"}, ""}, ParseCase{{"15"}, " | board=15"},
                      ParseCase{{"3x"}, " | board=3"}, ParseCase{{"+3"}, " | board=3"},
                      ParseCase{{" 7"}, " | board=7"},
                      ParseCase{{"-i2cAddr=32", "2", "-i2c=3"},
                                "i2cBaseAddress=32 i2cChannel=3 | i2c=3 base=32 board=2"}));

// An option's further value is the entry right after it, unless that entry is an option itself.
// Hence "-r" between "-pwrm=0" and "cmd" leaves the command null. A leading space makes " -5" a
// value rather than an option, and read as unsigned it becomes 4294967296 - 5 = 4294967291. Text
// without a number leaves a delay or signal time at zero and isn't refused. After "-v2min=11.5"
// the option "-d" leaves the first command null, while the entry behind it still becomes the
// second.
INSTANTIATE_TEST_SUITE_P(
    PostPass, CliParseAccepted,
    ::testing::Values(
        // The value after -pwrd= is also the board identifier when it is the first
        // positional argument.
        ParseCase{{"-pwrd=30", "5"},
                  "setOnOffFlg=1 onOffOptIdx=1 powerOnDelay=5 powerOffDelay=30 | board=5"},
        ParseCase{{"0", "-pwrd=30", "5"},
                  "setOnOffFlg=1 onOffOptIdx=2 powerOnDelay=5 powerOffDelay=30"},
        ParseCase{{"0", "-pwrd=30"}, "setOnOffFlg=1 onOffOptIdx=2 powerOffDelay=30"},
        ParseCase{{"0", "-pwrd=30", "-r"},
                  "refreshFlg=1 setOnOffFlg=1 onOffOptIdx=2 powerOffDelay=30"},
        ParseCase{{"0", "-pwrd=30", "x"}, "setOnOffFlg=1 onOffOptIdx=2 powerOffDelay=30"},
        ParseCase{{"0", "-pwrd=30", " -5"},
                  "setOnOffFlg=1 onOffOptIdx=2 powerOnDelay=4294967291 powerOffDelay=30"},
        ParseCase{{"0", "-wdt=5", "2"},
                  "setWdogTimesFlg=1 wdogSignal=2 wdogTimeout=5 wdogTimesOptIdx=2"},
        ParseCase{{"0", "-wdt=5", "255x"},
                  "setWdogTimesFlg=1 wdogSignal=255 wdogTimeout=5 wdogTimesOptIdx=2"},
        ParseCase{{"0", "-wdt=5", "x"}, "setWdogTimesFlg=1 wdogTimeout=5 wdogTimesOptIdx=2"},
        ParseCase{{"0", "-pwrm=0", "shutdown -h now"},
                  "pwrOnOffFlg=1 pwrOnOffOptIdx=2 pPwrOnOffCmd=shutdown -h now"},
        ParseCase{{"0", "-pwrm=0", "-r", "cmd"}, "refreshFlg=1 pwrOnOffFlg=1 pwrOnOffOptIdx=2"},
        ParseCase{{"0", "-wdm=1", "cmd"}, "wdogFlg=1 wdogMode=1 wdogOptIdx=2 pWdogCmd=cmd"},
        // The entry two places after -v2min= is looked at on its own.
        ParseCase{{"0", "-v2min=11.5", "-d", "below", "above"},
                  "daemonFlg=1 v2MinFlg=1 v2MinOptIdx=2 pV2AboveCmd=below v2MinVoltage=11.5"},
        ParseCase{{"0", "-v2min=11.5", "lo", "hi"},
                  "v2MinFlg=1 v2MinOptIdx=2 pV2AboveCmd=hi pV2BelowCmd=lo v2MinVoltage=11.5"},
        ParseCase{{"0", "-v2min=11.5", "lo"},
                  "v2MinFlg=1 v2MinOptIdx=2 pV2BelowCmd=lo v2MinVoltage=11.5"},
        ParseCase{{"0", "-v2min=11.5"}, "v2MinFlg=1 v2MinOptIdx=2 v2MinVoltage=11.5"}));

TEST_F(CliParse, MapsEveryEntryByKind)
{
    const TovikPowerArgs_t& a = parse({"0", "-pwrd=30", "5", "-r"});
    // The program name counts as a positional argument, so the five entries split into three
    // arguments and two options.
    EXPECT_EQ(a.numArgsOpts, 5U);
    EXPECT_EQ(a.numArgs, 3U);
    EXPECT_EQ(a.numOpts, 2U);
    // The whole array is copied, including the part past the last entry, to show that the walk
    // leaves no stray values there.
    const std::vector<int_t> map(a.argsMap, a.argsMap + AP_TM_ARGS_OPTS_MAX);
    std::vector<int_t> expected(AP_TM_ARGS_OPTS_MAX, 0);
    // A positional entry maps to its index in arguments, and an option to minus its own entry
    // index. Entry 3 is the text "5" and maps to 2, its place after the program name and "0".
    // Entry 0 stays zero because the program name is argument 0.
    expected[1] = 1;
    expected[2] = -2;
    expected[3] = 2;
    expected[4] = -4;
    EXPECT_EQ(map, expected);
    EXPECT_STREQ(a.arguments[0], "TovikPower");
    EXPECT_STREQ(a.arguments[1], "0");
    EXPECT_STREQ(a.arguments[2], "5");
    // The slot after the last argument must be null, not left over from a longer earlier command
    // line.
    EXPECT_EQ(a.arguments[3], nullptr);
}

// The record is cleared by every walk; the selection is written only where the command line
// gives a value, so board 3 stays selected here.
TEST_F(CliParse, StartsFromAClearedRecord)
{
    // Fills flags, a number, a pointer and a voltage first, so that anything the second walk fails
    // to clear shows in its description.
    parse({"3", "-fan=1", "-wdm=1", "cmd", "-v2min=2"});
    EXPECT_EQ(describe(parse({})), " | board=3");
    // An empty command line still has one positional argument, the program name.
    EXPECT_EQ(GsApTmDataArguments.numArgs, 1U);
    EXPECT_EQ(GsApTmDataArguments.numOpts, 0U);
}

// A command line of the greatest accepted length, 39 entries, with the option that takes
// further values at its end or one before: the entries past the end are absent, never read.
struct LongLineCase
{
    std::string option;
    std::string atEnd;        // the option is entry 38
    std::string oneBeforeEnd; // the option is entry 37, followed by "9"
};

// Names the case by its option alone; the two expected strings would only clutter a failure
// message.
void PrintTo(const LongLineCase& c, std::ostream* os)
{
    *os << c.option;
}

// Checks options that look at later entries when they stand at the very end of the longest line,
// where those entries don't exist.
class CliParseLongLine : public CliParse, public ::testing::WithParamInterface<LongLineCase>
{
  protected:
    // "0", then -r options up to the option (and "9") at the end.
    static std::vector<std::string> entries(const std::string& option, bool oneBeforeEnd)
    {
        std::vector<std::string> list = {"0"};
        // The "0" is entry 1. Growing the list to 37 puts the option at entry 38, the last of 39
        // with the program name. Growing it to 36 puts the option at 37 and the "9" at 38. Both
        // forms thus have the same length.
        list.resize(oneBeforeEnd ? 36 : 37, "-r");
        list.push_back(option);
        if (oneBeforeEnd)
        {
            list.emplace_back("9");
        }
        return list;
    }
};

TEST_P(CliParseLongLine, ValuesPastTheEndAreAbsent)
{
    const LongLineCase& c = GetParam();
    // The description is built before the second parse overwrites the record, so the two results
    // can't mix.
    EXPECT_EQ(describe(parse(entries(c.option, false))), c.atEnd);
    EXPECT_EQ(GsApTmDataArguments.numArgsOpts, 39U);
    EXPECT_EQ(describe(parse(entries(c.option, true))), c.oneBeforeEnd);
    EXPECT_EQ(GsApTmDataArguments.numArgsOpts, 39U);
}

// The -r fillers account for the refresh flag in each expected string, and board 0 adds nothing
// after the text. At the end of the line the further value is missing; one place earlier it is the
// "9". The name generator cuts the key from between the minus and equals signs, turning "-v2min=1"
// into "v2min", because GoogleTest test names must not contain such characters.
INSTANTIATE_TEST_SUITE_P(
    Options, CliParseLongLine,
    ::testing::Values(
        LongLineCase{"-v2min=1", "refreshFlg=1 v2MinFlg=1 v2MinOptIdx=38 v2MinVoltage=1",
                     "refreshFlg=1 v2MinFlg=1 v2MinOptIdx=37 pV2BelowCmd=9 v2MinVoltage=1"},
        LongLineCase{"-pwrd=7", "refreshFlg=1 setOnOffFlg=1 onOffOptIdx=38 powerOffDelay=7",
                     "refreshFlg=1 setOnOffFlg=1 onOffOptIdx=37 powerOnDelay=9 powerOffDelay=7"},
        LongLineCase{"-pwrm=1", "refreshFlg=1 pwrOnOffFlg=1 pwrOnOffMode=1 pwrOnOffOptIdx=38",
                     "refreshFlg=1 pwrOnOffFlg=1 pwrOnOffMode=1 pwrOnOffOptIdx=37 pPwrOnOffCmd=9"},
        LongLineCase{"-wdm=1", "refreshFlg=1 wdogFlg=1 wdogMode=1 wdogOptIdx=38",
                     "refreshFlg=1 wdogFlg=1 wdogMode=1 wdogOptIdx=37 pWdogCmd=9"},
        LongLineCase{
            "-wdt=8", "refreshFlg=1 setWdogTimesFlg=1 wdogTimeout=8 wdogTimesOptIdx=38",
            "refreshFlg=1 setWdogTimesFlg=1 wdogSignal=9 wdogTimeout=8 wdogTimesOptIdx=37"}),
    [](const ::testing::TestParamInfo<LongLineCase>& param)
    { return param.param.option.substr(1, param.param.option.find('=') - 1); });

TEST_F(CliParse, AcceptsNineteenPositionalArguments)
{
    std::vector<std::string> entries = {"1"};
    // Gives 18 entries, the identifier and 17 copies of "cmd". With the program name that makes 19
    // arguments, so the last one has index 18.
    entries.resize(18, "cmd");
    const TovikPowerArgs_t& a = parse(entries);
    EXPECT_EQ(a.numArgs, 19U);
    EXPECT_STREQ(a.arguments[18], "cmd");
    EXPECT_EQ(GvApTovikDataBoardId, 1U);
}

TEST_F(CliParse, ValidateGpioBoundsBothWays)
{
    struct GpioCase
    {
        int_t gpio;
        bool_t polCheckFlg;
        bool_t valid;
    };
    // With the flag at 1 the range is -27 to 27, otherwise 0 to 27. A flag of 2 doesn't count as
    // 1, so -5 is refused with it. INT32_MIN is included because negating it overflows, which
    // would upset a check based on the absolute value.
    for (const GpioCase& c :
         {GpioCase{-27, 1, 1}, GpioCase{-28, 1, 0}, GpioCase{27, 1, 1}, GpioCase{28, 1, 0},
          GpioCase{0, 0, 1}, GpioCase{-1, 0, 0}, GpioCase{27, 0, 1}, GpioCase{28, 0, 0},
          GpioCase{-5, 2, 0}, GpioCase{INT32_MIN, 1, 0}})
    {
        EXPECT_EQ(ApTmSupportValidateGpio(c.gpio, c.polCheckFlg), c.valid)
            << c.gpio << " with polCheckFlg " << c.polCheckFlg;
    }
}

TEST_F(CliParse, MatchOptionSkipsOneEqualsSignAfterTheKey)
{
    char text[] = "fan==1";
    // The key "fan=" covers four characters and one further equals sign is skipped, so the result
    // points at the "1", five characters in.
    EXPECT_EQ(ApTmSupportMatchOption("fan=", text), text + 5);
    char bare[] = "d=1";
    // The key "d" has no equals sign of its own, so the one in the text is the one skipped.
    EXPECT_EQ(ApTmSupportMatchOption("d", bare), bare + 2);
    char shorter[] = "fa";
    // Text shorter than the key must give null; the comparison has to stop at the end of the text.
    EXPECT_EQ(ApTmSupportMatchOption("fan=", shorter), nullptr);
    char other[] = "i2cAddr=5";
    // The equals sign in the key keeps "i2c=" from matching the longer option name.
    EXPECT_EQ(ApTmSupportMatchOption("i2c=", other), nullptr);
    char upper[] = "FAN=1";
    EXPECT_EQ(ApTmSupportMatchOption("fan=", upper), nullptr);
}

// One text and its outcome for both readers. Where the result isn't OK, the value is 0, which is
// what the test's variables start with.
struct ConvCase
{
    const char* pText;
    ApTmSupportConv_t intResult;
    int_t intValue;
    ApTmSupportConv_t uintResult;
    uint_t uintValue;
};

TEST(CliConversions, RefuseNumbersTheirTypeCannotHold)
{
    constexpr ApTmSupportConv_t ok = AP_TM_CONV_OK;
    constexpr ApTmSupportConv_t none = AP_TM_CONV_NO_NUMBER;
    constexpr ApTmSupportConv_t range = AP_TM_CONV_RANGE;
    // The two readers differ between 2147483648 and 4294967295, which only the unsigned one can
    // hold, and for negative numbers, which it wraps: -2147483649 becomes 2147483647. The limit
    // applies to the value and not to the number of digits, so 42 behind many zeros is accepted.
    // Reading is decimal, so "0x10" stops at the "x" and gives 0.
    for (const ConvCase& c : {
             ConvCase{"0", ok, 0, ok, 0},
             ConvCase{"  \t+12abc", ok, 12, ok, 12},
             ConvCase{"2147483647", ok, 2147483647, ok, 2147483647U},
             ConvCase{"2147483648", range, 0, ok, 2147483648U},
             ConvCase{"-2147483648", ok, INT32_MIN, ok, 2147483648U},
             ConvCase{"-2147483649", range, 0, ok, 2147483647U},
             ConvCase{"4294967295", range, 0, ok, 4294967295U},
             ConvCase{"-1", ok, -1, ok, 4294967295U},
             ConvCase{"4294967296", range, 0, range, 0},
             ConvCase{"4294967297", range, 0, range, 0},
             ConvCase{"-4294967296", range, 0, range, 0},
             ConvCase{"99999999999999999999999999", range, 0, range, 0},
             ConvCase{"000000000000000000000000042", ok, 42, ok, 42},
             ConvCase{"", none, 0, none, 0},
             ConvCase{"-", none, 0, none, 0},
             ConvCase{"+-1", none, 0, none, 0},
             ConvCase{"x1", none, 0, none, 0},
             ConvCase{"0x10", ok, 0, ok, 0},
         })
    {
        int_t intValue = 0;
        uint_t uintValue = 0;
        EXPECT_EQ(ApTmSupportReadInt(c.pText, &intValue), c.intResult) << '"' << c.pText << '"';
        EXPECT_EQ(intValue, c.intValue) << '"' << c.pText << '"';
        EXPECT_EQ(ApTmSupportReadUint(c.pText, &uintValue), c.uintResult) << '"' << c.pText << '"';
        EXPECT_EQ(uintValue, c.uintValue) << '"' << c.pText << '"';
    }
    float_t f = 1.0F;
    EXPECT_EQ(ApTmSupportReadFloat("", &f), AP_TM_CONV_NO_NUMBER);
    EXPECT_EQ(ApTmSupportReadFloat(" .", &f), AP_TM_CONV_NO_NUMBER);
    // Neither failed read may have touched the variable, which still holds its initial 1.0.
    EXPECT_EQ(f, 1.0F);
    // The hexadecimal form means -1.5 * 2, which is -3, and the "V" after it is ignored.
    EXPECT_EQ(ApTmSupportReadFloat(" -0x1.8p1V", &f), AP_TM_CONV_OK);
    EXPECT_EQ(f, -3.0F);
    // A value too small for a float reads successfully as zero. It is the zero, not the
    // conversion, that makes -v2min=1e-50 unacceptable on the command line.
    EXPECT_EQ(ApTmSupportReadFloat("1e-50", &f), AP_TM_CONV_OK);
    EXPECT_EQ(f, 0.0F);
}

// The value reader against the C library's own "%f": same count, same bits, and nothing
// written when no number was read. The count column is what glibc's sscanf returns.
TEST(CliConversions, FloatReadsAsTheLibraryScansIt)
{
    struct FloatCase
    {
        const char* pText;
        int count; // of sscanf("%f"); EOF for text with nothing but white space
    };
    // The rows come in groups: infinities cut short at each letter, NaN with and without a
    // bracket, hexadecimal forms with missing parts, unfinished exponents, and plain numbers. Some
    // incomplete forms such as "0x." and "1e+" still count as read, while "0x" doesn't.
    for (const FloatCase& c : {
             FloatCase{"inf", 1},       FloatCase{"infinity", 1}, FloatCase{"INFINITY", 1},
             FloatCase{"-Inf", 1},      FloatCase{" +inf", 1},    FloatCase{"infx", 1},
             FloatCase{"Infinity!", 1}, FloatCase{"infi", 0},     FloatCase{"infin", 0},
             FloatCase{"infini", 0},    FloatCase{"infinit", 0},  FloatCase{"infinite", 0},
             FloatCase{"-INFIN", 0},    FloatCase{"i", 0},        FloatCase{"in", 0},
             FloatCase{"nan", 1},       FloatCase{"-nan", 1},     FloatCase{"NaNx", 1},
             FloatCase{"nan(", 1},      FloatCase{"nan(abc", 1},  FloatCase{"nan()", 1},
             FloatCase{"nan(abc)", 1},  FloatCase{"nan(1)x", 1},  FloatCase{"n", 0},
             FloatCase{"na", 0},        FloatCase{"0x", 0},       FloatCase{"-0X", 0},
             FloatCase{"0xg", 0},       FloatCase{"0x.", 1},      FloatCase{"0x.p", 1},
             FloatCase{"0x1p", 1},      FloatCase{"0x1p+", 1},    FloatCase{"0x1p3", 1},
             FloatCase{"0X1P4", 1},     FloatCase{"0x1.8", 1},    FloatCase{"0x1e", 1},
             FloatCase{"0x1p-200", 1},  FloatCase{"00x1", 1},     FloatCase{"1e", 1},
             FloatCase{"1e+", 1},       FloatCase{"1.5e", 1},     FloatCase{"1e5", 1},
             FloatCase{"1e99", 1},      FloatCase{"1e-99", 1},    FloatCase{"1..2", 1},
             FloatCase{".5", 1},        FloatCase{"5.", 1},       FloatCase{"-0", 1},
             FloatCase{" 12", 1},       FloatCase{"1x", 1},       FloatCase{"11.4", 1},
             FloatCase{".", 0},         FloatCase{"-", 0},        FloatCase{"+", 0},
             FloatCase{"-.", 0},        FloatCase{"e5", 0},       FloatCase{"x", 0},
             FloatCase{"", EOF},        FloatCase{"  \t", EOF},
         })
    {
        // Both variables start at the same value, which none of the texts produces. When no number
        // is read, they must still be equal at the end.
        float_t scanned = -7.0F;
        // Checks the count column against the library in use first. If the library disagrees, the
        // test stops here, since its result would be no valid reference.
        ASSERT_EQ(std::sscanf(c.pText, "%f", &scanned), c.count) << '"' << c.pText << '"';
        float_t read = -7.0F;
        const ApTmSupportConv_t result = ApTmSupportReadFloat(c.pText, &read);
        // The library tells blank text (EOF) from unreadable text (0), whereas the reader reports
        // both as holding no number.
        EXPECT_EQ(result, c.count == 1 ? AP_TM_CONV_OK : AP_TM_CONV_NO_NUMBER)
            << '"' << c.pText << '"';
        // Comparing bits checks the sign of zero and of NaN too, and it works where a NaN would be
        // unequal to itself.
        EXPECT_EQ(std::bit_cast<uint32_t>(read), std::bit_cast<uint32_t>(scanned))
            << '"' << c.pText << '"';
    }
}

} // namespace
