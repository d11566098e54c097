// The readings fields: one table for the console line and for every other form of the board's
// measurements, and the console line built from it.
#pragma once

#include "ApTmStr.h"
#include "TovikPoePsu.h"

#include <array>
#include <cstddef>
#include <span>

// One measurement as the readings outputs show it.
typedef struct apTmReadingsField_t
{
    const char_t* pLabel;         // console label, the "%s" in front of the value
    TovikPoePsuMeasure_t measure; // index into engReading
    int_t consoleWidth;           // the console's "%<width>.<precision>f"
    int_t consolePrecision;
    const char_t* pUnit; // unit symbol of the engineering value
    const char_t* pName; // machine name: lower case, ends with the unit's name
} ApTmReadingsField_t;

// In the console line's order, which is also the order of the measure indices.
inline constexpr auto ApTmReadingsFields = std::to_array<ApTmReadingsField_t>({
    {ApTmStrLabelV1, TK_POE_PSU_MEASURE_V1, 2, 1, "V", "v1_volts"},
    {ApTmStrLabelV2, TK_POE_PSU_MEASURE_V2, 2, 1, "V", "v2_volts"},
    {ApTmStrLabelVp, TK_POE_PSU_MEASURE_VP, 2, 1, "V", "vplus_volts"},
    {ApTmStrLabel5V, TK_POE_PSU_MEASURE_5V, 2, 2, "V", "rail_5v_volts"},
    {ApTmStrLabel5I, TK_POE_PSU_MEASURE_5I, 2, 3, "A", "rail_5v_amperes"},
    {ApTmStrLabelTemp, TK_POE_PSU_MEASURE_BRD_TEMP, 2, 1, "°C", "temperature_celsius"},
});
static_assert(ApTmReadingsFields.size() == TK_POE_PSU_MEASURE_MAX, "one row per measurement");

// What the console's one formatting pass holds: 256 characters and the terminating zero.
inline constexpr size_t AP_TM_READINGS_LINE_SIZE = 257;

// The console readings line (ApTmStrFmtPsuLevel) of *pReadings into line, cut where the
// buffer ends as the console cuts it. Touches nothing else. Returns the length written.
size_t ApTmReadingsConsoleLine(const TovikPoePsuReadings_t* pReadings, std::span<char_t> line);

// The shortest "%g" text that strtod reads back as exactly value, as the machine-readable
// forms write numbers; "nan", "inf" or "-inf" for a value that is not finite. Returns the
// length, 0 when the buffer is too small.
size_t ApTmReadingsFormatShortest(double_t value, char_t* pBuf, size_t size);

// A number as the JSON output writes it, which the event commands' variables follow too: the
// shortest text, or "null" for a value that is not finite. Returns the length, 0 when the
// buffer is too small.
size_t ApTmReadingsFormatJsonNumber(double_t value, char_t* pBuf, size_t size);
