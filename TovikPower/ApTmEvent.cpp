// The environment of an event command and the line that records how it ended. The strings
// live in static buffers sized for the event's variables: the daemon allocates nothing.
#include "ApTmEvent.h"

#include "ApTmReadings.h"
#include "ApTmStr.h"
#include "ApTovikCommon.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Tells formatVariable where a variable's value comes from. That switch has no default case, so a
// new source needs a case of its own; without one the variable would be written as the number 0.
enum class Source : uint8_t
{
    EVENT,
    BOARD,
    BUS,
    ADDRESS,
    STATUS,
    READING,
    POWER_CYCLES,
    WATCHDOG_CYCLES,
    OVERTEMP_CYCLES,
    V2_MINIMUM,
};

struct EventVariable
{
    const char_t* pName;
    Source source;
    TovikPoePsuMeasure_t measure; // Source::READING only
};

// The rows are appended to the environment in this order. TK_POE_PSU_MEASURE_MAX fills the measure
// of rows that are not readings and is no index, so the source is tested before the measure is
// used.
constexpr auto EVENT_VARIABLES = std::to_array<EventVariable>({
    {"TOVIK_EVENT", Source::EVENT, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_BOARD", Source::BOARD, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_BUS", Source::BUS, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_ADDRESS", Source::ADDRESS, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_SUPPLY_STATUS", Source::STATUS, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_V1_VOLTS", Source::READING, TK_POE_PSU_MEASURE_V1},
    {"TOVIK_V2_VOLTS", Source::READING, TK_POE_PSU_MEASURE_V2},
    {"TOVIK_VPLUS_VOLTS", Source::READING, TK_POE_PSU_MEASURE_VP},
    {"TOVIK_RAIL_5V_VOLTS", Source::READING, TK_POE_PSU_MEASURE_5V},
    {"TOVIK_RAIL_5V_AMPERES", Source::READING, TK_POE_PSU_MEASURE_5I},
    {"TOVIK_TEMPERATURE_CELSIUS", Source::READING, TK_POE_PSU_MEASURE_BRD_TEMP},
    {"TOVIK_POWER_CYCLES", Source::POWER_CYCLES, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_WATCHDOG_POWER_CYCLES", Source::WATCHDOG_CYCLES, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_OVERTEMP_POWER_CYCLES", Source::OVERTEMP_CYCLES, TK_POE_PSU_MEASURE_MAX},
    {"TOVIK_V2_MIN_VOLTS", Source::V2_MINIMUM, TK_POE_PSU_MEASURE_MAX},
});

// A reading's variable is "TOVIK_" and the readings field's machine name in capitals, as
// the JSON member is that name.
constexpr bool namedAfterField(const EventVariable& variable)
{
    const char_t* pField = ApTmReadingsFields[variable.measure].pName;
    // Skips the six characters of TOVIK_. A field named v1_volts then matches TOVIK_V1_VOLTS:
    // letters are raised to capitals, digits and underscores compare as they are. A variable that
    // ends early fails at its terminator, before the pointer can pass it.
    const char_t* pName = variable.pName + 6;
    for (; *pField != '\0'; ++pField, ++pName)
    {
        const char_t upper = (*pField >= 'a' && *pField <= 'z') ? *pField - 'a' + 'A' : *pField;
        if (*pName != upper)
        {
            return false;
        }
    }
    return *pName == '\0';
}

constexpr bool readingsNamedAfterFields()
{
    for (const EventVariable& variable : EVENT_VARIABLES)
    {
        if (variable.source == Source::READING && !namedAfterField(variable))
        {
            return false;
        }
    }
    return true;
}
static_assert(readingsNamedAfterFields(), "reading variables follow the field table's names");

// The longest name, "=", and the longest number: 17 digits, sign, point and a 5-place exponent.
constexpr size_t EVENT_VARIABLE_SIZE = 64;
constexpr size_t EVENT_NUMBER_MAX = 24;

constexpr bool namesLeaveRoomForNumbers()
{
    for (const EventVariable& variable : EVENT_VARIABLES)
    {
        size_t length = 0;
        while (variable.pName[length] != '\0')
        {
            ++length;
        }
        // The strict bound keeps a byte for the terminator. The longest names have 27 characters,
        // which gives 27 + 1 + 24 = 52, below 64; a name may grow to 38 characters before the
        // build stops.
        if (length + 1 + EVENT_NUMBER_MAX >= EVENT_VARIABLE_SIZE)
        {
            return false;
        }
    }
    return true;
}
static_assert(namesLeaveRoomForNumbers(), "every NAME=number fits its buffer");

std::array<std::array<char_t, EVENT_VARIABLE_SIZE>, EVENT_VARIABLES.size()> sVariableText{};
// Room for 512 inherited entries, the 15 event variables and the closing null pointer, 528 in all.
// Inherited entries point to the process's own environment strings, the others into sVariableText.
std::array<char_t*, AP_TM_EVENT_INHERITED_MAX + EVENT_VARIABLES.size() + 1> sEnvironment{};
size_t sDropped = 0;

bool isEventVariable(const char_t* pEntry)
{
    for (const EventVariable& variable : EVENT_VARIABLES)
    {
        const size_t length = strlen(variable.pName);
        // The equals sign must follow the name directly, so TOVIK_EVENT does not claim an
        // inherited TOVIK_EVENT_LOG=1.
        if (strncmp(pEntry, variable.pName, length) == 0 && pEntry[length] == '=')
        {
            return true;
        }
    }
    return false;
}

// "NAME=number" as the JSON output writes the number.
bool putDouble(std::span<char_t> text, size_t at, double_t value)
{
    return ApTmReadingsFormatJsonNumber(value, &text[at], text.size() - at) != 0;
}

// The variable's text, or false when the event has no such variable (or it would not fit).
bool formatVariable(const EventVariable& variable, ApTmEvent_t event,
                    const TovikPowerArgs_t* pArgs, const TovikPoePsuReadings_t& readings,
                    std::span<char_t> text)
{
    const int head = snprintf(text.data(), text.size(), "%s=", variable.pName);
    // The value starts right behind the equals sign: TOVIK_BUS= is ten characters long, so its
    // number is written from index 10.
    const size_t at = static_cast<size_t>(head);
    const ApTovikDataBoard_t board = ApTovikDataSelectedBoard();
    uint_t number = 0;
    switch (variable.source)
    {
    case Source::EVENT:
        return snprintf(&text[at], text.size() - at, "%s", ApTmEventNames[event]) > 0;
    case Source::READING:
        return putDouble(text, at, readings.engReading[variable.measure]);
    case Source::V2_MINIMUM:
        // Power and watchdog events stop at the first test and get no minimum at all, rather than
        // an empty one.
        return (event == AP_TM_EVENT_V2_BELOW || event == AP_TM_EVENT_V2_ABOVE) &&
               putDouble(text, at, static_cast<double_t>(pArgs->v2MinVoltage));
    case Source::BOARD:
        number = GvApTovikDataBoardId;
        break;
    case Source::BUS:
        number = board.i2cChannel;
        break;
    case Source::ADDRESS:
        number = board.i2cAddress;
        break;
    case Source::STATUS:
        number = readings.supplyStatus;
        break;
    case Source::POWER_CYCLES:
        number = readings.powerCycles;
        break;
    case Source::WATCHDOG_CYCLES:
        number = readings.powerCyclesWdog;
        break;
    case Source::OVERTEMP_CYCLES:
        number = readings.powerCyclesOverTemp;
        break;
    }
    const int written = snprintf(&text[at], text.size() - at, "%u", number);
    // snprintf returns the length it needed, not what it stored, so a result that reaches the
    // remaining size means the number was cut.
    return written > 0 && static_cast<size_t>(written) < text.size() - at;
}

} // namespace

