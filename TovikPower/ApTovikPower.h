// The TovikPower application's modules as seen by each other.
#pragma once

#include "ApTmData.h"

// ApTovikPower: the daemon's stop sequence and its SIGTERM handler.
[[noreturn]] void ApTovikPowerMainExitCode(int_t signalNumber, int_t exitCode);
void ApTovikPowerMainExit(int_t signalNumber);

// ApTmOptions: one option entry, the post-pass, and the usage text (exits with status 1).
void ApTmOptionsParse(char_t* pArg, TovikPowerArgs_t* pArgs);
void ApTmOptionsPost(TovikPowerArgs_t* pArgs);
[[noreturn]] void ApTmOptionsUsage();

// ApTmSupport: option-key matching and GPIO range check.
char_t* ApTmSupportMatchOption(const char_t* pString, char_t* pArg);
bool_t ApTmSupportValidateGpio(int_t gpio, bool_t polCheckFlg);

// ApTmBoard: set-up actions and the readings display; both end the process on failure.
void ApTmBoardActions();
void ApTmBoardReadings();

// ApTmDaemon: prepares the board, starts the one-second monitor and waits for a stop request.
void ApTmDaemonLoop();
