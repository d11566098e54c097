// The machine-readable forms of the readings and the export files that carry them.
#include "ApTmExport.h"

#include "ApTovikCommon.h"
#include "ApTmData.h"
#include "ApTmReadings.h"
#include "ApTmStr.h"

#include <array>
#include <span>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Appends to a fixed buffer; once anything did not fit, the whole result counts as too long.
struct ExportOut
{
    // The buffer belongs to the caller. The struct holds just the write position and the overflow
    // mark, so that a formatter can append piece after piece and check once, through result().
    char_t* pBuf;
    size_t size;
    size_t length = 0;
    bool overflowFlg = false;

    void put(const char_t* pText, size_t count)
    {
        // Equality is refused too, because the terminator needs a byte: with 10 bytes left, 9
        // characters fit and 10 do not. The subtraction cannot wrap, since length stays below size
        // once anything has been stored.
        if (overflowFlg || count >= size - length)
        {
            overflowFlg = true;
            return;
        }
        memcpy(pBuf + length, pText, count);
        length += count;
        pBuf[length] = '\0';
    }
    void put(const char_t* pText)
    {
        put(pText, strlen(pText));
    }
    __attribute__((format(printf, 2, 3))) void putf(const char_t* pFormat, ...)
    {
        if (overflowFlg)
        {
            return;
        }
        va_list args;
        va_start(args, pFormat);
        const int written = vsnprintf(pBuf + length, size - length, pFormat, args);
        va_end(args);
        // On a cut, vsnprintf has already written the part that fitted, but length stays where it
        // was and the mark blocks later appends. The buffer may then hold partial text, so callers
        // must go by the result.
        if (written < 0 || static_cast<size_t>(written) >= size - length)
        {
            overflowFlg = true;
            return;
        }
        length += static_cast<size_t>(written);
    }
    size_t result() const
    {
        // 0 stands for text that did not fit, so a caller cannot take a cut document for a
        // complete one.
        return overflowFlg ? 0 : length;
    }
};

// What the other forms add to a row of the readings field table, row by row; the JSON member
// and the Prometheus metric take the row's machine name.
struct ExportMeasure
{
    const char_t* pHelp;
    const char_t* pNutName;
    int nutDecimals;
};

// Joined to ApTmReadingsFields by row number alone. The assertion below compares the row counts,
// not the order, so a row that is moved or inserted must be moved or inserted in both tables, or a
// value would appear under another reading's name.
constexpr auto EXPORT_MEASURES = std::to_array<ExportMeasure>({
    {"V1 input voltage.", "input.voltage", 2},
    {"V2 output voltage.", "experimental.v2.voltage", 2},
    {"V+ voltage.", "experimental.vplus.voltage", 2},
    {"5 V rail voltage.", "output.voltage", 2},
    {"5 V rail current.", "output.current", 3},
    {"Board temperature.", "ups.temperature", 1},
});
static_assert(EXPORT_MEASURES.size() == ApTmReadingsFields.size(), "one row per field");

double_t exportValue(const TovikPoePsuReadings_t* pReadings, size_t row)
{
    // Goes through the field table because a row number is a position in the output, while
    // engReading is indexed by measure.
    return pReadings->engReading[ApTmReadingsFields[row].measure];
}

// A NUT value of board text passes each byte through this: dummy-ups 2.8.0 splits or drops
// values at '#', '=', '"' and '\\' even inside quotes.
constexpr bool exportNutKeeps(uint8_t byte)
{
    // Keeps printable ASCII from the space to the tilde, less the four characters named above.
    // ApTmExportEscape writes a question mark for anything else, so the text keeps its length.
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\' && byte != '#' &&
           byte != '=';
}

void exportPutText(ExportOut& out, ApTmExportText_t kind, const uint8_t* pText, size_t length)
{
    // 192 bytes. The widest escape is JSON's six characters for one byte, so 31 such bytes take
    // 186 and fit with the terminator, while 32 would need 193. Longer text fields need a larger
    // buffer.
    char_t escaped[8 * 24] = {};
    const size_t trimmed = ApTmExportTrimmedLength(pText, length);
    const size_t count = ApTmExportEscape(kind, pText, trimmed, escaped, sizeof(escaped));
    // ApTmExportEscape returns 0 for empty text as well as for text that did not fit. Text left
    // after trimming rules out the first, so the failure is passed on to the outer buffer.
    if (count == 0 && trimmed != 0)
    {
        out.overflowFlg = true;
    }
    out.put(escaped, count);
}

