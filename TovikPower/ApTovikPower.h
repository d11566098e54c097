// The TovikPower application's modules as seen by each other.
#pragma once

#include "ApTmData.h"

#include <sys/types.h>

// ApTovikPower: the daemon's stop sequence and its SIGTERM handler.
[[noreturn]] void ApTovikPowerMainExitCode(int_t signalNumber, int_t exitCode);
void ApTovikPowerMainExit(int_t signalNumber);
// Blocks the calling (main) thread, using no processor time, until a stop has been requested;
// returns at once when one was requested before.
void ApTovikPowerMainWaitStop();

// ApTmOptions: one option entry, the post-pass, and the usage text (exits with status 1).
void ApTmOptionsParse(char_t* pArg, TovikPowerArgs_t* pArgs);
void ApTmOptionsPost(TovikPowerArgs_t* pArgs);
// Exactly one positional argument and, besides output options, no option or only -r.
bool ApTmOptionsReadingsRun(const TovikPowerArgs_t* pArgs);
// Ends the process with status 1 when an output option is given where it cannot act.
void ApTmOptionsCheckOutputs(const TovikPowerArgs_t* pArgs);
[[noreturn]] void ApTmOptionsUsage();

// ApTmSupport: option-key matching and GPIO range check.
char_t* ApTmSupportMatchOption(const char_t* pString, char_t* pArg);
bool_t ApTmSupportValidateGpio(int_t gpio, bool_t polCheckFlg);

// ApTmSupport: the "%d", "%u" and "%f" readings of option values. Leading white space, a sign,
// and text after the number are allowed; *pValue is written only when the result is OK.
typedef enum apTmSupportConv_t
{
    AP_TM_CONV_OK = 0,
    AP_TM_CONV_NO_NUMBER = 1, // nothing that starts a number
    AP_TM_CONV_RANGE = 2      // a number the type cannot hold ("%u": after the minus-sign wrap)
} ApTmSupportConv_t;
[[nodiscard]] ApTmSupportConv_t ApTmSupportReadInt(const char_t* pText, int_t* pValue);
[[nodiscard]] ApTmSupportConv_t ApTmSupportReadUint(const char_t* pText, uint_t* pValue);
// Infinities and not-a-number are values; an overflowing number reads as an infinity. Text that
// stops inside a form ("infi", "0x", "-") holds no number, as for the C library's "%f".
[[nodiscard]] ApTmSupportConv_t ApTmSupportReadFloat(const char_t* pText, float_t* pValue);

// ApTmBoard: set-up actions and the readings display; both end the process on failure.
void ApTmBoardActions();
void ApTmBoardReadings();

// ApTmDaemon: prepares the board, starts the one-second monitor and waits for a stop request.
void ApTmDaemonLoop();
// The file-mode creation mask the commands run with; set before the monitor starts.
void ApTmDaemonCommandUmask(mode_t mask);

// ApTmNotify: reports to the service manager named by NOTIFY_SOCKET, if any. Take reads the
// name and removes the variable (before any thread starts); Send is a no-op without a name,
// and logs a failed report.
void ApTmNotifyTake();
void ApTmNotifySend(const char_t* pState);
