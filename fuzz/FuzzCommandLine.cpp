// libFuzzer target over the real command-line walk, ApTmDataParseArgs, in process.
//
// An input is a command line: its entries separated by NUL bytes, after the program name.
// The walk ends the process on every refusal; the fuzz build links it with --wrap=exit and
// --wrap=syslog, so an exit comes back here by longjmp with its status and the log lines are
// kept. Standard output and error are swapped for memory streams around each walk.
//
// Each input is checked against a model of the grammar written here from the documented
// option table, not from the parser: the outcome (accepted, usage text, invalid value, GPIO
// value, bad board identifier, output options refused), the exact bytes on both streams and
// in the log, the exit status, every field of the arguments record and the board selection.
// The walk must not open anything: a refused command line sends nothing to the board.
#include "ApTmData.h"
#include "ApTmStr.h"
#include "ApTovikCommon.h"
#include "ApTovikStr.h"

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splits a fuzz input into an argv, predicts the result with modelWalk, then runs
// ApTmDataParseArgs on the same strings and compares the two. The parser comes back either by
// returning or through __wrap_exit, which records the status and jumps to the setjmp in
// LLVMFuzzerTestOneInput. gInWalk tells the exit and open wrappers whether a call belongs to the
// walk. checkStreams judges status, text and log for each outcome, while checkRecord looks at the
// parsed fields of accepted lines only. A mismatch ends in abort(), which libFuzzer reports as a
// crash. Model and parser must share the entry strings, because pointer fields are compared by
// address.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" int __real_open(const char* path, int flags, ...);