void exportPutJsonNumber(ExportOut& out, double_t value)
{
    char_t number[40] = {};
    out.put(number, ApTmReadingsFormatJsonNumber(value, number, sizeof(number)));
}

void exportPutPromNumber(ExportOut& out, double_t value)
{
    // The Prometheus text format has its own spellings for these values, so they are sorted out
    // first and the number formatter sees finite values only.
    if (std::isnan(value))
    {
        out.put("NaN");
    }
    else if (std::isinf(value))
    {
        out.put(value > 0 ? "+Inf" : "-Inf");
    }
    else
    {
        char_t number[40] = {};
        out.put(number, ApTmReadingsFormatShortest(value, number, sizeof(number)));
    }
}

void exportPutTime(ExportOut& out, time_t when)
{
    struct tm utc
    {
    };
    char_t text[40] = {};
    // gmtime_r fails when the year does not fit its field, and strftime returns 0 when the text
    // does not fit. Either one voids the whole document instead of leaving a gap in it. Time 0
    // gives 1970-01-01T00:00:00Z.
    if (gmtime_r(&when, &utc) == nullptr ||
        strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    {
        out.overflowFlg = true;
        return;
    }
    out.put(text);
}

const uint8_t* exportSerial(const ApTmExportReading_t* pReading)
{
    return pReading->pInfo->serialNumber;
}

// One less than the array, so its last byte is not taken as text. The end of shorter text is found
// by trimming from the back, not by looking for a terminator.
constexpr size_t EXPORT_SERIAL_LENGTH = sizeof(TovikBcInfoSettings_t::serialNumber) - 1;
constexpr size_t EXPORT_DATE_LENGTH = sizeof(TovikBcInfoSettings_t::swDate) - 1;

// One Prometheus metric with its HELP and TYPE lines and its one sample.
void exportPromMetric(ExportOut& out, const char_t* pName, const char_t* pHelp,
                      const char_t* pType, const char_t* pLabels, double_t value)
{
    // pLabels brings its own braces. The line is left open after the space because the value may
    // be NaN or an infinity, which exportPutPromNumber has to spell.
    out.putf("# HELP tovikpower_%s %s\n# TYPE tovikpower_%s %s\ntovikpower_%s%s ", pName, pHelp,
             pName, pType, pName, pLabels);
    exportPutPromNumber(out, value);
    out.put("\n");
}

struct ExportPromStatus
{
    const char_t* pName;
    const char_t* pHelp;
    const char_t* pType;
};

constexpr ExportPromStatus EXPORT_PROM_SUPPLY = {"supply_status", "Supply status byte.",
                                                 "gauge"};
constexpr ExportPromStatus EXPORT_PROM_POWER_INPUT = {
    "power_input_triggered", "1 while the power on/off input is triggered (status bit 0).",
    "gauge"};
constexpr ExportPromStatus EXPORT_PROM_WATCHDOG = {
    "watchdog_signalled", "1 while the board signals a watchdog event (status bit 4).", "gauge"};
constexpr ExportPromStatus EXPORT_PROM_CYCLES = {"power_cycles_total",
                                                 "Power cycles counted by the board.", "counter"};
constexpr ExportPromStatus EXPORT_PROM_WDOG_CYCLES = {
    "watchdog_power_cycles_total", "Power cycles the watchdog caused.", "counter"};
constexpr ExportPromStatus EXPORT_PROM_OVERTEMP_CYCLES = {
    "overtemp_power_cycles_total", "Power cycles over-temperature caused.", "counter"};

void exportPromStatus(ExportOut& out, const ExportPromStatus& metric, const char_t* pLabels,
                      uint_t value)
{
    // The count becomes a double here, which holds any 32-bit integer exactly.
    exportPromMetric(out, metric.pName, metric.pHelp, metric.pType, pLabels, value);
}

void exportPromInfo(ExportOut& out, const ApTmExportReading_t* pReading, const char_t* pLabels,
                    size_t labelsLength)
{
    const TovikBcInfoSettings_t* pInfo = pReading->pInfo;
    out.put("# HELP tovikpower_board_info The board as it identifies itself.\n"
            "# TYPE tovikpower_board_info gauge\ntovikpower_board_info");
    // Reopens the label set shared by the other metrics: {bus="1",address="0x2d"} loses its last
    // character and the identity labels follow. The closing brace comes back in the last putf,
    // along with the constant value 1, as the information is all in the labels.
    out.put(pLabels, labelsLength - 1); // without its closing brace
    out.put(",serial=\"");
    exportPutText(out, AP_TM_EXPORT_TEXT_PROM, exportSerial(pReading), EXPORT_SERIAL_LENGTH);
    out.putf("\",version=\"%u\",date=\"", static_cast<uint_t>(pInfo->swVersion));
    exportPutText(out, AP_TM_EXPORT_TEXT_PROM, pInfo->swDate, EXPORT_DATE_LENGTH);
    out.putf("\",type=\"%u\",revision=\"%u\"} 1\n", static_cast<uint_t>(pInfo->boardType),
             static_cast<uint_t>(pInfo->boardRevision));
}

constexpr uint8_t EXPORT_STATUS_ALARMS =
    TOVIK_POE_PSU_STATUS_PWR_ON_OFF | TOVIK_POE_PSU_STATUS_WATCHDOG;

const char_t* exportNutAlarm(uint8_t status)
{
    // Masks the other bits away first, so they can neither raise an alarm nor hide one. With bits
    // 0 and 4 the possible results are 0, 1, 16 and 17, and 0 falls to the default, no alarm.
    switch (status & EXPORT_STATUS_ALARMS)
    {
    case TOVIK_POE_PSU_STATUS_PWR_ON_OFF:
        return "Power on/off input triggered";
    case TOVIK_POE_PSU_STATUS_WATCHDOG:
        return "Watchdog signalled";
    case EXPORT_STATUS_ALARMS:
        return "Power on/off input triggered, Watchdog signalled";
    default:
        return nullptr;
    }
}

void exportNutQuoted(ExportOut& out, const char_t* pName, const uint8_t* pText, size_t length)
{
    out.putf("%s: \"", pName);
    exportPutText(out, AP_TM_EXPORT_TEXT_NUT, pText, length);
    out.put("\"\n");
}

void exportNutIdentity(ExportOut& out, const TovikBcInfoSettings_t* pInfo)
{
    out.put("device.mfr: \"Quorvel Ltd\"\ndevice.model: \"Tovik PoE PSU\"\n");
    exportNutQuoted(out, "device.serial", pInfo->serialNumber, EXPORT_SERIAL_LENGTH);
    out.putf("device.type: psu\nups.mfr: \"Quorvel Ltd\"\nups.model: \"Tovik PoE PSU\"\n"
             "ups.firmware: \"%u\"\n",
             static_cast<uint_t>(pInfo->swVersion));
}

// Where the export files go: the text as given, for messages, and the absolute path used.
struct ExportFile
{
    const char_t* pGiven = nullptr;
    char_t path[PATH_MAX] = {};
    bool failedFlg = false; // the last write failed and was logged
};

ExportFile sPromFile;
ExportFile sNutFile;
// Set once the daemon's start has accepted its files and cleared by the stop, so the stop does
// nothing in a run that did not get that far.
bool sDaemonStartedFlg = false;

// One of each is enough: the readings run and the timer thread never format at once.
char_t sPromText[4096];
char_t sNutText[2048];
char_t sJsonText[1024];

int_t exportResolve(ExportFile& file, const char_t* pGiven)
{
    // Stored before any check, so the pointer is set even when the path is refused. The text is
    // not copied and must outlive the file record.
    file.pGiven = pGiven;
    if (pGiven[0] == '\0')
    {
        return ENOENT;
    }
    if (pGiven[0] == '/')
    {
        return snprintf(file.path, sizeof(file.path), "%s", pGiven) < static_cast<int>(PATH_MAX)
                   ? 0
                   : ENAMETOOLONG;
    }
    // A relative path is fixed to the directory in force now, so a later change of directory
    // cannot move the file: out.prom given in /srv becomes /srv/out.prom.
    char_t cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
    {
        return errno;
    }
    const int written = snprintf(file.path, sizeof(file.path), "%s/%s", cwd, pGiven);
    return written >= 0 && written < static_cast<int>(PATH_MAX) ? 0 : ENAMETOOLONG;
}

// The format must take exactly two strings, the path and the reason, as it serves both outputs.
// The error code becomes the exit status.
[[noreturn]] void exportFailForeground(const char_t* pFormat, const char_t* pGiven, int_t code)
{
    const char_t* pReason = strerror(code);
    // A path may be longer than the console's 256 characters: it is shown whole, not cut.
    (void)fprintf(stderr, pFormat, pGiven, pReason);
    syslog(LOG_INFO, pFormat, pGiven, pReason);
    exit(code);
}

ApTmExportReading_t exportReadingOf(const TovikPoePsuCtrl_t* pCtrl)
{
    // The readings and the board information are borrowed, not copied: the result is good while
    // *pCtrl lives and shows its current values. The time is that of this call.
    return ApTmExportReading_t{GvApTovikDataBoardId, pCtrl->i2cChannel, pCtrl->i2cAddress,
                               &GsApTmdataBoardInfo, &pCtrl->readings, time(nullptr)};
}

int_t exportWriteFormatted(const ExportFile& file, const char_t* pText, size_t length)
{
    // A length of 0 is the formatters' sign for overflow. It becomes an error here, before the
    // file is touched, so the previous export stays in place.
    return length == 0 ? ENOBUFS : ApTmExportWriteFile(file.path, pText, length);
}

void exportDaemonWrite(ExportFile& file, const char_t* pText, size_t length)
{
    const int_t code = exportWriteFormatted(file, pText, length);
    // Logs changes of state, not states: three failed ticks followed by a good one give one error
    // line and one recovery line instead of an entry every second. A different error during the
    // same outage is not logged.
    if (code != 0 && !file.failedFlg)
    {
        syslog(LOG_INFO, ApTmStrErrExportWrite, file.pGiven, strerror(code));
    }
    else if (code == 0 && file.failedFlg)
    {
        syslog(LOG_INFO, ApTmStrExportRecovered, file.pGiven);
    }
    file.failedFlg = code != 0;
}

} // namespace

