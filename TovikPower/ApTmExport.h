// Readings for machines: one JSON line, the Prometheus text format and a NUT dummy-ups file,
// and the export files written atomically once in a readings run or at every daemon tick.
// Everything is formatted into fixed buffers of the caller or of this module; nothing is
// allocated.
#pragma once

#include "TovikBoardCommon.h"
#include "TovikDataTypes.h"
#include "TovikPoePsu.h"

#include <cstddef>
#include <ctime>

// One set of readings with what identifies the board it came from.
typedef struct apTmExportReading_t
{
    uint_t boardId;
    uint_t bus;
    uint16_t address; // the seven-bit address the board answered at
    const TovikBcInfoSettings_t* pInfo;
    const TovikPoePsuReadings_t* pReadings; // converted; unused for the stopped NUT file
    time_t time;                            // when the readings were taken
} ApTmExportReading_t;

// How board text is written into each form.
typedef enum apTmExportText_t
{
    AP_TM_EXPORT_TEXT_JSON = 0, // inside a JSON string: pure ASCII, bytes as Latin-1
    AP_TM_EXPORT_TEXT_PROM = 1, // inside a Prometheus label value: UTF-8 from Latin-1
    AP_TM_EXPORT_TEXT_NUT = 2   // inside a quoted dummy-ups value: what its parser keeps
} ApTmExportText_t;

// Board text up to its padding (trailing zero bytes and blanks).
size_t ApTmExportTrimmedLength(const uint8_t* pText, size_t length);
// The bytes written as the form requires, without the surrounding quotes. Returns the length,
// 0 when the buffer is too small (or the text is empty).
size_t ApTmExportEscape(ApTmExportText_t kind, const uint8_t* pText, size_t length,
                        char_t* pBuf, size_t size);

// Each returns the length written (a terminating zero follows), 0 when the buffer is too small.
size_t ApTmExportFormatJson(const ApTmExportReading_t* pReading, char_t* pBuf, size_t size);
size_t ApTmExportFormatProm(const ApTmExportReading_t* pReading, char_t* pBuf, size_t size);
// stoppedFlg 1: the identity stays, the readings are dropped and an alarm says so.
size_t ApTmExportFormatNut(const ApTmExportReading_t* pReading, bool_t stoppedFlg,
                           char_t* pBuf, size_t size);

// pText to pPath through a temporary file beside it (never a name ending in ".prom"), mode
// 0644, then a rename. 0 or the errno of the failing step; the temporary file never stays.
[[nodiscard]] int_t ApTmExportWriteFile(const char_t* pPath, const char_t* pText, size_t length);
// 0 when a file could be written at pPath now, else the errno that the write would meet.
[[nodiscard]] int_t ApTmExportProbe(const char_t* pPath);

// The application's side, on GsApTmDataArguments and the board selection.
// Before any board access: resolves the paths given (the daemon leaves its working directory)
// and probes them; a failure is reported and ends the process with its errno.
void ApTmExportCheckPaths();
// The readings run's output, once per readings taken; a failure ends the process.
void ApTmExportReadings(const TovikPoePsuCtrl_t* pCtrl);
// Daemon: true when a file is to be written at every tick.
bool ApTmExportDaemonActive();
// Daemon start-up: probes again; 0, or the errno of a failure, which it has logged.
[[nodiscard]] int_t ApTmExportDaemonStart();
// One tick's files; failures are logged once, retried next tick, and never end the daemon.
void ApTmExportDaemonTick(const TovikPoePsuCtrl_t* pCtrl);
// The stop: removes the Prometheus file and leaves the NUT file in its stopped state.
void ApTmExportDaemonStop();
