// The machine-readable forms in process: the shortest number text, board text in each form,
// the JSON line and NUT file for chosen readings, and the atomic file writer.
#include "ApTmExport.h"
#include "ApTmReadings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

// The formatter's returned length, not the terminator, sets the size of the string, so a wrong
// length shows up in the comparisons. A return of 0 gives an empty string.
std::string shortest(double value)
{
    char text[40] = {};
    const size_t length = ApTmReadingsFormatShortest(value, text, sizeof text);
    return std::string(text, length);
}

// Significant digits of a "%g" text: the mantissa without leading or trailing zeros.
int significantDigits(const std::string& text)
{
    std::string digits;
    // Cutting at 'e' keeps the exponent's digits out of the count. Without an 'e', find gives npos
    // and substr takes the whole text.
    for (char c : text.substr(0, text.find('e')))
    {
        if (c >= '0' && c <= '9')
        {
            digits += c;
        }
    }
    // "0.00120" has collected "000120"; this leaves "120" and the next erase "12", so the count is
    // 2. For a text of zeros nothing remains and the count is 0.
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    return static_cast<int>(digits.size());
}

// Independent of the shortcut the program takes: the least precision that reads back.
int fewestDigits(double value)
{
    char text[40] = {};
    // Precisions 1 to 16 are tried in rising order, so the first that reads back is the least.
    // Seventeen significant digits identify any IEEE double, so a value that fails them all, such
    // as 0.30000000000000004, needs no further test.
    for (int precision = 1; precision < 17; ++precision)
    {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value)
        {
            return significantDigits(text);
        }
    }
    return 17;
}

// A failed ASSERT returns from this helper alone; the calling loop goes on with its next value.
void expectShortest(double value)
{
    const std::string text = shortest(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // -0.0 compares equal to 0.0, so a lost minus sign would pass the line before. The sign bit is
    // compared separately for that reason.
    ASSERT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(value)) << text;
    if (value != 0.0)
    {
        // Counts are compared, not texts, because the notation may differ: 1160 is "1160" from the
        // program and "1.16e+03" from the search, and both count as 3.
        ASSERT_EQ(significantDigits(text), fewestDigits(value)) << text;
    }
}

TEST(ExportNumbers, ShortestTextReadsBackExactly)
{
    const double kCases[] = {0.0,     -0.0,   1.0,     0.1,       0.30000000000000004,
                             48.43,   1e-7,   1e21,    123456789012345678.0,
                             5e-324,  DBL_MAX, -DBL_MIN, 0.9974999777041376, 2.0 / 3.0};
    for (double value : kCases)
    {
        expectShortest(value);
    }
    // A fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937_64 random(12);
    for (int i = 0; i < 20000; ++i)
    {
        // Random bits taken as a double spread over the whole exponent range, subnormals included,
        // which evenly drawn numbers would hardly reach. memcpy does this without breaking the
        // aliasing rules.
        const uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // NaN is unequal even to itself and would fail the read-back check, and the infinities are
        // not decimal numbers, so such patterns are passed over.
        if (std::isfinite(value))
        {
            expectShortest(value);
        }
        // Readings as the board's single-precision spans make them.
        expectShortest(static_cast<double>(static_cast<float>(random() % 65536) * 0.058f));
    }
    // The checks above accept any notation that reads back with the fewest digits. These lines pin
    // the spelling itself, such as "1e+21" with its plus sign and 1160 without an exponent.
    EXPECT_EQ(shortest(0.1), "0.1");
    EXPECT_EQ(shortest(-0.0), "-0");
    EXPECT_EQ(shortest(1e21), "1e+21");
    EXPECT_EQ(shortest(1160.0), "1160");
    EXPECT_EQ(shortest(5e-324), "5e-324");
    char tiny[4] = {};
    // "48.43" needs five characters and a terminator, but the buffer has four bytes. The result
    // must be 0, not a shortened number that would still read as a valid value.
    EXPECT_EQ(ApTmReadingsFormatShortest(48.43, tiny, sizeof tiny), 0u);
}