namespace
{

// True from just before setjmp until the parser returns or exits. Outside that span the exit and
// open wrappers pass calls on to the real functions.
bool gInWalk = false;
// The process's own stderr, kept while stderr is a memory stream. A fault found inside the walk
// would otherwise be printed into the buffer and lost at abort().
FILE* gRealStderr = nullptr;

FILE* realStderr()
{
    return gRealStderr != nullptr ? gRealStderr : stderr;
}
// Valid only while the LLVMFuzzerTestOneInput call that filled it is still running.
jmp_buf gExitJump;
// -1 means the walk returned without calling exit, which is what checkStreams expects of an
// accepted line.
int gExitStatus = -1;
// Messages are appended with no separator, so a second log line in one walk shows up as a
// mismatch.
std::string gLog;

// Counts the program name too. It lies above kEntriesMax so that inputs can reach the refusal of
// overlong command lines.
constexpr size_t kMaxEntries = 64;
// Both limits include the program name and are tested after the entry is stored: the 40th entry or
// the 20th positional is refused, but index 39 of argsMap or 19 of arguments has been written by
// then.
constexpr uint_t kEntriesMax = 39;
constexpr uint_t kPositionalsMax = 19;

// ---- the model -----------------------------------------------------------------------

enum class Outcome
{
    ACCEPTED,
    // Expected for an unknown option and also for too many entries.
    USAGE,
    INVALID,
    GPIO,
    BAD_ID,
    OUTPUT,
};

const char* outcomeName(Outcome o)
{
    switch (o)
    {
    case Outcome::ACCEPTED:
        return "accepted";
    case Outcome::USAGE:
        return "usage";
    case Outcome::INVALID:
        return "invalid value";
    case Outcome::GPIO:
        return "GPIO value invalid";
    case Outcome::BAD_ID:
        return "bad board identifier";
    case Outcome::OUTPUT:
        return "output options refused";
    }
    return "?";
}

struct Model
{
    Outcome outcome = Outcome::ACCEPTED;
    TovikPowerArgs_t args{};
    uint_t channel = 1;
    uint_t base = 16;
    uint_t boardId = 0;
};

// "%d" as the C library reads it, refusing what an int cannot hold.
std::optional<int64_t> readDecimal(const char* p)
{
    // Skips space and the range tab to carriage return, the white space of the C locale.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
    {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
    {
        ++p;
    }
    // A sign alone, or text without a leading digit, is no number. Text after the digits is
    // ignored, so "12abc" gives 12.
    if (*p < '0' || *p > '9')
    {
        return std::nullopt;
    }
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        // Saturating at 2^40 keeps the next multiplication by ten far from int64_t overflow,
        // however many digits follow, yet stays above a 32-bit limit. "9999999999999" ends as
        // 1099511627776, and readD or readU then refuses it.
        magnitude = std::min<int64_t>(magnitude * 10 + (*p - '0'), int64_t{1} << 40);
    }
    return negative ? -magnitude : magnitude;
}

// Both failures return nullopt; *pRange tells a number that is too large from text that is no
// number. secondValue refuses the first and tolerates the second.
std::optional<int_t> readD(const char* p, bool* pRange)
{
    auto v = readDecimal(p);
    *pRange = v && (*v < std::numeric_limits<int_t>::min() || *v > std::numeric_limits<int_t>::max());
    if (!v || *pRange)
    {
        return std::nullopt;
    }
    return static_cast<int_t>(*v);
}

// The limit applies to the magnitude, so "-1" is accepted and becomes the largest uint_t.
std::optional<uint_t> readU(const char* p)
{
    auto v = readDecimal(p);
    if (!v || std::llabs(*v) > int64_t{std::numeric_limits<uint_t>::max()})
    {
        return std::nullopt;
    }
    return static_cast<uint_t>(*v); // a minus sign wraps, as "%u" does
}

// Returns the value text when pText begins with key; one '=' after the key is skipped.
const char* matchKey(const char* key, const char* pText)
{
    // Only a prefix is compared, so a key without '=' also matches longer words: "-dxyz" counts as
    // "d".
    size_t n = strlen(key);
    if (strncmp(pText, key, n) != 0)
    {
        return nullptr;
    }
    // For a key that already ends in '=', a second one is skipped as well: "fan==1" reads "1".
    // With "fan=" the result is an empty string, not null, so the option is recognised and its
    // value is refused.
    const char* v = pText + n;
    return *v == '=' ? v + 1 : v;
}

// One option entry of the documented table; sets m.outcome on refusal.
void modelOption(Model& m, const char* pEntry, uint_t entryIndex)
{
    TovikPowerArgs_t& a = m.args;
    const char* t = pEntry + 1;
    const char* v = nullptr;
    bool range = false;
    // Reads v by reference, hence the value of the key matched last. A missing number, one beyond
    // int_t and one outside lo to hi all give the same outcome.
    auto intIn = [&](int64_t lo, int64_t hi, Outcome fail) -> std::optional<int_t>
    {
        auto x = readD(v, &range);
        if (!x || *x < lo || *x > hi)
        {
            m.outcome = fail;
            return std::nullopt;
        }
        return x;
    };
    const int64_t anyLo = std::numeric_limits<int_t>::min();
    const int64_t anyHi = std::numeric_limits<int_t>::max();
    // Position among all entries, with the program name at 0. entryAfter starts from it to find an
    // option's further values.
    const int_t idx = static_cast<int_t>(entryIndex);
    // The first matching key wins, so a key that is a prefix of another must be tested after it.
    if ((v = matchKey("fan=", t)))
    {
        if (auto x = intIn(0, 1, Outcome::INVALID))
        {
            a.cpuFanState = static_cast<uint_t>(*x);
            a.cpuFanFlg = 1;
        }
    }
    else if ((v = matchKey("i2c=", t)))
    {
        if (auto x = intIn(0, 5, Outcome::INVALID))
        {
            // Kept twice because checkRecord compares the record and the global bus number
            // separately.
            a.i2cChannel = m.channel = static_cast<uint_t>(*x);
        }
    }
    else if ((v = matchKey("i2cAddr=", t)))
    {
        if (auto x = intIn(0, 240, Outcome::INVALID))
        {
            a.i2cBaseAddress = m.base = static_cast<uint_t>(*x);
        }
    }
    else if (matchKey("d", t))
    {
        a.daemonFlg = 1;
    }
    else if ((v = matchKey("pwrd=", t)))
    {
        auto x = readU(v);
        if (!x)
        {
            m.outcome = Outcome::INVALID;
            return;
        }
        a.powerOffDelay = *x;
        a.setOnOffFlg = 1;
        // Repeating the option overwrites value and index together, so the entry after the last
        // occurrence supplies the second value.
        a.onOffOptIdx = idx;
    }
    else if ((v = matchKey("ipv1=", t)))
    {
        // Negative numbers pass here, while -oppof= starts at 0: -5 is accepted for -ipv1= and
        // refused for -oppof=.
        if (auto x = intIn(-27, 27, Outcome::GPIO))
        {
            a.v1Gpio = *x;
            a.setV1GpioFlg = 1;
        }
    }
    else if ((v = matchKey("ippwr=", t)))
    {
        if (auto x = intIn(-27, 27, Outcome::GPIO))
        {
            a.pwrOnOffGpio = *x;
            a.setPwrOnOffGpioFlg = 1;
        }
    }
    else if ((v = matchKey("ipwf=", t)))
    {
        if (auto x = intIn(-27, 27, Outcome::GPIO))
        {
            a.wdogFailGpio = *x;
            a.setWdogFailGpioFlg = 1;
        }
    }
    else if ((v = matchKey("opwr=", t)))
    {
        if (auto x = intIn(-27, 27, Outcome::GPIO))
        {
            a.wdogRstGpio = *x;
            a.setWdogRstGpioFlg = 1;
        }
    }
    else if ((v = matchKey("opcf=", t)))
    {
        if (auto x = intIn(-27, 27, Outcome::GPIO))
        {
            a.cpuFanGpio = *x;
            a.setCpuFanGpioFlg = 1;
        }
    }
    else if ((v = matchKey("oppof=", t)))
    {
        if (auto x = intIn(0, 27, Outcome::GPIO))
        {
            a.pwrOffGpio = *x;
            a.setPwrOffGpioFlg = 1;
        }
    }
    else if ((v = matchKey("pwrm=", t)))
    {
        if (auto x = intIn(0, 1, Outcome::INVALID))
        {
            a.pwrOnOffMode = *x;
            a.pwrOnOffFlg = 1;
            a.pwrOnOffOptIdx = idx;
        }
    }
    else if (matchKey("r", t))
    {
        a.refreshFlg = 1;
    }
    else if (matchKey("save", t))
    {
        a.saveFlg = 1;
    }
    else if ((v = matchKey("v2=", t)))
    {
        // There is no lower limit: a negative action is accepted, 4 is refused.
        if (auto x = intIn(anyLo, 3, Outcome::INVALID))
        {
            a.v2Action = *x;
            a.setV2ActionFlg = 1;
        }
    }
    else if ((v = matchKey("v2min=", t)))
    {
        // "%f" itself: an unfinished form such as "infi" reads nothing, where strtof reads "inf".
        float f = 0.0F;
        // Zero is refused like unreadable text, but "nan" passes, since NaN does not compare equal
        // to zero.
        if (std::sscanf(v, "%f", &f) != 1 || f == 0.0F)
        {
            m.outcome = Outcome::INVALID;
            return;
        }
        a.v2MinVoltage = f;
        a.v2MinFlg = 1;
        a.v2MinOptIdx = idx;
    }
    else if ((v = matchKey("wdm=", t)))
    {
        if (auto x = intIn(anyLo, anyHi, Outcome::INVALID))
        {
            a.wdogMode = *x;
            a.wdogFlg = 1;
            a.wdogOptIdx = idx;
        }
    }
    else if (matchKey("wdr", t))
    {
        a.setWdogResetFlg = 1;
    }
    else if ((v = matchKey("wdt=", t)))
    {
        // The board takes each watchdog time as one byte: 0 to 255 only.
        if (auto x = intIn(0, 255, Outcome::INVALID))
        {
            a.wdogTimeout = *x;
            a.setWdogTimesFlg = 1;
            a.wdogTimesOptIdx = idx;
        }
    }
    else if (matchKey("foreground", t))
    {
        a.foregroundFlg = 1;
    }
    // The output options: after every older key; "promfile=" before "prom", which matches it.
    else if (matchKey("json", t))
    {
        a.jsonFlg = 1;
        // Counts occurrences, not kinds. numOpts also grows for each one, so "-json -json" still
        // leaves no other options in modelWalk's final test.
        ++a.numOutputOpts;
    }
    else if ((v = matchKey("promfile=", t)))
    {
        // Points into the entry itself. "-promfile=" gives a non-null pointer to an empty string
        // and still counts as an output option.
        a.pPromFile = const_cast<char_t*>(v);
        ++a.numOutputOpts;
    }
    else if (matchKey("prom", t))
    {
        a.promFlg = 1;
        ++a.numOutputOpts;
    }
    else if ((v = matchKey("nutfile=", t)))
    {
        a.pNutFile = const_cast<char_t*>(v);
        ++a.numOutputOpts;
    }
    else
    {
        // A lone "-" ends here too, because no key matches empty text.
        m.outcome = Outcome::USAGE;
    }
}

// The entry `distance` after an option's entry, when it exists and is positional.
char_t* entryAfter(const TovikPowerArgs_t& a, int_t optIdx, uint_t distance)
{
    // argsMap holds a positive index for a positional, a negative one for an option and 0 for the
    // program name. For "TovikPower 2 -pwrd=5 3" the map is 0, 1, -2, 2; the option stands at 2,
    // so distance 1 reaches map value 2 and returns arguments[2], "3".
    int64_t e = int64_t{optIdx} + distance;
    if (e >= int64_t{a.numArgsOpts} || a.argsMap[e] <= 0)
    {
        return nullptr;
    }
    return a.arguments[a.argsMap[e]];
}

// "%d" of a second value: no number leaves the field, a number an int cannot hold is refused.
bool secondValue(const char_t* pEntry, int_t* pField)
{
    if (pEntry == nullptr)
    {
        return true;
    }
    bool range = false;
    auto x = readD(pEntry, &range);
    if (range)
    {
        return false;
    }
    if (x)
    {
        *pField = *x;
    }
    return true;
}

// Expects argv without its null terminator, since each entry is dereferenced. The first refusal
// ends the walk, so the order of the tests decides which outcome a line with several faults gets.
Model modelWalk(const std::vector<char_t*>& argv)
{
    Model m;
    TovikPowerArgs_t& a = m.args;
    for (char_t* entry : argv)
    {
        // An empty entry is a positional.
        if (entry[0] == '-')
        {
            modelOption(m, entry, a.numArgsOpts);
            if (m.outcome != Outcome::ACCEPTED)
            {
                return m;
            }
            // Cannot be zero, because the program name always takes position 0.
            a.argsMap[a.numArgsOpts] = -static_cast<int_t>(a.numArgsOpts);
            ++a.numOpts;
        }
        else
        {
            a.argsMap[a.numArgsOpts] = static_cast<int_t>(a.numArgs);
            a.arguments[a.numArgs++] = entry;
        }
        ++a.numArgsOpts;
        if (a.numArgsOpts > kEntriesMax || a.numArgs > kPositionalsMax)
        {
            m.outcome = Outcome::USAGE;
            return m;
        }
    }
    if (a.foregroundFlg == 1 && a.daemonFlg != 1)
    {
        m.outcome = Outcome::INVALID;
        return m;
    }
    if (a.setOnOffFlg == 1)
    {
        // Stays 0 when no number follows the option. A negative number is accepted and wraps in
        // the cast below.
        int_t on = 0;
        if (!secondValue(entryAfter(a, a.onOffOptIdx, 1), &on))
        {
            m.outcome = Outcome::INVALID;
            return m;
        }
        a.powerOnDelay = static_cast<uint_t>(on);
    }
    if (a.pwrOnOffFlg == 1)
    {
        a.pPwrOnOffCmd = entryAfter(a, a.pwrOnOffOptIdx, 1);
    }
    if (a.v2MinFlg == 1)
    {
        // Distances count entries, not positionals: in "-v2min=11 -r cmd" the first command is
        // null, as an option stands there, and "cmd" becomes the second.
        a.pV2BelowCmd = entryAfter(a, a.v2MinOptIdx, 1);
        a.pV2AboveCmd = entryAfter(a, a.v2MinOptIdx, 2);
    }
    if (a.wdogFlg == 1)
    {
        a.pWdogCmd = entryAfter(a, a.wdogOptIdx, 1);
    }
    // The second time lands in wdogSignal. If it is absent the field keeps 0 and passes; 256 or -1
    // is refused.
    if (a.setWdogTimesFlg == 1 &&
        (!secondValue(entryAfter(a, a.wdogTimesOptIdx, 1), &a.wdogSignal) ||
         a.wdogSignal < 0 || a.wdogSignal > 255))
    {
        m.outcome = Outcome::INVALID;
        return m;
    }
    // numArgs includes the program name, so arguments[1] is the first real positional. It is read
    // as the board even if an option also took it: "-pwrd=5 3" alone gives an on delay of 3 and
    // board 3.
    if (a.numArgs > 1)
    {
        bool range = false;
        auto id = readD(a.arguments[1], &range);
        // The unsigned cast lets one comparison refuse negative numbers as well, since they wrap
        // to large values.
        if (!id || static_cast<uint_t>(*id) > 15)
        {
            m.outcome = Outcome::BAD_ID;
            return m;
        }
        m.boardId = static_cast<uint_t>(*id);
    }
    // Output options act in a readings run (one positional, besides them nothing or one -r;
    // with -r only -json) or with -d (files only).
    if (a.numOutputOpts > 0)
    {
        // Cannot wrap below zero, because each output option was also counted in numOpts.
        const uint_t others = a.numOpts - a.numOutputOpts;
        // A lone other option must be -r; "-r -r" makes others 2 and is refused. "TovikPower 0
        // -json -r" has two positionals and one other option, so it passes, while -prom in place
        // of -json fails through onceOnly.
        const bool readingsRun = a.numArgs == 2 && (others == 0 || (others == 1 && a.refreshFlg));
        const bool onceOnly = a.promFlg || a.pPromFile != nullptr || a.pNutFile != nullptr;
        const bool usable = a.daemonFlg ? !(a.jsonFlg || a.promFlg)
                                        : readingsRun && !(a.refreshFlg && onceOnly);
        if (!usable)
        {
            m.outcome = Outcome::OUTPUT;
        }
    }
    return m;
}

// ---- checks ----------------------------------------------------------------------------

[[noreturn]] void fail(const std::vector<char_t*>& argv, const char* what, const std::string& detail)
{
    // Must run with the real stderr restored, or the report would go to the memory stream.
    fprintf(stderr, "\n*** command-line fault: %s\n    %s\n    command line:", what, detail.c_str());
    for (char_t* e : argv)
    {
        fprintf(stderr, " [");
        for (const char* p = e; *p; ++p)
        {
            if (*p >= 0x20 && *p < 0x7f)
                fputc(*p, stderr);
            else
                fprintf(stderr, "\\x%02x", static_cast<unsigned char>(*p));
        }
        fprintf(stderr, "]");
    }
    fprintf(stderr, "\n");
    abort();
}

// Built from the program's own string tables, so it checks the order and line breaks of the usage
// text, not its wording.
std::string usageText()
{
    std::string s = std::string(ApTmStrTitle) + "\n" + ApTovikStrCopy + "\n" + ApTmStrSoftVersion +
                    ApTmStrCompileDate + "\n\n";
    for (const char* line : ApTmStrUsage)
    {
        s += line;
    }
    for (const char* line : ApTmStrUsageAdded)
    {
        s += line;
    }
    return s + "\n";
}

struct Streams
{
    std::string out;
    std::string err;
};

// The status is compared before the text, so that a wrong outcome is reported as such and not as a
// mere difference in output.
void checkStreams(const std::vector<char_t*>& argv, const Model& m, int status,
                  const Streams& s)
{
    std::string out, err, log;
    int wantStatus = 1;
    const std::string badId = []
    {
        char b[128];
        // The 15 must agree with the highest board number modelWalk accepts.
        snprintf(b, sizeof b, ApTovikStrErrBadBoardId, 15U);
        return std::string(b);
    }();
    switch (m.outcome)
    {
    case Outcome::ACCEPTED:
        wantStatus = -1;
        break;
    case Outcome::USAGE:
        out = usageText();
        break;
    case Outcome::INVALID:
        err = std::string(ApTmStrErrInvalidValue) + "\n";
        log = ApTmStrErrInvalidValue;
        break;
    case Outcome::GPIO:
        err = std::string(ApTmStrErrGpioRange) + "\n";
        log = ApTmStrErrGpioRange;
        break;
    case Outcome::BAD_ID:
        out = "\n" + badId + "\n";
        log = badId;
        break;
    case Outcome::OUTPUT:
        err = std::string(ApTmStrErrOutputOptions) + "\n";
        log = ApTmStrErrOutputOptions;
        break;
    }
    if (status != wantStatus)
    {
        fail(argv, "exit status",
             std::string("expected ") + outcomeName(m.outcome) + " (" +
                 std::to_string(wantStatus) + "), got " + std::to_string(status) +
                 "; stdout [" + s.out.substr(0, 80) + "] stderr [" + s.err + "]");
    }
    if (s.out != out || s.err != err || gLog != log)
    {
        fail(argv, "output", std::string("outcome ") + outcomeName(m.outcome) + ": stdout [" +
                                 s.out.substr(0, 120) + "] stderr [" + s.err + "] log [" + gLog +
                                 "]");
    }
}

// Fields compared with !=; a new scalar or pointer in the record goes unchecked until it is added
// here. Those the model never sets, such as wdogActFlg and curV1Gpio, must be zero after the walk.
// v2MinVoltage and the two arrays are compared separately in checkRecord.
#define TOVIK_ARGS_SCALARS(X)                                                                      \
    X(numArgsOpts) X(numArgs) X(numOpts) X(daemonFlg) X(refreshFlg) X(saveFlg) X(i2cBaseAddress)  \
    X(i2cChannel) X(cpuFanFlg) X(cpuFanState) X(setOnOffFlg) X(onOffOptIdx) X(powerOnDelay)        \
    X(powerOffDelay) X(setV1GpioFlg) X(v1Gpio) X(setPwrOnOffGpioFlg) X(pwrOnOffGpio)               \
    X(setWdogFailGpioFlg) X(wdogFailGpio) X(setWdogRstGpioFlg) X(wdogRstGpio) X(setCpuFanGpioFlg) \
    X(cpuFanGpio) X(setPwrOffGpioFlg) X(pwrOffGpio) X(setV2ActionFlg) X(v2Action)                  \
    X(setWdogResetFlg) X(setWdogTimesFlg) X(wdogSignal) X(wdogTimeout) X(wdogTimesOptIdx)          \
    X(wdogFlg) X(wdogActFlg) X(wdogMode) X(wdogOptIdx) X(pWdogCmd) X(pwrOnOffFlg)                  \
    X(pwrOnOffActFlg) X(pwrOnOffMode) X(pwrOnOffOptIdx) X(pPwrOnOffCmd) X(v2MinFlg)                \
    X(v2BelowMinFlg) X(v2MinOptIdx) X(pV2AboveCmd) X(pV2BelowCmd) X(curCpuFanGpio)                 \
    X(curPwrOffGpio) X(curPwrOnOffGpio) X(curRstWdogGpio) X(curSigWdogGpio) X(curV1Gpio)     \
    X(foregroundFlg) X(jsonFlg) X(promFlg) X(pPromFile) X(pNutFile) X(numOutputOpts)

template <typename T>
std::string show(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return v ? std::string("\"") + v + "\"" : "null";
    else
        return std::to_string(v);
}

void checkRecord(const std::vector<char_t*>& argv, const Model& m)
{
    // The harness does not clear this record between inputs, so a value surviving from an earlier
    // walk appears as a mismatch.
    const TovikPowerArgs_t& got = GsApTmDataArguments;
    const TovikPowerArgs_t& want = m.args;
#define X(f)                                                                                       \
    if (got.f != want.f)                                                                           \
        fail(argv, "arguments record", std::string(#f) + " is " + show(got.f) + ", expected " +   \
                                           show(want.f));
    TOVIK_ARGS_SCALARS(X)
#undef X
    uint32_t gotBits = 0, wantBits = 0;
    // Compared as bits because an accepted NaN would differ from itself under !=.
    memcpy(&gotBits, &got.v2MinVoltage, 4);
    memcpy(&wantBits, &want.v2MinVoltage, 4);
    if (gotBits != wantBits)
        fail(argv, "arguments record", "v2MinVoltage bits differ");
    // numArgs has already been found equal, so only the filled elements are compared, by address.
    for (uint_t i = 0; i < want.numArgs; ++i)
        if (got.arguments[i] != want.arguments[i])
            fail(argv, "arguments record", "arguments[" + std::to_string(i) + "]");
    for (uint_t i = 0; i < want.numArgsOpts; ++i)
        if (got.argsMap[i] != want.argsMap[i])
            fail(argv, "arguments record", "argsMap[" + std::to_string(i) + "] is " +
                                               std::to_string(got.argsMap[i]) + ", expected " +
                                               std::to_string(want.argsMap[i]));
    if (GvApTovikDataI2cChannel != m.channel || GvApTovikDataBaseI2cAddress != m.base ||
        GvApTovikDataBoardId != m.boardId)
        fail(argv, "board selection",
             "bus " + std::to_string(GvApTovikDataI2cChannel) + " base " +
                 std::to_string(GvApTovikDataBaseI2cAddress) + " board " +
                 std::to_string(GvApTovikDataBoardId) + ", expected " + std::to_string(m.channel) +
                 " " + std::to_string(m.base) + " " + std::to_string(m.boardId));
}

std::string drain(FILE* f, char* buffer, size_t size)
{
    // Text may still sit in the stream's own buffer, so the flush must come before the length is
    // measured. The memory belongs to the caller and stays valid after fclose.
    fflush(f);
    size_t n = strnlen(buffer, size);
    fclose(f);
    return std::string(buffer, n);
}

} // namespace

// ---- interposed at link time (fuzz build only) ---------------------------------------------

extern "C" void __wrap_exit(int status)
{
    if (!gInWalk)
    {
        __real_exit(status);
    }
    gExitStatus = status;
    // Cleared before the jump, so that later exit and open calls reach the real functions.
    gInWalk = false;
    longjmp(gExitJump, 1);
}

extern "C" void __wrap_syslog(int priority, const char* format, ...)
{
    (void)priority;
    // A longer message is cut to 511 characters before it is compared.
    char b[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(b, sizeof b, format, ap);
    va_end(ap);
    gLog += b;
}

extern "C" int __wrap_open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    if (gInWalk)
    {
        fprintf(realStderr(), "\n*** command-line fault: the walk opened %s\n", path);
        abort();
    }
    return __real_open(path, flags, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Entries: the program name, then the input split at NUL bytes.
    std::vector<std::string> storage{"TovikPower"};
    std::string current;
    // Input beyond the entry limit is dropped.
    for (size_t i = 0; i < size && storage.size() < kMaxEntries; ++i)
    {
        if (data[i] == 0)
        {
            storage.push_back(current);
            current.clear();
        }
        else
        {
            current += static_cast<char>(data[i]);
        }
    }
    // The last entry needs no NUL after it. A trailing NUL therefore adds an empty entry: "-r"
    // followed by NUL gives "-r" and "".
    if (size > 0 && storage.size() < kMaxEntries)
    {
        storage.push_back(current);
    }
    std::vector<char_t*> argv;
    // Pointers are taken only once storage is complete; a later push_back could move the strings
    // and leave them dangling.
    for (auto& s : storage)
    {
        argv.push_back(s.data());
    }
    const Model m = modelWalk(argv);
    // Added after modelWalk, which would dereference it; the parser gets it as main's argv would
    // have it.
    argv.push_back(nullptr);

    static char outBuf[1 << 16];
    static char errBuf[1 << 12];
    // drain finds the end of the text by the first zero byte, so nothing may remain from the
    // previous input.
    memset(outBuf, 0, sizeof outBuf);
    memset(errBuf, 0, sizeof errBuf);
    FILE* realOut = stdout;
    FILE* realErr = stderr;
    gRealStderr = realErr;
    // One byte less than the buffer, so that a zero always remains at the end.
    stdout = fmemopen(outBuf, sizeof outBuf - 1, "w");
    stderr = fmemopen(errBuf, sizeof errBuf - 1, "w");
    gLog.clear();
    gExitStatus = -1;
    // An earlier input may have changed these three.
    GvApTovikDataI2cChannel = 1;
    GvApTovikDataBaseI2cAddress = 16;
    GvApTovikDataBoardId = 0;
    gInWalk = true;
    // Zero on the direct call, 1 when __wrap_exit jumps back. No local of this function may be
    // modified between the two, as its value after the jump would be indeterminate.
    if (setjmp(gExitJump) == 0)
    {
        ApTmDataParseArgs(static_cast<int_t>(argv.size() - 1), argv.data());
        gInWalk = false;
    }
    Streams s;
    s.out = drain(stdout, outBuf, sizeof outBuf);
    s.err = drain(stderr, errBuf, sizeof errBuf);
    // Restored before the checks, so that fail() prints to the real stream.
    stdout = realOut;
    stderr = realErr;
    // fail() dereferences each entry, so the terminator has to go first.
    argv.pop_back();
    checkStreams(argv, m, gExitStatus, s);
    // After a refusal the record may be half filled, and its contents are not compared.
    if (m.outcome == Outcome::ACCEPTED)
    {
        checkRecord(argv, m);
    }
    return 0;
}
