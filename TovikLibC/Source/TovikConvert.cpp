// Unit conversions of analogue readings.
#include "TovikConvert.h"

#include <limits>

namespace
{
constexpr double_t kCelsiusOffset = 273.15;
constexpr double_t kReciprocal25C = 1.0 / 298.15;
} // namespace

// One operation per statement: the results are expected to the last digit, and a compiler
// allowed to fuse a multiply with an add would change it.
double_t TovikConvertNtcOhmsToDegC(double_t ohmsValue, double_t resAt25C, double_t aCoefficient,
                                   double_t bCoefficient, double_t cCoefficient)
{
    if ((aCoefficient == 0.0 && bCoefficient == 0.0 && cCoefficient == 0.0) || resAt25C == 0.0)
    {
        return std::numeric_limits<double_t>::quiet_NaN();
    }
    if (aCoefficient == 0.0 && cCoefficient == 0.0)
    {
        const double_t betaTerm = std::log(ohmsValue / resAt25C) / bCoefficient;
        const double_t reciprocalKelvin = betaTerm + kReciprocal25C;
        return 1.0 / reciprocalKelvin - kCelsiusOffset;
    }
    const double_t lnOhms = std::log(ohmsValue);
    const double_t lnSquared = lnOhms * lnOhms;
    const double_t lnCubed = lnSquared * lnOhms;
    const double_t cubicTerm = cCoefficient * lnCubed;
    const double_t constantAndCubic = aCoefficient + cubicTerm;
    const double_t linearTerm = bCoefficient * lnOhms;
    const double_t reciprocalKelvin = constantAndCubic + linearTerm;
    return 1.0 / reciprocalKelvin - kCelsiusOffset;
}
