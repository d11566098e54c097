// Application layer shared by the Tovik utilities: board selection, identification,
// console services and the error exit.
#pragma once

#include "TovikDataTypes.h"
#include "TovikBoardCommon.h"

#include <cstdio>

// Board selection (ApTovikData). Set by the command line before any board access, then read-only.
extern uint_t GvApTovikDataI2cChannel;       // bus number, 0 to 5 (initially 1)
extern uint16_t GvApTovikDataBaseI2cAddress; // address of board 0 (initially 16)
extern uint_t GvApTovikDataBoardId;          // selected board, 0 to 15 (initially 0)

// Where the selected board answers: its bus, and the base address plus the board identifier
// as one 16-bit sum. Every board operation of the application takes its target from here.
typedef struct apTovikDataBoard_t
{
    uint_t i2cChannel;
    uint16_t i2cAddress;
} ApTovikDataBoard_t;
[[nodiscard]] ApTovikDataBoard_t ApTovikDataSelectedBoard();

// ApTovikSupport: 0 when the board identifier is below 16, else EINVAL.
[[nodiscard]] int_t ApTovikSupportCheckParameters();

// ApTovikBoardSettings: reads the selected board's information into *pBoardInfo.
// 0 or a positive errno; prints its one read-failure line on standard error.
[[nodiscard]] int_t ApTovikBoardSettingsGetTypeSN(TovikBcInfoSettings_t* pBoardInfo);

// ApTovikStdio: console services. Formatting happens once, into a 257-character buffer.
void ApTovikStdioPrintf(const char_t* pFormat, ...) __attribute__((format(printf, 1, 2)));
void ApTovikStdioPrint(const char_t* pString);
void ApTovikStdioFprintf(FILE* pStream, const char_t* pFormat, ...)
    __attribute__((format(printf, 2, 3)));
void ApTovikStdioFprint(FILE* pStream, const char_t* pString);
void ApTovikStdioFlush();
// One key from standard input without echo or line editing: 0 to 255, or -1 when none came
// (time-out, end of input). -2 when standard input cannot be read at all.
int_t ApTovikStdioGetKey(bool_t noWaitFlg, uint_t delay100mS);

// ApTovikError: optional perror(pMsg), then exit(exitCode).
[[noreturn]] void ApTovikErrorPrintExit(const char_t* pMsg, int_t exitCode, bool_t noPrint);
