// The PoE PSU board: control record, one operation per board command, calibrations and
// engineering units. No operation keeps the bus open between calls.
#include "TovikPoePsu.h"

#include "TovikByteOrder.h"
#include "TovikBoardConfig.h"
#include "TovikConvert.h"
#include "TovikI2c.h"
#include "TovikI2cGuard.h"

#include <array>
#include <cerrno>

namespace
{
// Wire offsets of the readings block; the board temperature comes fourth on the wire although
// it is the last measurement.
constexpr uint_t kStatusOffset = 0;
// A two-byte counter, low byte first, filling bytes 9 and 10; the two counters after it take one
// byte each.
constexpr uint_t kPowerCyclesOffset = 9;
constexpr uint_t kPowerCyclesWdogOffset = 11;
constexpr uint_t kPowerCyclesOverTempOffset = 12;
// Indexed by measurement number, giving the offset of a two-byte value: the board temperature,
// last in the table, is read from bytes 7 and 8. The highest entry, 15, ends at byte 16, so
// unpacking needs a block of at least 17 bytes.
constexpr auto kRawReadingOffset = std::to_array<uint_t>({
    1,  // TK_POE_PSU_MEASURE_V1
    3,  // TK_POE_PSU_MEASURE_V2
    5,  // TK_POE_PSU_MEASURE_VP
    13, // TK_POE_PSU_MEASURE_5V
    15, // TK_POE_PSU_MEASURE_5I
    7,  // TK_POE_PSU_MEASURE_BRD_TEMP
});
static_assert(kRawReadingOffset.size() == TK_POE_PSU_MEASURE_MAX, "one offset per measurement");

// Payload sizes of the write commands. Each must equal the number of bytes its setter fills in,
// because exactly this many are sent from the 32-byte buffer.
constexpr uint_t kFanLength = 1;
constexpr uint_t kOnOffLength = 8;
constexpr uint_t kV2Length = 1;
constexpr uint_t kWatchdogLength = 2;
// Both bits share the one control byte of TovikPoePsuSetV2: the two flags together give 0x03,
// neither gives 0x00.
constexpr uint8_t kV2OnBit = 0x01;
constexpr uint8_t kV1GtV2OnBit = 0x02;

constexpr uint_t kCalibrationsUsed = TK_POE_PSU_MEASURE_MAX;
// The row number is the calibration number, so rows must stay in measurement order; the assertion
// below catches a missing row but not a swapped one.
constexpr auto kDefaultCalibration = std::to_array<TovikAnlCalib_t>({
    {0, 0.0F, 0.058F},        // TK_POE_PSU_MEASURE_V1
    {0, 0.0F, 0.058F},        // TK_POE_PSU_MEASURE_V2
    {0, 0.0F, 0.058F},        // TK_POE_PSU_MEASURE_VP
    {0, 0.0F, 0.0055627907F}, // TK_POE_PSU_MEASURE_5V
    {0, -112.5F, 0.005F},     // TK_POE_PSU_MEASURE_5I
    {0, 0.0F, 1.0F},          // TK_POE_PSU_MEASURE_BRD_TEMP, not used by the conversion
});
static_assert(kDefaultCalibration.size() == kCalibrationsUsed, "one default per calibration");

// The thermistor is the lower leg of a divider with 30 kohm to 3.3 V, read at 2 mV per count.
constexpr double_t kNtcVoltsPerCount = 0.002;
constexpr double_t kNtcSupplyVolts = 3.3;
constexpr double_t kNtcUpperOhms = 30000.0;
constexpr double_t kNtcOhmsAt25C = 10000.0;
constexpr double_t kNtcBeta = 3950.0;

enum tovikPoePsuDirection_t
{
    TK_POE_PSU_DIR_READ,
    TK_POE_PSU_DIR_WRITE
};

// The flag is set only after TovikPoePsuConstruct has recognised the board, so a record whose
// construction failed is refused here too.
bool tovikPoePsuUsable(const TovikPoePsuCtrl_t* pCtrl)
{
    return pCtrl != nullptr && pCtrl->constructedFlg == 1 && pCtrl->i2cAddress != 0;
}

// Open, exactly one transfer of `length` bytes, close. A read fills pBuffer; the caller unpacks
// it only on success, so a short reply stores nothing.
int_t tovikPoePsuTransfer(const TovikPoePsuCtrl_t* pCtrl, tovikPoePsuDirection_t direction,
                          uint8_t command, uint8_t* pBuffer, uint_t length)
{
    // The setters rely on this check and have none of their own; a null or unconstructed record
    // ends here with EIO before the bus is opened.
    if (!tovikPoePsuUsable(pCtrl))
    {
        return EIO;
    }
    TovikI2cScopedRecord i2c;
    // The final 0 selects seven-bit addressing.
    const int_t openResult = TovikI2cOpen(&i2c.ctrl, pCtrl->i2cChannel, pCtrl->i2cAddress, 0);
    if (openResult != 0)
    {
        return openResult;
    }
    const int_t count = (direction == TK_POE_PSU_DIR_READ)
                            ? TovikI2cReadReg(&i2c.ctrl, command, pBuffer, length)
                            : TovikI2cWriteReg(&i2c.ctrl, command, pBuffer, length);
    // The I2C layer returns negative errno values, while the functions of this board return
    // positive ones.
    if (count < 0)
    {
        return -count;
    }
    // Length must not exceed 32: the I2C layer clamps a longer one, so the counts would never
    // match and the result would be EIO even after a completed exchange.
    return (static_cast<uint_t>(count) == length) ? 0 : EIO;
}

// Values are put together byte by byte, so neither the odd offsets nor the processor's byte order
// matter. The engineering values are left alone; TovikPoePsuRawToEng fills those.
void tovikPoePsuUnpackReadings(const uint8_t* pBlock, TovikPoePsuReadings_t* pReadings)
{
    pReadings->supplyStatus = pBlock[kStatusOffset];
    pReadings->powerCycles = tovik_byte_order::getU16Le(&pBlock[kPowerCyclesOffset]);
    pReadings->powerCyclesWdog = pBlock[kPowerCyclesWdogOffset];
    pReadings->powerCyclesOverTemp = pBlock[kPowerCyclesOverTempOffset];
    for (uint_t measure = 0; measure < TK_POE_PSU_MEASURE_MAX; ++measure)
    {
        pReadings->rawReading[measure] =
            tovik_byte_order::getU16Le(&pBlock[kRawReadingOffset[measure]]);
    }
}

double_t tovikPoePsuNtcToEng(uint32_t rawValue)
{
    const double_t value =
        static_cast<double_t>(static_cast<int32_t>(rawValue)) * kNtcVoltsPerCount;
    // Thermistor voltage over divider current. At 0.825 V the upper resistor drops 2.475 V, the
    // current is 82.5 microamperes and the result is 10000 ohm, the 25 degree value. A raw 412 is
    // 0.824 V and about 9984 ohm, slightly warmer.
    const double_t resistance = value / ((kNtcSupplyVolts - value) / kNtcUpperOhms);
    return TovikConvertNtcOhmsToDegC(resistance, kNtcOhmsAt25C, 0.0, kNtcBeta, 0.0);
}
} // namespace

