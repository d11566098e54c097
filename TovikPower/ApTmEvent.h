// What an event command is told and what is kept of it: the environment it runs with, and the
// log line that says how it ended. Used by the daemon's tick, on the timer thread only.
#pragma once

#include "ApTmData.h"
#include "TovikDataTypes.h"
#include "TovikPoePsu.h"

#include <array>
#include <cstddef>

typedef enum apTmEvent_t : uint8_t
{
    AP_TM_EVENT_POWER = 0,
    AP_TM_EVENT_V2_BELOW = 1,
    AP_TM_EVENT_V2_ABOVE = 2,
    AP_TM_EVENT_WATCHDOG = 3,
} ApTmEvent_t;

// TOVIK_EVENT of each event, in the order of ApTmEvent_t.
inline constexpr std::array<const char_t*, 4> ApTmEventNames = {"power", "v2-below", "v2-above",
                                                                "watchdog"};

// Inherited variables the environment of a command keeps at most; past it the rest are left
// out (and the outcome line of the command says how many).
inline constexpr size_t AP_TM_EVENT_INHERITED_MAX = 512;

// The environment of a command of the event: the daemon's own, less any variable of the event
// table, then the event's variables from the tick's readings in *pPsu, the selected board and,
// for the V2 events, the minimum in *pArgs. Numbers are written as the JSON output writes
// them. The array and its strings are static, valid until the next call.
char_t* const* ApTmEventEnvironment(ApTmEvent_t event, const TovikPowerArgs_t* pArgs,
                                    const TovikPoePsuCtrl_t* pPsu);
// Inherited variables the last ApTmEventEnvironment left out.
size_t ApTmEventEnvironmentDropped();

// The command's outcome line: waitStatus as waitpid gave it, seconds from the start to the end.
// At LOG_INFO for status 0, LOG_WARNING otherwise.
void ApTmEventLogOutcome(ApTmEvent_t event, int waitStatus, double_t seconds);
// The line for a command that could not be started at all (fork failed with err).
void ApTmEventLogNotStarted(ApTmEvent_t event, int_t err);
