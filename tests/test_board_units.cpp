// Engineering units: the linear calibration, the thermistor conversions and the PoE PSU
// defaults, compared to the bit where the values are known exactly.
#include "TovikAnalogueIo.h"
#include "TovikConvert.h"
#include "TovikPoePsu.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>

namespace
{

// Exact comparison that also tells -0.0 from 0.0 and prints all 17 digits on failure.
void expectSameDouble(double expected, double actual)
{
    // Comparing bit patterns means a NaN matches only a NaN with the same bits, so the tests that
    // expect NaN use std::isnan instead of this helper.
    EXPECT_EQ(std::bit_cast<uint64_t>(expected), std::bit_cast<uint64_t>(actual))
        << std::setprecision(17) << "expected " << expected << ", got " << actual;
}

TovikAnlCalib_t defaultCalibration(uint8_t number)
{
    // The fields start at values that no default has, a flag of 1 and 99.0 twice, so a field the
    // call fails to write shows up as a mismatch.
    TovikAnlCalib_t calibration = {1, 99.0F, 99.0F};
    TovikPoePsuGetDefaultCalibration(number, &calibration);
    return calibration;
}

// A record that passes the construction check without a board; the conversions never touch
// the bus, so none is needed.
TovikPoePsuCtrl_t convertibleRecord()
{
    // Value initialization zeroes the whole record, calibrations and readings included. The tests
    // below rely on this for the fields they don't set.
    TovikPoePsuCtrl_t ctrl = {};
    ctrl.constructedFlg = 1;
    return ctrl;
}

// Runs one count through the conversion of the whole record and returns the temperature. The other
// counts and the calibrations stay zero, so nothing but the given count can influence the result.
double boardTemperature(int32_t count)
{
    TovikPoePsuCtrl_t ctrl = convertibleRecord();
    ctrl.readings.rawReading[TK_POE_PSU_MEASURE_BRD_TEMP] = count;
    EXPECT_EQ(0, TovikPoePsuRawToEng(&ctrl));
    return ctrl.readings.engReading[TK_POE_PSU_MEASURE_BRD_TEMP];
}

TEST(BoardUnitsDefaults, TableIsTheBoardsDefaults)
{
    struct Row
    {
        float zero;
        float span;
    };
    // Rows are in measurement number order, the same numbers that index the readings. The fifth
    // row has an offset of -112.5, so its count crosses zero between 112 and 113. The last row is
    // the temperature's entry.
    constexpr Row kExpected[TK_POE_PSU_MEASURE_MAX] = {
        {0.0F, 0.058F},        {0.0F, 0.058F},    {0.0F, 0.058F},
        {0.0F, 0.0055627907F}, {-112.5F, 0.005F}, {0.0F, 1.0F},
    };
    for (uint8_t number = 0; number < TK_POE_PSU_MEASURE_MAX; ++number)
    {
        SCOPED_TRACE(static_cast<int>(number));
        const TovikAnlCalib_t calibration = defaultCalibration(number);
        // The helper set this flag to 1 beforehand, so zero here proves that the call cleared it.
        EXPECT_EQ(0U, static_cast<uint_t>(calibration.setFlg));
        EXPECT_EQ(std::bit_cast<uint32_t>(kExpected[number].zero),
                  std::bit_cast<uint32_t>(calibration.zero));
        EXPECT_EQ(std::bit_cast<uint32_t>(kExpected[number].span),
                  std::bit_cast<uint32_t>(calibration.span));
    }
    // The span is a float. Widened to double it is slightly below 0.058, and that difference
    // carries into each result computed from it.
    expectSameDouble(0.057999998331069946, defaultCalibration(TK_POE_PSU_MEASURE_V1).span);
}

TEST(BoardUnitsLinear, DocumentedValuesToTheBit)
{
    const TovikAnlCalib_t v1 = defaultCalibration(TK_POE_PSU_MEASURE_V1);
    const TovikAnlCalib_t current = defaultCalibration(TK_POE_PSU_MEASURE_5I);
    // 1000 counts with no offset give 1000 * 0.057999998331069946, hence a result just under 58.
    expectSameDouble(57.999998331069946, TovikAnlIoRaw32ToEng(1000, 0, &v1));
    // (112 - 112.5) * 0.005 is about -0.0025, and one count more gives the same size with a
    // positive sign. The digits come from the float span, which is just below 0.005.
    expectSameDouble(-0.0024999999441206455, TovikAnlIoRaw32ToEng(112, 0, &current));
    expectSameDouble(0.0024999999441206455, TovikAnlIoRaw32ToEng(113, 0, &current));
    expectSameDouble(0.0, TovikAnlIoRaw32ToEng(0, 0, &v1));
}

TEST(BoardUnitsLinear, SignedOnlyWhenFlagIsExactlyOne)
{
    // A zero offset and a span of one make the result equal to the count itself, so the outcome
    // shows how its 32 bits were read.
    const TovikAnlCalib_t unity = {0, 0.0F, 1.0F};
    struct Case
    {
        uint8_t signedFlg;
        double expected;
    };
    // The same bits read as unsigned give 4294967295 and as signed give -1. Flags 2 and 255 must
    // behave like 0, so a plain non-zero test would fail here.
    for (const Case& c :
         {Case{0, 4294967295.0}, Case{2, 4294967295.0}, Case{255, 4294967295.0}, Case{1, -1.0}})
    {
        SCOPED_TRACE(static_cast<int>(c.signedFlg));
        expectSameDouble(c.expected, TovikAnlIoRaw32ToEng(0xFFFFFFFFU, c.signedFlg, &unity));
    }
    expectSameDouble(-2147483648.0, TovikAnlIoRaw32ToEng(0x80000000U, 1, &unity));
}

TEST(BoardUnitsLinear, OffsetIsAddedBeforeTheSpanAndSetFlagIsIgnored)
{
    // With a 32-bit count the sum rounds; multiplying out first ends in ...8859 instead.
    const float zero = std::bit_cast<float>(0x3db4f2feU); // 0.08835409581661224
    const float span = std::bit_cast<float>(0x3a039d2aU); // 0.0005020672688260674
    // Both flag values expect the same result, so the flag doesn't switch the calibration on or
    // off.
    for (uint_t setFlg : {0U, 1U})
    {
        const TovikAnlCalib_t calibration = {setFlg, zero, span};
        // The count has its top bit set and is read as unsigned, 2265358405. Times a span of about
        // 0.000502 this gives roughly 1137362.
        expectSameDouble(1137362.307354886, TovikAnlIoRaw32ToEng(0x8706a045U, 0, &calibration));
    }
}

TEST(BoardUnitsNtc, BoardTemperatureCounts)
{
    expectSameDouble(25.036390324342165, boardTemperature(412));
    // Higher counts mean colder, yet a count of zero gives exactly 0 kelvin, not a very hot
    // reading.
    expectSameDouble(-273.15, boardTemperature(0));
    // One count is a step of about 0.08 degrees at this point. The expected values here have two
    // decimals, so the tolerance is half of the last digit.
    EXPECT_NEAR(24.96, boardTemperature(413), 0.005);
    EXPECT_NEAR(-91.58, boardTemperature(1649), 0.005);
    // 1650 counts put the divider at or above the supply: negative resistance.
    EXPECT_TRUE(std::isnan(boardTemperature(1650)));
    // NaN appears in the reading only; the helper still expects the conversion to return 0.
    EXPECT_TRUE(std::isnan(boardTemperature(0xFFFF)));
}

TEST(BoardUnitsNtc, BetaForm)
{
    // With the first and third coefficients zero, the second acts as beta: 1/T = 1/298.15 +
    // ln(R/R0)/beta. At R = R0 the logarithm vanishes and 25 comes out exactly. Half the reference
    // resistance gives about 314.61 K, or 41.46 degrees.
    expectSameDouble(25.0, TovikConvertNtcOhmsToDegC(10000.0, 10000.0, 0.0, 3950.0, 0.0));
    expectSameDouble(41.4602347981853,
                     TovikConvertNtcOhmsToDegC(5000.0, 10000.0, 0.0, 3950.0, 0.0));
    expectSameDouble(7.820731904955153,
                     TovikConvertNtcOhmsToDegC(20000.0, 10000.0, 0.0, 3380.0, 0.0));
}

TEST(BoardUnitsNtc, SteinhartHartForm)
{
    constexpr double a = 1.009249522e-03;
    constexpr double b = 2.378405444e-04;
    constexpr double c = 2.019202697e-07;
    // (a + c L^3) + b L; summing a + b L + c L^3 instead ends in ...072.
    expectSameDouble(87.19319526665066, TovikConvertNtcOhmsToDegC(1234.5, 10000.0, a, b, c));
    // L is the logarithm of the plain resistance, so the reference of 1.0 doesn't change the value
    // here.
    expectSameDouble(55.415586859263954, TovikConvertNtcOhmsToDegC(3300.0, 1.0, a, b, c));
    // A constant term alone is still Steinhart-Hart: 1/1 K whatever the resistance.
    for (double ohms : {1.0, 10000.0, 1e9})
    {
        expectSameDouble(-272.15, TovikConvertNtcOhmsToDegC(ohms, 10000.0, 1.0, 0.0, 0.0));
    }
}

TEST(BoardUnitsNtc, NoCoefficientsOrNoReferenceIsNan)
{
    EXPECT_TRUE(std::isnan(TovikConvertNtcOhmsToDegC(10000.0, 10000.0, 0.0, 0.0, 0.0)));
    EXPECT_TRUE(std::isnan(TovikConvertNtcOhmsToDegC(10000.0, 0.0, 0.0, 3950.0, 0.0)));
    // A zero reference gives NaN in this form too, although its value plays no part in the
    // formula.
    EXPECT_TRUE(std::isnan(
        TovikConvertNtcOhmsToDegC(10000.0, 0.0, 1.009249522e-03, 2.378405444e-04, 2.0e-07)));
}

TEST(BoardUnitsRawToEng, ConvertsEveryMeasurementWithItsOwnCalibration)
{
    TovikPoePsuCtrl_t ctrl = convertibleRecord();
    TovikAnlCalib_t* pEntries = ctrl.calibrations.calibration;
    for (uint8_t number = 0; number < TK_POE_PSU_MEASURE_MAX; ++number)
    {
        // Distinct spans show which entry converted which count.
        pEntries[number] = {0, static_cast<float>(number), static_cast<float>(number + 1)};
    }
    // Each result is (count + number) * (number + 1), for example (20 + 1) * 2 = 42 for the
    // second. The count 0xFFFF must stay 65535; read as a signed 16-bit value it would be -1.
    const int32_t counts[TK_POE_PSU_MEASURE_MAX] = {10, 20, 30, 40, 0xFFFF, 412};
    // The copy fills the raw readings in one go, which relies on their having the same element
    // type and at least as many entries as the local array.
    std::memcpy(ctrl.readings.rawReading, counts, sizeof(counts));
    ASSERT_EQ(0, TovikPoePsuRawToEng(&ctrl));
    const double* eng = ctrl.readings.engReading;
    expectSameDouble(10.0, eng[TK_POE_PSU_MEASURE_V1]);
    expectSameDouble(2.0 * 21.0, eng[TK_POE_PSU_MEASURE_V2]);
    expectSameDouble(3.0 * 32.0, eng[TK_POE_PSU_MEASURE_VP]);
    expectSameDouble(4.0 * 43.0, eng[TK_POE_PSU_MEASURE_5V]);
    expectSameDouble(5.0 * (4.0 + 65535.0), eng[TK_POE_PSU_MEASURE_5I]);
    // Calibration 5 plays no part in the temperature.
    expectSameDouble(25.036390324342165, eng[TK_POE_PSU_MEASURE_BRD_TEMP]);
}

TEST(BoardUnitsRawToEng, ZeroFilledCalibrationsGiveZeroButTemperature)
{
    TovikPoePsuCtrl_t ctrl = convertibleRecord();
    for (int32_t& count : ctrl.readings.rawReading)
    {
        count = 0xFFFF;
    }
    ctrl.readings.rawReading[TK_POE_PSU_MEASURE_BRD_TEMP] = 412;
    ASSERT_EQ(0, TovikPoePsuRawToEng(&ctrl));
    // The loop relies on the temperature being the last measurement. Each result before it is
    // (65535 + 0) * 0, which is positive zero to the bit.
    for (uint_t measure = 0; measure < TK_POE_PSU_MEASURE_BRD_TEMP; ++measure)
    {
        expectSameDouble(0.0, ctrl.readings.engReading[measure]);
    }
    expectSameDouble(25.036390324342165, ctrl.readings.engReading[TK_POE_PSU_MEASURE_BRD_TEMP]);
}

TEST(BoardUnitsRawToEng, RefusesUnconstructedRecordAndLeavesReadings)
{
    EXPECT_EQ(EIO, TovikPoePsuRawToEng(nullptr));
    // The value 2 shows that the construction flag must be exactly 1, not merely non-zero.
    for (bool_t flag : {0U, 2U})
    {
        TovikPoePsuCtrl_t ctrl = convertibleRecord();
        ctrl.constructedFlg = flag;
        ctrl.readings.rawReading[TK_POE_PSU_MEASURE_BRD_TEMP] = 412;
        ctrl.readings.engReading[TK_POE_PSU_MEASURE_V1] = 7.5;
        EXPECT_EQ(EIO, TovikPoePsuRawToEng(&ctrl));
        // The marker 7.5 must survive, and the temperature must stay 0.0 although its count of 412
        // would convert to about 25.04. A refusal therefore happens before the first reading is
        // written.
        expectSameDouble(7.5, ctrl.readings.engReading[TK_POE_PSU_MEASURE_V1]);
        expectSameDouble(0.0, ctrl.readings.engReading[TK_POE_PSU_MEASURE_BRD_TEMP]);
    }
    // The address is the bus's concern; a conversion does not look at it.
    TovikPoePsuCtrl_t ctrl = convertibleRecord();
    ctrl.i2cAddress = 0;
    EXPECT_EQ(0, TovikPoePsuRawToEng(&ctrl));
}

} // namespace