// Built in the daemon before the fork, so that the child has nothing left to format. Inherited
// entries named like an event variable are skipped first: this avoids duplicates, and keeps an
// inherited V2 minimum from reaching a command whose event has none.
char_t* const* ApTmEventEnvironment(ApTmEvent_t event, const TovikPowerArgs_t* pArgs,
                                    const TovikPoePsuCtrl_t* pPsu)
{
    size_t used = 0;
    sDropped = 0;
    for (char_t** pEntry = environ; pEntry != nullptr && *pEntry != nullptr; ++pEntry)
    {
        if (isEventVariable(*pEntry))
        {
            continue;
        }
        // The loop goes on past the limit to count what is left out: 515 inherited entries keep
        // 512 and set sDropped to 3.
        if (used == AP_TM_EVENT_INHERITED_MAX)
        {
            ++sDropped;
            continue;
        }
        sEnvironment[used++] = *pEntry;
    }
    for (size_t i = 0; i < EVENT_VARIABLES.size(); ++i)
    {
        // A refused variable does not advance used, so its half-written buffer stays out and the
        // array has no gap before the closing null.
        if (formatVariable(EVENT_VARIABLES[i], event, pArgs, pPsu->readings, sVariableText[i]))
        {
            sEnvironment[used++] = sVariableText[i].data();
        }
    }
    sEnvironment[used] = nullptr;
    return sEnvironment.data();
}

size_t ApTmEventEnvironmentDropped()
{
    return sDropped;
}

void ApTmEventLogOutcome(ApTmEvent_t event, int waitStatus, double_t seconds)
{
    const char_t* pName = ApTmEventNames[event];
    // Tested before the exit status is taken, because WEXITSTATUS has a meaning only for a process
    // that exited.
    if (WIFSIGNALED(waitStatus))
    {
        const int_t signalNumber = WTERMSIG(waitStatus);
        const char_t* pAbbrev = sigabbrev_np(signalNumber);
        // sigabbrev_np gives TERM for signal 15 and null for a number it has no name for, which
        // must not reach a %s.
        if (pAbbrev != nullptr)
        {
            syslog(LOG_WARNING, ApTmStrFmtCmdKilled, pName, signalNumber, pAbbrev, seconds);
        }
        else
        {
            syslog(LOG_WARNING, ApTmStrFmtCmdKilledUnnamed, pName, signalNumber, seconds);
        }
        return;
    }
    const int_t status = WEXITSTATUS(waitStatus);
    // The shell's own statuses: 127 when it found no such command, 126 when it could not
    // execute the one it found.
    if (status == 126 || status == 127)
    {
        syslog(LOG_WARNING, ApTmStrFmtCmdNotRun, pName, status,
               status == 127 ? ApTmStrCmdNotFound : ApTmStrCmdNotExecutable, seconds);
        return;
    }
    syslog(status == 0 ? LOG_INFO : LOG_WARNING, ApTmStrFmtCmdExited, pName, status, seconds);
}

void ApTmEventLogNotStarted(ApTmEvent_t event, int_t err)
{
    syslog(LOG_WARNING, ApTmStrFmtCmdNotStarted, ApTmEventNames[event], strerror(err));
}