// Clears the record, then asks the board configuration what sits at this address. On failure the
// channel and address stay stored but the flag stays clear, so later operations return EIO.
int_t TovikPoePsuConstruct(TovikPoePsuCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    *pCtrl = {};
    pCtrl->i2cChannel = i2cChannel;
    pCtrl->i2cAddress = i2cAddress;
    TovikBcInfoSettings_t info = {};
    const int_t result = TovikBoardConfigGetInfo(i2cChannel, i2cAddress, &info);
    if (result != 0)
    {
        return result;
    }
    // Only the type bits are compared; whatever else boardType carries does not affect the match.
    if ((info.boardType & TKBC_TYP_MASK) != TKBC_TYP_POE_PSU)
    {
        return ENODEV;
    }
    // Set last, once the board has answered and its type fits, because the other operations take
    // this flag as proof of both.
    pCtrl->constructedFlg = 1;
    return 0;
}

int_t TovikPoePsuGetReadings(TovikPoePsuCtrl_t* pCtrl)
{
    if (!tovikPoePsuUsable(pCtrl))
    {
        return EIO;
    }
    // Cleared before the exchange so that a failed read leaves no old values that could pass for
    // new ones. This wipes the engineering values as well, so TovikPoePsuRawToEng has to follow
    // each successful read.
    pCtrl->readings = {};
    uint8_t block[I2C_SMBUS_BLOCK_MAX] = {};
    const int_t result = tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_READ, TKBC_ACT_POEPSU_READINGS,
                                             block, TOVIK_POE_PSU_READINGS_LENGTH);
    if (result == 0)
    {
        tovikPoePsuUnpackReadings(block, &pCtrl->readings);
    }
    return result;
}