size_t ApTmExportTrimmedLength(const uint8_t* pText, size_t length)
{
    // Cuts zero bytes and spaces in any mix from the end, so padding of either kind goes. Those
    // inside the text stay, and text made of nothing else gives 0.
    while (length > 0 && (pText[length - 1] == 0 || pText[length - 1] == ' '))
    {
        --length;
    }
    return length;
}

// Works byte by byte on counted text, so the input needs no terminator. It returns the escaped
// length, or 0 when pBuf was too small.
size_t ApTmExportEscape(ApTmExportText_t kind, const uint8_t* pText, size_t length,
                        char_t* pBuf, size_t size)
{
    ExportOut out{pBuf, size};
    for (size_t i = 0; i < length; ++i)
    {
        const uint8_t byte = pText[i];
        // Passed on with an explicit count of 1; the terminator is there so that the array is also
        // a proper string.
        const char_t plain[2] = {static_cast<char_t>(byte), '\0'};
        switch (kind)
        {
        case AP_TM_EXPORT_TEXT_JSON:
            if (byte == '"' || byte == '\\')
            {
                out.putf("\\%c", byte);
            }
            else if (byte < 0x20 || byte >= 0x7f)
            {
                out.putf("\\u%04x", static_cast<uint_t>(byte));
            }
            else
            {
                out.put(plain, 1);
            }
            break;
        case AP_TM_EXPORT_TEXT_PROM:
            if (byte == '"' || byte == '\\')
            {
                out.putf("\\%c", byte);
            }
            else if (byte == '\n')
            {
                out.put("\\n");
            }
            else if (byte >= 0x80)
            {
                // Latin-1 to UTF-8: Prometheus refuses label values that are not UTF-8.
                const char_t pair[2] = {static_cast<char_t>(0xc0 | (byte >> 6)),
                                        static_cast<char_t>(0x80 | (byte & 0x3f))};
                out.put(pair, 2);
            }
            else
            {
                out.put(plain, 1);
            }
            break;
        case AP_TM_EXPORT_TEXT_NUT:
            out.put(exportNutKeeps(byte) ? plain : "?", 1);
            break;
        }
    }
    // The loop has appended nothing in this case, so the terminator has to be set here.
    if (length == 0 && size > 0)
    {
        pBuf[0] = '\0';
    }
    return out.result();
}