// One input and the text expected from each of the three forms. std::string carries the zero bytes
// that a C string would end at.
struct TextCase
{
    std::string bytes;
    std::string json;
    std::string prom;
    std::string nut;
};

// Googletest finds this by argument lookup and uses it to name a failing case. Hex is used because
// the bytes may be unprintable, and unsigned char keeps 0xff as "ff" instead of a sign-extended
// "ffffffff".
void PrintTo(const TextCase& c, std::ostream* os)
{
    for (unsigned char byte : c.bytes)
    {
        char hexByte[8];
        std::snprintf(hexByte, sizeof hexByte, "%02x ", byte);
        *os << hexByte;
    }
}

class ExportText : public ::testing::TestWithParam<TextCase>
{
};

std::string escaped(ApTmExportText_t kind, const std::string& bytes)
{
    char text[256] = {};
    const auto* pBytes = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t trimmed = ApTmExportTrimmedLength(pBytes, bytes.size());
    return std::string(text, ApTmExportEscape(kind, pBytes, trimmed, text, sizeof text));
}

TEST_P(ExportText, IsWrittenAsEachFormNeeds)
{
    const TextCase& c = GetParam();
    EXPECT_EQ(escaped(AP_TM_EXPORT_TEXT_JSON, c.bytes), c.json);
    EXPECT_EQ(escaped(AP_TM_EXPORT_TEXT_PROM, c.bytes), c.prom);
    EXPECT_EQ(escaped(AP_TM_EXPORT_TEXT_NUT, c.bytes), c.nut);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    BoardBytes, ExportText,
    ::testing::Values(
        TextCase{"TKPSU-0000000001", "TKPSU-0000000001", "TKPSU-0000000001", "TKPSU-0000000001"},
        // Padding: trailing zero bytes and blanks go, inner ones stay.
        TextCase{"Jan 05 2024\0\0"s, "Jan 05 2024", "Jan 05 2024", "Jan 05 2024"},
        TextCase{" a\0b  \0 "s, " a\\u0000b", " a\0b"s, " a?b"},
        TextCase{"\0\0\0"s, "", "", ""},
        TextCase{"q\"b\\s", "q\\\"b\\\\s", "q\\\"b\\\\s", "q?b?s"},
        TextCase{"l1\nl2\r\t", "l1\\u000al2\\u000d\\u0009", "l1\\nl2\r\t", "l1?l2??"},
        TextCase{"#=x{}'", "#=x{}'", "#=x{}'", "??x{}'"},
        TextCase{"\x7f\x80\xe9\xff", "\\u007f\\u0080\\u00e9\\u00ff", "\x7f\xc2\x80\xc3\xa9\xc3\xbf",
                 "????"}));

TovikBcInfoSettings_t defaultInfo()
{
    TovikBcInfoSettings_t info{};
    info.boardType = 6;
    info.boardRevision = 1;
    // 0x0105 is 1 * 256 + 5, which the expected texts below show as the decimal 261.
    info.swVersion = 0x0105;
    // Exactly 16 characters are copied, without a terminator, so readers of the field must go by
    // its width.
    std::memcpy(info.serialNumber, "TKPSU-0000000001", 16);
    std::memcpy(info.swDate, "Jan 05 2024", 11);
    return info;
}

// The values are picked for their edges: NaN and infinity have no JSON number and must come out as
// null, 5.0 must lose its point, and -0.0625 lies halfway between two three-decimal numbers.
TovikPoePsuReadings_t someReadings()
{
    TovikPoePsuReadings_t readings{};
    const double values[] = {48.43, 0.1, std::numeric_limits<double>::quiet_NaN(), 5.0,
                             -0.0625, std::numeric_limits<double>::infinity()};
    // The copy goes by position: V1, V2, V+, 5 V rail volts, its amperes, then the temperature,
    // the order in which the expected texts name them.
    std::memcpy(readings.engReading, values, sizeof values);
    readings.supplyStatus = 0x11;
    readings.powerCycles = 65535;
    readings.powerCyclesWdog = 255;
    readings.powerCyclesOverTemp = 7;
    return readings;
}

