// Analogue calibrations over the board-common protocol, and the linear conversion of counts.
#include "TovikAnalogueIo.h"

#include "TovikByteOrder.h"
#include "TovikBoardCommon.h"
#include "TovikI2c.h"

#include <bit>
#include <cerrno>
#include <limits>

namespace
{
constexpr uint_t kSelectLength = 1;
constexpr uint_t kEchoOffset = 0;
constexpr uint_t kSetBitsOffset = 1;
constexpr uint_t kZeroOffset = 5;
constexpr uint_t kSpanOffset = 9;

constexpr TovikAnlCalib_t kNeutralCalibration = {0, 0.0F, 1.0F};

} // namespace

int_t TovikAnlIoGetCalibration(uint_t i2cChannel, uint16_t i2cAddress, uint8_t calibNumber,
                               TovikAnlCalib_t* pCalibValue)
{
    if (calibNumber >= TOVIK_ANL_CALIBS_MAX || pCalibValue == nullptr)
    {
        return EINVAL;
    }
    // The channel type holds any uint_t; the open refuses a bus that does not exist.
    const auto channel = static_cast<TovikI2cChannel_t>(i2cChannel);
    uint8_t buffer[I2C_SMBUS_BLOCK_MAX] = {};
    buffer[0] = calibNumber;
    int_t result =
        TovikI2cWrite(channel, i2cAddress, TKBC_ACT_CONFIG_CALIB_NUMBER, buffer, kSelectLength, 0);
    if (result < 0)
    {
        return -result;
    }
    // From here a failure leaves the neutral calibration, never a half-read one.
    *pCalibValue = kNeutralCalibration;
    result = TovikI2cRead(channel, i2cAddress, TKBC_ACT_CONFIG_CALIB_VALUES, buffer,
                          TOVIK_ANL_CALIB_VALUES_LENGTH, 0);
    if (result < 0)
    {
        return -result;
    }
    if (buffer[kEchoOffset] != calibNumber)
    {
        return EINVAL;
    }
    pCalibValue->zero = std::bit_cast<float_t>(tovik_byte_order::getU32Le(&buffer[kZeroOffset]));
    pCalibValue->span = std::bit_cast<float_t>(tovik_byte_order::getU32Le(&buffer[kSpanOffset]));
    pCalibValue->setFlg = (tovik_byte_order::getU32Le(&buffer[kSetBitsOffset]) >> calibNumber) & 1U;
    return 0;
}

double_t TovikAnlIoRaw32ToEng(uint32_t rawValue, uint8_t signedFlg,
                              const TovikAnlCalib_t* pCalibValue)
{
    if (pCalibValue == nullptr)
    {
        return std::numeric_limits<double_t>::quiet_NaN();
    }
    const double_t count = (signedFlg == 1) ? static_cast<double_t>(static_cast<int32_t>(rawValue))
                                            : static_cast<double_t>(rawValue);
    const double_t zero = pCalibValue->zero;
    const double_t span = pCalibValue->span;
    // Offset first, then the span, as the board's calibrations are defined.
    const double_t offsetCount = zero + count;
    return span * offsetCount;
}