// Writes one object on one line with its newline. Errors are not checked along the way: the first
// piece that does not fit makes the rest do nothing, and the result is 0.
size_t ApTmExportFormatJson(const ApTmExportReading_t* pReading, char_t* pBuf, size_t size)
{
    const TovikBcInfoSettings_t* pInfo = pReading->pInfo;
    const TovikPoePsuReadings_t* pReadings = pReading->pReadings;
    ExportOut out{pBuf, size};
    out.putf("{\"board\":%u,\"bus\":%u,\"address\":%u,\"type\":%u,\"revision\":%u,\"serial\":\"",
             pReading->boardId, pReading->bus, static_cast<uint_t>(pReading->address),
             static_cast<uint_t>(pInfo->boardType), static_cast<uint_t>(pInfo->boardRevision));
    exportPutText(out, AP_TM_EXPORT_TEXT_JSON, exportSerial(pReading), EXPORT_SERIAL_LENGTH);
    out.putf("\",\"version\":%u,\"date\":\"", static_cast<uint_t>(pInfo->swVersion));
    exportPutText(out, AP_TM_EXPORT_TEXT_JSON, pInfo->swDate, EXPORT_DATE_LENGTH);
    out.put("\"");
    for (size_t row = 0; row < ApTmReadingsFields.size(); ++row)
    {
        out.putf(",\"%s\":", ApTmReadingsFields[row].pName);
        exportPutJsonNumber(out, exportValue(pReadings, row));
    }
    const uint8_t status = pReadings->supplyStatus;
    out.putf(",\"supply_status\":%u,\"power_input_triggered\":%s,\"watchdog_signalled\":%s,"
             "\"power_cycles\":%u,\"watchdog_power_cycles\":%u,\"overtemp_power_cycles\":%u,"
             "\"time\":\"",
             static_cast<uint_t>(status),
             (status & TOVIK_POE_PSU_STATUS_PWR_ON_OFF) != 0 ? "true" : "false",
             (status & TOVIK_POE_PSU_STATUS_WATCHDOG) != 0 ? "true" : "false",
             static_cast<uint_t>(pReadings->powerCycles),
             static_cast<uint_t>(pReadings->powerCyclesWdog),
             static_cast<uint_t>(pReadings->powerCyclesOverTemp));
    exportPutTime(out, pReading->time);
    out.put("\"}\n");
    return out.result();
}

