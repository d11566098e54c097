// The application's process-wide records and the command-line walk that fills the arguments
// record and the board selection before any board access.
#include "ApTmData.h"

#include "ApTovikCommon.h"
#include "ApTovikPower.h"
#include "ApTovikStr.h"

#include <cstdlib>
#include <syslog.h>

TovikPowerArgs_t GsApTmDataArguments;
TovikTimersCtrl_t GsApTmDataTimersControl;
TovikPoePsuCtrl_t GsApTmDataPoePsuControl;
TovikBcInfoSettings_t GsApTmdataBoardInfo;

namespace
{
constexpr uint_t DATA_ENTRIES_MAX = AP_TM_ARGS_OPTS_MAX - 1;
constexpr uint_t DATA_POSITIONALS_MAX = AP_TM_ARGS_MAX - 1;
constexpr uint_t DATA_BOARD_ID_MAX = 15;

// Reported on standard output: it is part of what the user asked to see, not a fault.
[[noreturn]] void dataBadBoardId()
{
    ApTovikStdioPrint(ApTovikStrNewLine);
    ApTovikStdioPrintf(ApTovikStrErrBadBoardId, DATA_BOARD_ID_MAX);
    ApTovikStdioPrint(ApTovikStrNewLine);
    syslog(LOG_INFO, ApTovikStrErrBadBoardId, DATA_BOARD_ID_MAX);
    exit(1);
}

// The entry is classified before the counts are checked, so a bad option in the entry past
// the limit reports itself; the record has one spare slot of each kind for it.
void dataClassify(char_t* pEntry, TovikPowerArgs_t* pArgs)
{
    if (pEntry[0] == '-')
    {
        ApTmOptionsParse(pEntry, pArgs);
        pArgs->argsMap[pArgs->numArgsOpts] = -static_cast<int_t>(pArgs->numArgsOpts);
        ++pArgs->numOpts;
    }
    else
    {
        pArgs->argsMap[pArgs->numArgsOpts] = static_cast<int_t>(pArgs->numArgs);
        pArgs->arguments[pArgs->numArgs] = pEntry;
        ++pArgs->numArgs;
    }
    ++pArgs->numArgsOpts;
}

void dataSelectBoard(const TovikPowerArgs_t* pArgs)
{
    if (pArgs->numArgs <= 1)
    {
        return;
    }
    int_t boardId = 0;
    if (ApTmSupportReadInt(pArgs->arguments[1], &boardId) != AP_TM_CONV_OK ||
        static_cast<uint_t>(boardId) > DATA_BOARD_ID_MAX)
    {
        dataBadBoardId();
    }
    GvApTovikDataBoardId = static_cast<uint_t>(boardId);
}
} // namespace

void ApTmDataInitialise() {}

void ApTmDataParseArgs(int_t argc, char_t** argv)
{
    TovikPowerArgs_t* pArgs = &GsApTmDataArguments;
    *pArgs = TovikPowerArgs_t{};
    for (int_t entry = 0; argv != nullptr && entry < argc && argv[entry] != nullptr; ++entry)
    {
        dataClassify(argv[entry], pArgs);
        if (pArgs->numArgsOpts > DATA_ENTRIES_MAX || pArgs->numArgs > DATA_POSITIONALS_MAX)
        {
            ApTmOptionsUsage();
        }
    }
    ApTmOptionsPost(pArgs);
    dataSelectBoard(pArgs);
    ApTmOptionsCheckOutputs(pArgs);
}
