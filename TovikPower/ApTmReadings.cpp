// The console readings line from the field table, in one formatting pass, and the shortest
// number text that the machine-readable forms write.
#include "ApTmReadings.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string_view>

namespace
{
// The console format takes, for each row in order, its label and its value with the row's
// width and precision, and then goes on with the status: so no row can drift from the format.
constexpr bool readingsConsoleFormatMatches()
{
    std::string_view format = ApTmStrFmtPsuLevel;
    for (const ApTmReadingsField_t& field : ApTmReadingsFields)
    {
        const size_t label = format.find('%');
        if (label == std::string_view::npos || format.substr(label, 2) != "%s")
        {
            return false;
        }
        format.remove_prefix(label + 2);
        const size_t value = format.find('%');
        if (value == std::string_view::npos || format.size() < value + 5 ||
            format[value + 1] != '0' + field.consoleWidth || format[value + 2] != '.' ||
            format[value + 3] != '0' + field.consolePrecision || format[value + 4] != 'f')
        {
            return false;
        }
        format.remove_prefix(value + 5);
    }
    return format.substr(format.find('%'), 5) == "%02x,";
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