size_t ApTmExportFormatProm(const ApTmExportReading_t* pReading, char_t* pBuf, size_t size)
{
    const TovikPoePsuReadings_t* pReadings = pReading->pReadings;
    // Built once, so that all samples of a board carry identical labels. The length is kept
    // because exportPromInfo has to find the closing brace.
    char_t labels[48] = {};
    const int labelsLength = snprintf(labels, sizeof(labels), "{bus=\"%u\",address=\"0x%02x\"}",
                                      pReading->bus, static_cast<uint_t>(pReading->address));
    ExportOut out{pBuf, size};
    for (size_t row = 0; row < ApTmReadingsFields.size(); ++row)
    {
        exportPromMetric(out, ApTmReadingsFields[row].pName, EXPORT_MEASURES[row].pHelp, "gauge",
                         labels, exportValue(pReadings, row));
    }
    const uint8_t status = pReadings->supplyStatus;
    exportPromStatus(out, EXPORT_PROM_SUPPLY, labels, status);
    exportPromStatus(out, EXPORT_PROM_POWER_INPUT, labels,
                     (status & TOVIK_POE_PSU_STATUS_PWR_ON_OFF) != 0 ? 1 : 0);
    exportPromStatus(out, EXPORT_PROM_WATCHDOG, labels,
                     (status & TOVIK_POE_PSU_STATUS_WATCHDOG) != 0 ? 1 : 0);
    exportPromStatus(out, EXPORT_PROM_CYCLES, labels, pReadings->powerCycles);
    exportPromStatus(out, EXPORT_PROM_WDOG_CYCLES, labels, pReadings->powerCyclesWdog);
    exportPromStatus(out, EXPORT_PROM_OVERTEMP_CYCLES, labels, pReadings->powerCyclesOverTemp);
    exportPromInfo(out, pReading, labels, static_cast<size_t>(labelsLength));
    out.putf("# HELP tovikpower_last_reading_timestamp_seconds Unix time of the last reading.\n"
             "# TYPE tovikpower_last_reading_timestamp_seconds gauge\n"
             "tovikpower_last_reading_timestamp_seconds%s %lld\n",
             labels, static_cast<long long>(pReading->time));
    return out.result();
}