constexpr time_t kSomeTime = 1797825906; // 2026-12-21T04:05:06Z

TEST(ExportForms, JsonLineHasEveryMemberWithItsType)
{
    const TovikBcInfoSettings_t info = defaultInfo();
    const TovikPoePsuReadings_t readings = someReadings();
    // The reading holds pointers to info and readings, so both must outlive it. Address 0x13 is
    // expected as the decimal 19, since JSON has no hex numbers.
    const ApTmExportReading_t reading{3, 1, 0x13, &info, &readings, kSomeTime};
    char text[1024] = {};
    const size_t length = ApTmExportFormatJson(&reading, text, sizeof text);
    EXPECT_EQ(std::string(text, length),
              "{\"board\":3,\"bus\":1,\"address\":19,\"type\":6,\"revision\":1,"
              "\"serial\":\"TKPSU-0000000001\",\"version\":261,\"date\":\"Jan 05 2024\","
              "\"v1_volts\":48.43,\"v2_volts\":0.1,\"vplus_volts\":null,\"rail_5v_volts\":5,"
              "\"rail_5v_amperes\":-0.0625,\"temperature_celsius\":null,\"supply_status\":17,"
              "\"power_input_triggered\":true,\"watchdog_signalled\":true,\"power_cycles\":65535,"
              "\"watchdog_power_cycles\":255,\"overtemp_power_cycles\":7,"
              "\"time\":\"2026-12-21T04:05:06Z\"}\n");
    char small[100] = {};
    // A line that does not fit must give 0, because half a JSON object would be useless to a
    // parser.
    EXPECT_EQ(ApTmExportFormatJson(&reading, small, sizeof small), 0u);
}

// Every byte value in the board's text fields still gives a line that a JSON parser takes,
// and the parser gives back those bytes as Latin-1 characters.
TEST(ExportForms, JsonOfAnyBoardBytesParses)
{
    if (access("/usr/bin/python3", X_OK) != 0)
    {
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    }
    const TovikPoePsuReadings_t readings = someReadings();
    std::string lines;
    for (int first = 0; first < 256; first += 16)
    {
        TovikBcInfoSettings_t info = defaultInfo();
        for (int i = 0; i < 16; ++i)
        {
            info.serialNumber[i] = static_cast<uint8_t>(first + i);
            // The date bytes run downwards from 255 - first. The index wraps at 11, so the last
            // five passes overwrite positions 0 to 4: on the first line position 0 gets 255 and
            // ends as 244.
            info.swDate[i % 11] = static_cast<uint8_t>(255 - first - i);
        }
        const ApTmExportReading_t reading{0, 1, 0x10, &info, &readings, kSomeTime};
        char text[1024] = {};
        ASSERT_NE(ApTmExportFormatJson(&reading, text, sizeof text), 0u);
        lines += text;
    }
    // mkstemp writes the unique name into this array, so it cannot be a string constant.
    char path[] = "/tmp/tovik-json-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    // Serial bytes of line n are 16n to 16n+15 (trailing zero bytes trimmed from the first).
    const std::string script =
        "import json,sys\n"
        "for n, line in enumerate(open(sys.argv[1], encoding='ascii')):\n"
        "    o = json.loads(line)\n"
        "    want = ''.join(chr(16 * n + i) for i in range(16)).rstrip('\\0 ')\n"
        "    assert o['serial'] == want, (n, o['serial'])\n"
        "    assert o['vplus_volts'] is None and o['power_input_triggered'] is True\n";
    const std::string scriptPath = std::string(path) + ".py";
    FILE* pScript = std::fopen(scriptPath.c_str(), "w");
    ASSERT_NE(pScript, nullptr);
    std::fputs(script.c_str(), pScript);
    std::fclose(pScript);
    // The script opens the lines as ASCII, so a raw byte above 0x7f would fail as surely as broken
    // JSON. A failed assertion gives a nonzero status, which is kept until both files are
    // unlinked.
    const int status = std::system(("/usr/bin/python3 " + scriptPath + " " + path).c_str());
    unlink(path);
    unlink(scriptPath.c_str());
    EXPECT_EQ(status, 0);
}

