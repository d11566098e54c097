// Option matching, the GPIO range check, and the number conversions of option values.
// "%d" and "%u" read like the C library's conversions, except that a number its type cannot
// hold is refused instead of wrapping silently (4294967297 is not 1); "%f" is the C library's.
#include "ApTovikPower.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

namespace
{
constexpr int_t SUPPORT_GPIO_MAX = 27;      // highest Raspberry Pi GPIO number
constexpr int_t SUPPORT_GPIO_MIN_POL = -27; // inverted polarity of the highest GPIO

// Sign and magnitude of a decimal integer, or false when the text has no digits at its start.
// The magnitude saturates past 2^32, which every caller refuses.
bool supportReadDecimal(const char_t* pText, bool* pNegative, uint64_t* pMagnitude)
{
    constexpr uint64_t saturated = uint64_t{1} << 33;
    if (pText == nullptr)
    {
        return false;
    }
    while (isspace(static_cast<unsigned char>(*pText)) != 0)
    {
        ++pText;
    }
    *pNegative = *pText == '-';
    if (*pText == '-' || *pText == '+')
    {
        ++pText;
    }
    if (isdigit(static_cast<unsigned char>(*pText)) == 0)
    {
        return false;
    }
    uint64_t magnitude = 0;
    for (; isdigit(static_cast<unsigned char>(*pText)) != 0; ++pText)
    {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*pText - '0');
        if (magnitude > saturated)
        {
            magnitude = saturated;
        }
    }
    *pMagnitude = magnitude;
    return true;
}
} // namespace

char_t* ApTmSupportMatchOption(const char_t* pString, char_t* pArg)
{
    if (pString == nullptr || pArg == nullptr)
    {
        return nullptr;
    }
    const size_t keyLength = strlen(pString);
    if (strncmp(pArg, pString, keyLength) != 0)
    {
        return nullptr;
    }
    char_t* pValue = pArg + keyLength;
    if (*pValue == '=')
    {
        ++pValue;
    }
    return pValue;
}

bool_t ApTmSupportValidateGpio(int_t gpio, bool_t polCheckFlg)
{
    const int_t lowest = polCheckFlg == 1 ? SUPPORT_GPIO_MIN_POL : 0;
    return (lowest <= gpio && gpio <= SUPPORT_GPIO_MAX) ? 1 : 0;
}

ApTmSupportConv_t ApTmSupportReadInt(const char_t* pText, int_t* pValue)
{
    bool negative = false;
    uint64_t magnitude = 0;
    if (!supportReadDecimal(pText, &negative, &magnitude))
    {
        return AP_TM_CONV_NO_NUMBER;
    }
    const int64_t value =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < std::numeric_limits<int_t>::min() || value > std::numeric_limits<int_t>::max())
    {
        return AP_TM_CONV_RANGE;
    }
    *pValue = static_cast<int_t>(value);
    return AP_TM_CONV_OK;
}

ApTmSupportConv_t ApTmSupportReadUint(const char_t* pText, uint_t* pValue)
{
    bool negative = false;
    uint64_t magnitude = 0;
    if (!supportReadDecimal(pText, &negative, &magnitude))
    {
        return AP_TM_CONV_NO_NUMBER;
    }
    if (magnitude > std::numeric_limits<uint_t>::max())
    {
        return AP_TM_CONV_RANGE;
    }
    // A minus sign wraps within 32 bits, as "%u" does: -1 is 4294967295.
    const uint_t value = static_cast<uint_t>(magnitude);
    *pValue = negative ? 0U - value : value;
    return AP_TM_CONV_OK;
}

ApTmSupportConv_t ApTmSupportReadFloat(const char_t* pText, float_t* pValue)
{
    if (pText == nullptr)
    {
        return AP_TM_CONV_NO_NUMBER;
    }
    // sscanf itself, not strtof: "%f" takes the longest text that could still begin a number
    // and fails when that text is not one, so "infi" and "0x" are refused where strtof would
    // read "inf" and "0". Overflow gives an infinity and underflow zero; both are values.
    float_t value = 0.0F;
    if (std::sscanf(pText, "%f", &value) != 1)
    {
        return AP_TM_CONV_NO_NUMBER;
    }
    *pValue = value;
    return AP_TM_CONV_OK;
}