// With stoppedFlg set, pReadings may be null: the values become NAN without being read, and the
// function returns before it looks at the status. The stop relies on this.
size_t ApTmExportFormatNut(const ApTmExportReading_t* pReading, bool_t stoppedFlg,
                           char_t* pBuf, size_t size)
{
    ExportOut out{pBuf, size};
    exportNutIdentity(out, pReading->pInfo);
    // An empty value makes dummy-ups drop the variable; a line left out would keep its old one.
    for (size_t row = 0; row < ApTmReadingsFields.size(); ++row)
    {
        const ExportMeasure& measure = EXPORT_MEASURES[row];
        const double_t value = stoppedFlg == 1 ? NAN : exportValue(pReading->pReadings, row);
        // Tested before printing because %f would write nan or inf into the file. A finite 4.987
        // with two decimals is written as 4.99.
        if (std::isfinite(value))
        {
            out.putf("%s: %.*f\n", measure.pNutName, measure.nutDecimals, value);
        }
        else
        {
            out.putf("%s: \"\"\n", measure.pNutName);
        }
    }
    if (stoppedFlg == 1)
    {
        out.put("ups.status: ALARM\nups.alarm: \"TovikPower monitoring stopped\"\n");
        return out.result();
    }
    const char_t* pAlarm = exportNutAlarm(pReading->pReadings->supplyStatus);
    if (pAlarm == nullptr)
    {
        out.put("ups.status: OL\nups.alarm: \"\"\n");
    }
    else
    {
        out.putf("ups.status: OL ALARM\nups.alarm: \"%s\"\n", pAlarm);
    }
    return out.result();
}

namespace
{
// dummy-ups re-reads its file only when the modification time's second changes, so a file
// must never replace one of the same second (the stop's rewrite right after a tick's write,
// or a daemon started again at once): its time is then one second past the one it replaces.
// A time further ahead than that is a clock that went back, and is left behind.
timespec exportFileTime(const char_t* pPath)
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds, since the reader compares nothing finer.
    now.tv_nsec = 0;
    struct stat previous
    {
    };
    // With the clock at 100, an old file stamped 100 gives 101 and one stamped 102 gives 103,
    // while 99 or 103 gives 100. A missing file makes stat fail and the current second is used.
    if (stat(pPath, &previous) == 0 && previous.st_mtime >= now.tv_sec &&
        previous.st_mtime <= now.tv_sec + 2)
    {
        now.tv_sec = previous.st_mtime + 1;
    }
    return now;
}

// A new file beside pPath, under a name that no reader of pPath's directory takes for it.
// Returns its descriptor, or minus the error code.
int exportOpenTemp(const char_t* pPath, std::span<char_t> tmpPath)
{
    const int needed = snprintf(tmpPath.data(), tmpPath.size(), "%s.XXXXXX", pPath);
    // The suffix adds seven characters, so pPath may have at most PATH_MAX - 8. The buffer is
    // larger than the limit, but the kernel would refuse a longer path.
    if (needed < 0 || needed >= static_cast<int>(PATH_MAX))
    {
        return -ENAMETOOLONG;
    }
    // mkostemp replaces the six X in place, so tmpPath then holds the real name that the caller
    // renames or unlinks. O_CLOEXEC keeps the descriptor out of any program the process executes.
    const int fd = mkostemp(tmpPath.data(), O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}
} // namespace