struct NutCase
{
    uint8_t status;
    std::string statusLines;
};

// Without the cast the stream would print the uint8_t as a character.
void PrintTo(const NutCase& c, std::ostream* os)
{
    *os << "status " << static_cast<unsigned>(c.status);
}

class ExportNut : public ::testing::TestWithParam<NutCase>
{
};

// The identity part is the same for a running and a stopped daemon, so both NUT tests put it
// before their own lines.
constexpr char kNutIdentity[] = "device.mfr: \"Quorvel Ltd\"\n"
                                "device.model: \"Tovik PoE PSU\"\n"
                                "device.serial: \"TKPSU-0000000001\"\n"
                                "device.type: psu\n"
                                "ups.mfr: \"Quorvel Ltd\"\n"
                                "ups.model: \"Tovik PoE PSU\"\n"
                                "ups.firmware: \"261\"\n";

TEST_P(ExportNut, StatusBitsAreAlarmsNeverShutdownWords)
{
    const TovikBcInfoSettings_t info = defaultInfo();
    TovikPoePsuReadings_t readings = someReadings();
    readings.supplyStatus = GetParam().status;
    const ApTmExportReading_t reading{0, 1, 0x10, &info, &readings, kSomeTime};
    char text[2048] = {};
    // The second argument is 0 while monitoring runs; the stopped case below passes 1 together
    // with null readings.
    const size_t length = ApTmExportFormatNut(&reading, 0, text, sizeof text);
    // The decimals are fixed here, unlike in JSON: 0.1 becomes 0.10, and the exact tie -0.0625
    // goes to the even digit, -0.062. NaN and infinity become an empty value instead of a number.
    EXPECT_EQ(std::string(text, length), std::string(kNutIdentity) +
                                             "input.voltage: 48.43\n"
                                             "experimental.v2.voltage: 0.10\n"
                                             "experimental.vplus.voltage: \"\"\n"
                                             "output.voltage: 5.00\n"
                                             "output.current: -0.062\n"
                                             "ups.temperature: \"\"\n" +
                                             GetParam().statusLines);
}

// 0xee is each bit except 0x01 and 0x10, so it shows that the other bits raise no alarm. 0xff sets
// both alarm bits and fixes their order and the comma between them.
INSTANTIATE_TEST_SUITE_P(
    SupplyStatus, ExportNut,
    ::testing::Values(
        NutCase{0x00, "ups.status: OL\nups.alarm: \"\"\n"},
        NutCase{0xee, "ups.status: OL\nups.alarm: \"\"\n"},
        NutCase{0x01, "ups.status: OL ALARM\nups.alarm: \"Power on/off input triggered\"\n"},
        NutCase{0x10, "ups.status: OL ALARM\nups.alarm: \"Watchdog signalled\"\n"},
        NutCase{0xff, "ups.status: OL ALARM\nups.alarm: \"Power on/off input triggered, "
                      "Watchdog signalled\"\n"}));

TEST(ExportForms, StoppedNutFileDropsTheReadings)
{
    const TovikBcInfoSettings_t info = defaultInfo();
    const ApTmExportReading_t reading{0, 1, 0x10, &info, nullptr, kSomeTime};
    char text[2048] = {};
    const size_t length = ApTmExportFormatNut(&reading, 1, text, sizeof text);
    // The variables stay listed with empty values rather than being left out, and OL is gone from
    // the status.
    EXPECT_EQ(std::string(text, length), std::string(kNutIdentity) +
                                             "input.voltage: \"\"\n"
                                             "experimental.v2.voltage: \"\"\n"
                                             "experimental.vplus.voltage: \"\"\n"
                                             "output.voltage: \"\"\n"
                                             "output.current: \"\"\n"
                                             "ups.temperature: \"\"\n"
                                             "ups.status: ALARM\n"
                                             "ups.alarm: \"TovikPower monitoring stopped\"\n");
}

