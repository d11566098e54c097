// The console readings line from the field table, in one formatting pass, and the shortest
// number text that the machine-readable forms write.
#include "ApTmReadings.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace
{
// The console format takes, for each row in order, its label and its value with the row's
// width and precision, and then goes on with the status: so no row can drift from the format.
// Scanned by index: gcc's sanitizer checks make the library's string searches non-constant.
constexpr size_t readingsNextConversion(size_t at)
{
    while (ApTmStrFmtPsuLevel[at] != '\0' && ApTmStrFmtPsuLevel[at] != '%')
    {
        ++at;
    }
    return at;
}

constexpr bool readingsFormatHas(size_t at, const char_t* pText)
{
    for (; *pText != '\0'; ++pText, ++at)
    {
        if (ApTmStrFmtPsuLevel[at] != *pText)
        {
            return false;
        }
    }
    return true;
}

constexpr bool readingsConsoleFormatMatches()
{
    size_t at = 0;
    for (const ApTmReadingsField_t& field : ApTmReadingsFields)
    {
        at = readingsNextConversion(at);
        if (!readingsFormatHas(at, "%s"))
        {
            return false;
        }
        at = readingsNextConversion(at + 2);
        const char_t value[] = {'%', static_cast<char_t>('0' + field.consoleWidth), '.',
                                static_cast<char_t>('0' + field.consolePrecision), 'f', '\0'};
        if (!readingsFormatHas(at, value))
        {
            return false;
        }
        at += 5;
    }
    return readingsFormatHas(readingsNextConversion(at), "%02x,");
}
static_assert(readingsConsoleFormatMatches(), "ApTmStrFmtPsuLevel and the field table differ");

// The format has room for exactly these rows.
static_assert(ApTmReadingsFields.size() == 6);

const char_t* readingsLabel(size_t row)
{
    return ApTmReadingsFields[row].pLabel;
}

double_t readingsValue(const TovikPoePsuReadings_t* pReadings, size_t row)
{
    return pReadings->engReading[ApTmReadingsFields[row].measure];
}
} // namespace

size_t ApTmReadingsConsoleLine(const TovikPoePsuReadings_t* pReadings, std::span<char_t> line)
{
    if (line.empty())
    {
        return 0;
    }
    line[0] = '\0';
    if (pReadings == nullptr)
    {
        return 0;
    }
    const int length = std::snprintf(
        line.data(), line.size(), ApTmStrFmtPsuLevel, readingsLabel(0), readingsValue(pReadings, 0),
        readingsLabel(1), readingsValue(pReadings, 1), readingsLabel(2),
        readingsValue(pReadings, 2), readingsLabel(3), readingsValue(pReadings, 3),
        readingsLabel(4), readingsValue(pReadings, 4), readingsLabel(5),
        readingsValue(pReadings, 5), static_cast<uint_t>(pReadings->supplyStatus),
        static_cast<uint_t>(pReadings->powerCycles),
        static_cast<uint_t>(pReadings->powerCyclesWdog),
        static_cast<uint_t>(pReadings->powerCyclesOverTemp));
    if (length < 0)
    {
        line[0] = '\0';
        return 0;
    }
    return std::min(static_cast<size_t>(length), line.size() - 1);
}

size_t ApTmReadingsFormatShortest(double_t value, char_t* pBuf, size_t size)
{
    // A double's shortest form has at most 17 digits, and whenever one of 15 or fewer exists,
    // "%.15g" gives it ("%g" drops the trailing zeros), so three tries are enough. Subnormal
    // numbers carry fewer digits than that argument needs: they try every precision.
    const bool subnormalFlg = value != 0.0 && std::fabs(value) < DBL_MIN;
    for (int precision = subnormalFlg ? 1 : 15; precision <= 17; ++precision)
    {
        const int written = snprintf(pBuf, size, "%.*g", precision, value);
        if (written <= 0 || static_cast<size_t>(written) >= size)
        {
            return 0;
        }
        if (!std::isfinite(value) || strtod(pBuf, nullptr) == value || precision == 17)
        {
            return static_cast<size_t>(written);
        }
    }
    return 0;
}

size_t ApTmReadingsFormatJsonNumber(double_t value, char_t* pBuf, size_t size)
{
    if (std::isfinite(value))
    {
        return ApTmReadingsFormatShortest(value, pBuf, size);
    }
    const int written = snprintf(pBuf, size, "null");
    return (written > 0 && static_cast<size_t>(written) < size) ? static_cast<size_t>(written) : 0;
}