// Writes a complete temporary file and renames it over pPath, so a reader finds either the old
// text or the new one, not a part. Both names are in one directory, as rename needs a single file
// system. Returns 0 or the first error code, and the old file survives a failure.
int_t ApTmExportWriteFile(const char_t* pPath, const char_t* pText, size_t length)
{
    std::array<char_t, PATH_MAX + 8> tmpPath{};
    const int fd = exportOpenTemp(pPath, tmpPath);
    if (fd < 0)
    {
        return -fd;
    }
    // mkostemp creates the file for its owner alone; this opens it to other readers, and unlike a
    // creation mode it is not reduced by the umask.
    int_t code = fchmod(fd, 0644) == 0 ? 0 : errno;
    for (size_t done = 0; code == 0 && done < length;)
    {
        const ssize_t written = write(fd, pText + done, length - done);
        // An interrupted write is tried again from the same position, and a short one continues
        // behind the bytes already taken.
        if (written < 0 && errno != EINTR)
        {
            code = errno;
        }
        done += written > 0 ? static_cast<size_t>(written) : 0;
    }
    // Taken while the old file is still under pPath, and set after the last write, because writing
    // would move the modification time again.
    const timespec fileTime = exportFileTime(pPath);
    const std::array<timespec, 2> times = {fileTime, fileTime};
    if (code == 0 && futimens(fd, times.data()) != 0)
    {
        code = errno;
    }
    // The descriptor is closed whatever happened before, but its error counts only when there is
    // no earlier one to report.
    if (close(fd) != 0 && code == 0)
    {
        code = errno;
    }
    if (code == 0 && rename(tmpPath.data(), pPath) != 0)
    {
        code = errno;
    }
    // The temporary name still exists on these paths, as a successful rename is the last step that
    // can set the code.
    if (code != 0)
    {
        (void)unlink(tmpPath.data());
    }
    return code;
}

// Creates and removes a temporary file beside the target, which shows that the directory takes new
// files without touching an existing export.
int_t ApTmExportProbe(const char_t* pPath)
{
    struct stat target
    {
    };
    // Checked separately because a file can be created beside a directory, yet renaming it over
    // that directory would fail later. A target that does not exist yet is accepted.
    if (stat(pPath, &target) == 0 && S_ISDIR(target.st_mode))
    {
        return EISDIR;
    }
    std::array<char_t, PATH_MAX + 8> tmpPath{};
    const int fd = exportOpenTemp(pPath, tmpPath);
    if (fd < 0)
    {
        return -fd;
    }
    (void)close(fd);
    (void)unlink(tmpPath.data());
    return 0;
}

void ApTmExportCheckPaths()
{
    const TovikPowerArgs_t& args = GsApTmDataArguments;
    std::array<std::pair<ExportFile*, const char_t*>, 2> files = {
        {{&sPromFile, args.pPromFile}, {&sNutFile, args.pNutFile}}};
    for (auto& [pFile, pGiven] : files)
    {
        if (pGiven == nullptr)
        {
            continue;
        }
        // The path is resolved even though the option may be refused later; the daemon's start
        // uses the stored result and does not resolve again.
        int_t code = exportResolve(*pFile, pGiven);
        if (code == 0)
        {
            code = ApTmExportProbe(pFile->path);
        }
        if (code != 0)
        {
            exportFailForeground(ApTmStrErrExportPath, pGiven, code);
        }
    }
}