// Stores either all six bytes or none. An unusable record gives EIO, a null output pointer EINVAL,
// and in both cases the board is not contacted.
int_t TovikPoePsuGetGpioPins(const TovikPoePsuCtrl_t* pCtrl, uint8_t* pV1Gpio,
                             uint8_t* pPwrOnOffGpio, uint8_t* pWdogGpio, uint8_t* pSigWdogGpio,
                             uint8_t* pCpuFanGpio, uint8_t* pPwrOffGpio)
{
    if (!tovikPoePsuUsable(pCtrl))
    {
        return EIO;
    }
    // The order here is the byte order of the record and must match the payload in
    // TovikPoePsuSetGpioPins, or a read followed by a write would move pins to other signals.
    const auto outputs =
        std::to_array({pV1Gpio, pPwrOnOffGpio, pWdogGpio, pSigWdogGpio, pCpuFanGpio, pPwrOffGpio});
    static_assert(std::tuple_size_v<decltype(outputs)> == TOVIK_POE_PSU_GPIO_LENGTH);
    for (const uint8_t* pOutput : outputs)
    {
        if (pOutput == nullptr)
        {
            return EINVAL;
        }
    }
    uint8_t block[I2C_SMBUS_BLOCK_MAX] = {};
    const int_t result = tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_READ, TKBC_ACT_POEPSU_GPIO,
                                             block, TOVIK_POE_PSU_GPIO_LENGTH);
    if (result == 0)
    {
        for (uint_t i = 0; i < TOVIK_POE_PSU_GPIO_LENGTH; ++i)
        {
            *outputs[i] = block[i];
        }
    }
    return result;
}

// Replaces the whole record, so a caller changing one pin must first fetch the others with
// TovikPoePsuGetGpioPins and pass them back. The values are sent as given, with no range check.
int_t TovikPoePsuSetGpioPins(const TovikPoePsuCtrl_t* pCtrl, uint8_t v1Gpio, uint8_t pwrOnOffGpio,
                             uint8_t wdogGpio, uint8_t sigWdogGpio, uint8_t cpuFanGpio,
                             uint8_t pwrOffGpio)
{
    uint8_t payload[I2C_SMBUS_BLOCK_MAX] = {v1Gpio,      pwrOnOffGpio, wdogGpio,
                                            sigWdogGpio, cpuFanGpio,   pwrOffGpio};
    return tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_WRITE, TKBC_ACT_POEPSU_GPIO, payload,
                               TOVIK_POE_PSU_GPIO_LENGTH);
}

// The byte goes out unchanged, unlike the flags of TovikPoePsuSetV2, which are reduced to single
// bits.
int_t TovikPoePsuSetFanState(const TovikPoePsuCtrl_t* pCtrl, uint8_t stateFlg)
{
    uint8_t payload[I2C_SMBUS_BLOCK_MAX] = {stateFlg};
    return tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_WRITE, TKBC_ACT_POEPSU_FAN_CTRL, payload,
                               kFanLength);
}

// Two 32-bit values, low byte first, with the on delay in front: 10 and 60 seconds are sent as 0A
// 00 00 00 3C 00 00 00.
int_t TovikPoePsuSetPowerOnOff(const TovikPoePsuCtrl_t* pCtrl, uint32_t onDelaySecs,
                               uint32_t offDelaySecs)
{
    uint8_t payload[I2C_SMBUS_BLOCK_MAX] = {};
    tovik_byte_order::putU32Le(&payload[0], onDelaySecs);
    tovik_byte_order::putU32Le(&payload[4], offDelaySecs);
    return tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_WRITE, TKBC_ACT_POEPSU_ON_OFF_PARAMS, payload,
                               kOnOffLength);
}

int_t TovikPoePsuSetV2(const TovikPoePsuCtrl_t* pCtrl, uint8_t v2OnFlg, uint8_t v1GtV2OnFlg)
{
    // Only exactly 1 counts as on, like every flag of this system.
    const uint8_t control = static_cast<uint8_t>((v2OnFlg == 1 ? kV2OnBit : 0U) |
                                                 (v1GtV2OnFlg == 1 ? kV1GtV2OnBit : 0U));
    uint8_t payload[I2C_SMBUS_BLOCK_MAX] = {control};
    return tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_WRITE, TKBC_ACT_POEPSU_V2_CTRL, payload,
                               kV2Length);
}