class ExportFile : public ::testing::Test
{
  protected:
    // mkdtemp fills in the pattern in place, so the name is copied to dir after the call.
    void SetUp() override
    {
        char pattern[] = "/tmp/tovik-export-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::system(("rm -rf " + dir).c_str());
    }
    // ls -A also lists names that begin with a dot, so a hidden temporary file left by the writer
    // would be seen.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        const std::string command = "ls -A " + dir;
        FILE* pipe = popen(command.c_str(), "r");
        char line[512];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr)
        {
            found.emplace_back(line, std::strcspn(line, "\n"));
        }
        if (pipe != nullptr)
        {
            pclose(pipe);
        }
        return found;
    }
    std::string dir;
};

TEST_F(ExportFile, ReplacesAtomicallyWithMode0644AndALaterSecond)
{
    const std::string path = dir + "/tovikpower.prom";
    // Under this mask a plain create with 0644 would give 0600. Finding 0644 below shows that the
    // writer's mode does not depend on the caller's mask.
    const mode_t saved = umask(077);
    struct stat previous
    {
    };
    for (int i = 0; i < 3; ++i)
    {
        const std::string text = "pass " + std::to_string(i) + "\n";
        ASSERT_EQ(ApTmExportWriteFile(path.c_str(), text.data(), text.size()), 0);
        struct stat now
        {
        };
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 0777, 0644u);
        if (i > 0)
        {
            // Three writes within a second or two: dummy-ups must still see each one.
            EXPECT_GT(now.st_mtime, previous.st_mtime);
            // A new inode means that the name was moved to a new file. A reader with the old one
            // open keeps its complete text instead of seeing a half-written one.
            EXPECT_NE(now.st_ino, previous.st_ino);
        }
        previous = now;
    }
    // The mask belongs to the whole process, so later tests would inherit it.
    umask(saved);
    EXPECT_EQ(names(), std::vector<std::string>{"tovikpower.prom"});
    EXPECT_EQ(ApTmExportProbe(path.c_str()), 0);
    // The second listing is for the probe, which must find out whether the file can be written
    // without leaving anything behind.
    EXPECT_EQ(names(), std::vector<std::string>{"tovikpower.prom"});
}

TEST_F(ExportFile, FailuresGiveTheSystemsCodeAndLeaveNothing)
{
    const std::string file = dir + "/plain";
    ASSERT_EQ(ApTmExportWriteFile(file.c_str(), "x", 1), 0);
    // The cases are a missing directory, a plain file used as a directory, a directory as the
    // target, and a name of 5000 characters, beyond what Linux file systems take.
    const struct
    {
        std::string path;
        int code;
    } kCases[] = {{dir + "/missing/x.prom", ENOENT},
                  {file + "/x.prom", ENOTDIR},
                  {dir, EISDIR},
                  {dir + "/" + std::string(5000, 'a'), ENAMETOOLONG}};
    for (const auto& c : kCases)
    {
        // The probe must give the same code as the write, so that a caller can report a bad path
        // before the first reading. The path is cut to 80 characters to keep the message readable.
        EXPECT_EQ(ApTmExportProbe(c.path.c_str()), c.code) << c.path.substr(0, 80);
        const int written = ApTmExportWriteFile(c.path.c_str(), "x", 1);
        EXPECT_EQ(written, c.code == EISDIR ? EISDIR : c.code) << c.path.substr(0, 80);
    }
    // The file made at the start is still the sole entry, so the failed writes left no temporary
    // file.
    EXPECT_EQ(names(), std::vector<std::string>{"plain"});
}

} // namespace