void ApTmExportReadings(const TovikPoePsuCtrl_t* pCtrl)
{
    const TovikPowerArgs_t& args = GsApTmDataArguments;
    const ApTmExportReading_t reading = exportReadingOf(pCtrl);
    if (args.jsonFlg == 1)
    {
        (void)ApTmExportFormatJson(&reading, sJsonText, sizeof(sJsonText));
        ApTovikStdioPrint(sJsonText);
    }
    // Formatted once for both uses, so standard output and the file show the same text and the
    // same time.
    if (args.promFlg == 1 || args.pPromFile != nullptr)
    {
        const size_t length = ApTmExportFormatProm(&reading, sPromText, sizeof(sPromText));
        if (args.promFlg == 1)
        {
            ApTovikStdioPrint(sPromText);
        }
        const int_t code =
            args.pPromFile != nullptr ? exportWriteFormatted(sPromFile, sPromText, length) : 0;
        // Ends the process, so when this write fails the NUT file is not attempted.
        if (code != 0)
        {
            exportFailForeground(ApTmStrErrExportWrite, sPromFile.pGiven, code);
        }
    }
    if (args.pNutFile != nullptr)
    {
        const size_t length = ApTmExportFormatNut(&reading, 0, sNutText, sizeof(sNutText));
        const int_t code = exportWriteFormatted(sNutFile, sNutText, length);
        if (code != 0)
        {
            exportFailForeground(ApTmStrErrExportWrite, sNutFile.pGiven, code);
        }
    }
    ApTovikStdioFlush();
}

bool ApTmExportDaemonActive()
{
    return sPromFile.pGiven != nullptr || sNutFile.pGiven != nullptr;
}

// Probes again the paths that ApTmExportCheckPaths resolved. A failure goes to the log and back to
// the caller as a code, and the started mark stays unset.
int_t ApTmExportDaemonStart()
{
    for (const ExportFile* pFile : {&sPromFile, &sNutFile})
    {
        const int_t code = pFile->pGiven != nullptr ? ApTmExportProbe(pFile->path) : 0;
        if (code != 0)
        {
            syslog(LOG_INFO, ApTmStrErrExportPath, pFile->pGiven, strerror(code));
            return code;
        }
    }
    sDaemonStartedFlg = ApTmExportDaemonActive();
    return 0;
}

void ApTmExportDaemonTick(const TovikPoePsuCtrl_t* pCtrl)
{
    const ApTmExportReading_t reading = exportReadingOf(pCtrl);
    if (sPromFile.pGiven != nullptr)
    {
        // The length is an argument, so sPromText is filled before exportDaemonWrite starts to
        // read it. Each file keeps its own failure mark, and a failed one does not keep the other
        // from being written.
        exportDaemonWrite(sPromFile, sPromText,
                          ApTmExportFormatProm(&reading, sPromText, sizeof(sPromText)));
    }
    if (sNutFile.pGiven != nullptr)
    {
        exportDaemonWrite(sNutFile, sNutText,
                          ApTmExportFormatNut(&reading, 0, sNutText, sizeof(sNutText)));
    }
}

void ApTmExportDaemonStop()
{
    if (!sDaemonStartedFlg)
    {
        return;
    }
    // Cleared before the work, so a second call returns at once.
    sDaemonStartedFlg = false;
    // The Prometheus file is removed so that its last values do not pass for current ones, and one
    // that is already gone is no error. The NUT file is rewritten instead, with empty values and
    // an alarm.
    const int_t code = sPromFile.pGiven == nullptr || unlink(sPromFile.path) == 0 ? 0 : errno;
    if (code != 0 && code != ENOENT)
    {
        syslog(LOG_INFO, ApTmStrErrExportWrite, sPromFile.pGiven, strerror(code));
    }
    if (sNutFile.pGiven != nullptr)
    {
        // The null readings and the zero bus and address are not read by the stopped form, which
        // takes just the board information.
        const ApTmExportReading_t reading = {GvApTovikDataBoardId, 0, 0, &GsApTmdataBoardInfo,
                                             nullptr, time(nullptr)};
        const int_t nutCode = exportWriteFormatted(
            sNutFile, sNutText, ApTmExportFormatNut(&reading, 1, sNutText, sizeof(sNutText)));
        if (nutCode != 0)
        {
            syslog(LOG_INFO, ApTmStrErrExportWrite, sNutFile.pGiven, strerror(nutCode));
        }
    }
}