// Both values travel in one command, so neither can be changed alone; a caller has to supply the
// other one too.
int_t TovikPoePsuSetWatchdog(const TovikPoePsuCtrl_t* pCtrl, uint8_t time, uint8_t signalTime)
{
    uint8_t payload[I2C_SMBUS_BLOCK_MAX] = {time, signalTime};
    return tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_WRITE, TKBC_ACT_POEPSU_WATCHDOG, payload,
                               kWatchdogLength);
}

// The command code is the whole message. With length 0 the null buffer is accepted by the I2C
// layer, and the returned count of 0 matches the length and so means success.
int_t TovikPoePsuWatchdogReset(const TovikPoePsuCtrl_t* pCtrl)
{
    return tovikPoePsuTransfer(pCtrl, TK_POE_PSU_DIR_WRITE, TKBC_ACT_POEPSU_WATCHDOG_RESET, nullptr,
                               0);
}

// Uses the one-shot write instead of tovikPoePsuTransfer, so it needs its own check of the record.
// The device is still opened and closed within the call.
int_t TovikPoePsuSaveSettings(const TovikPoePsuCtrl_t* pCtrl)
{
    if (!tovikPoePsuUsable(pCtrl))
    {
        return EIO;
    }
    const int_t result = TovikI2cWrite(static_cast<TovikI2cChannel_t>(pCtrl->i2cChannel),
                                       pCtrl->i2cAddress, TKBC_ACT_POEPSU_SAVE, nullptr, 0, 0);
    // With no payload the write returns 0 or a negative errno value, which is made positive like
    // the other results here.
    return (result < 0) ? -result : 0;
}

// A number past the table or a null pointer leaves the output untouched and is not reported, so
// callers should pass a valid number or preset the entry.
void TovikPoePsuGetDefaultCalibration(uint8_t calibNumber, TovikAnlCalib_t* pCalibration)
{
    if (calibNumber < kCalibrationsUsed && pCalibration != nullptr)
    {
        *pCalibration = kDefaultCalibration[calibNumber];
    }
}

// Needed once after construction and before TovikPoePsuRawToEng, which takes its factors from this
// record. Every call reads the board again.
int_t TovikPoePsuGetCalibrations(TovikPoePsuCtrl_t* pCtrl)
{
    if (!tovikPoePsuUsable(pCtrl))
    {
        return EIO;
    }
    pCtrl->calibrations = {};
    TovikAnlCalib_t* pEntries = pCtrl->calibrations.calibration;
    // All defaults are in place before the first read that can fail. If reading stops at number 3,
    // entries 0 to 2 have been read from the board while 4 and 5 still hold defaults.
    for (uint8_t number = 0; number < kCalibrationsUsed; ++number)
    {
        TovikPoePsuGetDefaultCalibration(number, &pEntries[number]);
    }
    for (uint8_t number = 0; number < kCalibrationsUsed; ++number)
    {
        const int_t result = TovikAnlIoGetCalibration(pCtrl->i2cChannel, pCtrl->i2cAddress, number,
                                                      &pEntries[number]);
        if (result != 0)
        {
            return result;
        }
    }
    return 0;
}

// Works on the stored record alone, without bus traffic, so the readings and calibrations must
// have been fetched before. That is why it checks the flag but not the address.
int_t TovikPoePsuRawToEng(TovikPoePsuCtrl_t* pCtrl)
{
    if (pCtrl == nullptr || pCtrl->constructedFlg != 1)
    {
        return EIO;
    }
    TovikPoePsuReadings_t& readings = pCtrl->readings;
    // Stops short of the board temperature, which must therefore stay the last measurement; one
    // added after it would not be converted.
    for (uint_t measure = 0; measure < TK_POE_PSU_MEASURE_BRD_TEMP; ++measure)
    {
        readings.engReading[measure] =
            TovikAnlIoRaw32ToEng(static_cast<uint32_t>(readings.rawReading[measure]), 0,
                                 &pCtrl->calibrations.calibration[measure]);
    }
    // The thermistor is not linear, so it goes through the divider and beta formula, and its
    // calibration entry is ignored.
    readings.engReading[TK_POE_PSU_MEASURE_BRD_TEMP] = tovikPoePsuNtcToEng(
        static_cast<uint32_t>(readings.rawReading[TK_POE_PSU_MEASURE_BRD_TEMP]));
    return 0;
}
