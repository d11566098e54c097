// Calibrations over the board-common protocol against the simulated board: the select and
// values bytes, the record state after each failure, and the PoE PSU calibration load.
#include "TovikAnalogueIo.h"
#include "TovikPoePsu.h"

#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using tovik_test::SimSystem;
using tovik_test::TraceRecord;

constexpr int kBus = 1;
constexpr uint16_t kAddress = 0x10;
// What an entry holds once its select has succeeded but its values could not be read: not set, and
// a span of 1 so that scaling changes nothing.
constexpr TovikAnlCalib_t kNeutral = {0, 0.0F, 1.0F};
// Differs in zero and span from every value the board or a failure can give here, so an entry that
// still equals it was never written.
constexpr TovikAnlCalib_t kSentinel = {1, 123.0F, 456.0F};
// Expected in entries 6 to 15 of the PSU record, which have no calibration. It differs from
// kNeutral only in the span, so the two must not be swapped.
constexpr TovikAnlCalib_t kZero = {0, 0.0F, 0.0F};

// Bit-exact comparison of one entry, so -0.0 and NaN payloads count too.
void expectCalibration(const TovikAnlCalib_t& expected, const TovikAnlCalib_t& actual)
{
    EXPECT_EQ(static_cast<uint_t>(expected.setFlg), static_cast<uint_t>(actual.setFlg));
    // A plain float comparison would accept 0.0 for -0.0 and reject a NaN against the very same
    // NaN.
    EXPECT_EQ(std::bit_cast<uint32_t>(expected.zero), std::bit_cast<uint32_t>(actual.zero))
        << "zero " << actual.zero;
    EXPECT_EQ(std::bit_cast<uint32_t>(expected.span), std::bit_cast<uint32_t>(actual.span))
        << "span " << actual.span;
}

// Asks the library for its default instead of repeating the numbers, so these tests check when a
// default is kept and not what it is.
TovikAnlCalib_t defaultOf(uint8_t number)
{
    TovikAnlCalib_t calibration = {};
    TovikPoePsuGetDefaultCalibration(number, &calibration);
    return calibration;
}

// Board values that differ from every default, so each entry shows where it came from.
TovikAnlCalib_t boardValueOf(uint8_t number)
{
    // Number 0 gives -1.5 and 0.25, number 5 gives -6.5 and 1.5. All are exact binary fractions of
    // few decimals, so they pass through decimal text without losing a bit.
    return {1, -1.5F - static_cast<float>(number), 0.25F * static_cast<float>(number + 1)};
}

// Each test gets a new fixture and so its own simulated board, with calibrations 0 to 5 marked as
// set. Tests may change or break the board without restoring it for the next one.
class CalibrationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sim_.useInProcess();
        // One bit for each number, 0 to 5, which is why boardValueOf expects a set flag of 1.
        sim_.set("calib_set_bits", "0x3f");
        for (uint8_t number = 0; number < 6; ++number)
        {
            const TovikAnlCalib_t value = boardValueOf(number);
            // std::to_string writes six decimals: number 1 becomes "-2.500000 0.500000".
            sim_.set("calib." + std::to_string(number),
                     std::to_string(value.zero) + " " + std::to_string(value.span));
        }
    }

    // Construction makes transfers of its own, so the trace is cleared last and the tests count
    // from zero.
    TovikPoePsuCtrl_t constructed()
    {
        TovikPoePsuCtrl_t ctrl = {};
        EXPECT_EQ(0, TovikPoePsuConstruct(&ctrl, kBus, kAddress));
        sim_.clearTrace();
        return ctrl;
    }

    // The n-th transfer from now (1 for the next) and every later one fail, as a board that
    // stops answering part-way through.
    void failFromTransfer(unsigned n)
    {
        // The failure point is compared with this running count. Without the reset, the transfers
        // of the construction would count too and n would not start from the next one.
        sim_.set("transfers", "0");
        sim_.set("fail_from", std::to_string(n));
    }

    SimSystem sim_;
};

TEST_F(CalibrationTest, SelectThenValuesWithTheDocumentedBytes)
{
    // Bits 0 and 5: number 5 is set and number 1 is not, although both get the same values below.
    sim_.set("calib_set_bits", "0x21");
    sim_.set("calib.5", "0xc2e10000 0x3ba3d70a"); // -112.5 and 0.005
    sim_.set("calib.1", "0xc2e10000 0x3ba3d70a");
    sim_.clearTrace();
    TovikAnlCalib_t calibration = kSentinel;
    ASSERT_EQ(0, TovikAnlIoGetCalibration(kBus, kAddress, 5, &calibration));
    expectCalibration({1, -112.5F, 0.005F}, calibration);

    const std::vector<TraceRecord> xfers = sim_.xfers();
    ASSERT_EQ(2U, xfers.size());
    EXPECT_EQ('W', xfers[0].dir);
    EXPECT_EQ(22, xfers[0].cmd);
    EXPECT_EQ("05", tovik_test::hex(xfers[0].data));
    EXPECT_EQ('R', xfers[1].dir);
    EXPECT_EQ(24, xfers[1].cmd);
    // Thirteen bytes: the echoed number 05, the set-bits word 0x21 with its low byte first, then
    // zero (00 00 e1 c2 for 0xc2e10000) and span (0a d7 a3 3b for 0x3ba3d70a).
    EXPECT_EQ("05 21 00 00 00 00 00 e1 c2 0a d7 a3 3b", tovik_test::hex(xfers[1].data));

    // The same set-bits word, read for number 1, says "not set".
    ASSERT_EQ(0, TovikAnlIoGetCalibration(kBus, kAddress, 1, &calibration));
    // The values are delivered even when the bit is clear. The entry still held a flag of 1 from
    // the first read, so the 0 must have been written.
    expectCalibration({0, -112.5F, 0.005F}, calibration);
}

TEST_F(CalibrationTest, ValuesAreTakenAsBitPatterns)
{
    sim_.set("calib.2", "0x80000000 0x7fc00123"); // -0.0 and a NaN with a payload
    TovikAnlCalib_t calibration = kSentinel;
    ASSERT_EQ(0, TovikAnlIoGetCalibration(kBus, kAddress, 2, &calibration));
    expectCalibration({1, std::bit_cast<float>(0x80000000U), std::bit_cast<float>(0x7fc00123U)},
                      calibration);
}

TEST_F(CalibrationTest, NumberAbove15IsRefusedWithoutTraffic)
{
    sim_.clearTrace();
    // 16 is the first number refused and 255 the largest the parameter can hold.
    for (uint8_t number : {16, 255})
    {
        TovikAnlCalib_t calibration = kSentinel;
        EXPECT_EQ(EINVAL, TovikAnlIoGetCalibration(kBus, kAddress, number, &calibration));
        // A refused number does not even make the entry neutral.
        expectCalibration(kSentinel, calibration);
    }
    EXPECT_TRUE(sim_.trace().empty());
    // The upper limit itself is accepted, although the fixture sets values for 0 to 5 only, so
    // just the result is checked.
    TovikAnlCalib_t calibration = kSentinel;
    EXPECT_EQ(0, TovikAnlIoGetCalibration(kBus, kAddress, 15, &calibration));
}

// The select decides what the caller finds: if it fails, the entry keeps its old content; if only
// the read after it fails, the entry is neutral.
TEST_F(CalibrationTest, FailuresLeaveTheEntryUntouchedOrNeutral)
{
    struct Case
    {
        const char* key;
        const char* fault;
        int_t result;
        TovikAnlCalib_t entry;
        // Counts the failing transfer too.
        size_t transfers;
    };
    // The full reply has 13 bytes, so 12 is one short. Number 4 is requested, so an echo of 3
    // belongs to another calibration and its values are refused.
    const Case cases[] = {
        {"fault.22", "errno:ETIMEDOUT", ETIMEDOUT, kSentinel, 1},
        {"fault.24", "errno:EREMOTEIO", EREMOTEIO, kNeutral, 2},
        {"fault.24", "short:12", EIO, kNeutral, 2},
        {"fault.24", "echo:3", EINVAL, kNeutral, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " " + c.fault);
        sim_.set(c.key, c.fault);
        sim_.clearTrace();
        TovikAnlCalib_t calibration = kSentinel;
        EXPECT_EQ(c.result, TovikAnlIoGetCalibration(kBus, kAddress, 4, &calibration));
        expectCalibration(c.entry, calibration);
        EXPECT_EQ(c.transfers, sim_.xfers().size());
        // A fault left in place would reach into the next case; one on command 22 would stop it
        // before its read.
        sim_.unset(c.key);
    }
    // Comes last, because nothing here puts the bus back. The open fails before the select, so the
    // entry keeps its content.
    sim_.removeBus(kBus);
    TovikAnlCalib_t calibration = kSentinel;
    EXPECT_EQ(ENOENT, TovikAnlIoGetCalibration(kBus, kAddress, 4, &calibration));
    expectCalibration(kSentinel, calibration);
}

TEST_F(CalibrationTest, PoePsuLoadsSixCalibrationsAndZeroesTheRest)
{
    TovikPoePsuCtrl_t ctrl = constructed();
    // With this fill, the zeros expected in entries 6 to 15 can only come from the load.
    std::memset(&ctrl.calibrations, 0x77, sizeof(ctrl.calibrations));
    ASSERT_EQ(0, TovikPoePsuGetCalibrations(&ctrl));
    for (uint8_t number = 0; number < 16; ++number)
    {
        SCOPED_TRACE(static_cast<int>(number));
        expectCalibration(number < 6 ? boardValueOf(number) : kZero,
                          ctrl.calibrations.calibration[number]);
    }
    // A complete load leaves this flag at 0, so success shows in the return code alone.
    EXPECT_EQ(0U, ctrl.calibrationsLoadedFlg);

    const std::vector<TraceRecord> xfers = sim_.xfers();
    // Six numbers with two transfers each, select before values.
    ASSERT_EQ(12U, xfers.size());
    for (size_t i = 0; i < xfers.size(); i += 2)
    {
        const uint8_t number = static_cast<uint8_t>(i / 2);
        EXPECT_EQ(22, xfers[i].cmd);
        EXPECT_EQ(std::vector<uint8_t>{number}, xfers[i].data);
        EXPECT_EQ(24, xfers[i + 1].cmd);
    }
}

TEST_F(CalibrationTest, PoePsuLoadStopsAtTheFirstFailure)
{
    // Transfer 2k+1 selects number k, transfer 2k+2 reads its values.
    for (uint8_t k = 0; k < 6; ++k)
    {
        for (bool selectFails : {true, false})
        {
            SCOPED_TRACE(std::string(selectFails ? "select" : "values") + " of " +
                         std::to_string(k));
            TovikPoePsuCtrl_t ctrl = constructed();
            // For number 2 the select is transfer 5 and the values are transfer 6.
            const unsigned failing = 2U * k + (selectFails ? 1U : 2U);
            failFromTransfer(failing);
            const int_t result = TovikPoePsuGetCalibrations(&ctrl);

            const std::vector<TraceRecord> xfers = sim_.xfers();
            ASSERT_EQ(failing, xfers.size()) << "nothing may follow the failing transfer";
            const TraceRecord& last = xfers.back();
            EXPECT_EQ(selectFails ? 22 : 24, last.cmd);
            // Otherwise the next check would also pass if both codes were 0 and nothing had
            // failed.
            ASSERT_NE(0, last.err);
            EXPECT_EQ(last.err, result);
            for (uint8_t number = 0; number < 16; ++number)
            {
                SCOPED_TRACE(static_cast<int>(number));
                // Numbers below k are already loaded, and those above it hold defaults, so the
                // defaults are written before the first transfer. Number k keeps its default if
                // its select fails and turns neutral if its values fail.
                TovikAnlCalib_t expected = kZero;
                if (number < k)
                    expected = boardValueOf(number);
                else if (number == k)
                    expected = selectFails ? defaultOf(number) : kNeutral;
                else if (number < 6)
                    expected = defaultOf(number);
                expectCalibration(expected, ctrl.calibrations.calibration[number]);
            }
            // The next round constructs a new record first, and that needs a board that answers.
            sim_.unset("fail_from");
        }
    }
}

TEST_F(CalibrationTest, PoePsuLoadStopsAtAWrongEcho)
{
    // 9 matches none of the numbers 0 to 5, so the very first read is refused. Construction does
    // not use command 24 and still succeeds.
    sim_.set("fault.24", "echo:9");
    TovikPoePsuCtrl_t ctrl = constructed();
    EXPECT_EQ(EINVAL, TovikPoePsuGetCalibrations(&ctrl));
    expectCalibration(kNeutral, ctrl.calibrations.calibration[0]);
    for (uint8_t number = 1; number < 6; ++number)
    {
        expectCalibration(defaultOf(number), ctrl.calibrations.calibration[number]);
    }
    // The select and the read of number 0; no other number is tried.
    EXPECT_EQ(2U, sim_.xfers().size());
}

TEST_F(CalibrationTest, PoePsuLoadRefusesAnUnusableRecord)
{
    TovikPoePsuCtrl_t ctrl = constructed();
    std::memset(&ctrl.calibrations, 0x77, sizeof(ctrl.calibrations));
    const TovikAnlCalibs_t before = ctrl.calibrations;
    ctrl.i2cAddress = 0;
    EXPECT_EQ(EIO, TovikPoePsuGetCalibrations(&ctrl));
    // Restored so that the next refusal can only come from the flag.
    ctrl.i2cAddress = kAddress;
    ctrl.constructedFlg = 0;
    EXPECT_EQ(EIO, TovikPoePsuGetCalibrations(&ctrl));
    EXPECT_EQ(EIO, TovikPoePsuGetCalibrations(nullptr));
    // The refusal comes before the defaults are written, so the earlier calibrations survive.
    EXPECT_EQ(0, std::memcmp(&before, &ctrl.calibrations, sizeof(before)));
    EXPECT_TRUE(sim_.trace().empty());
}

} // namespace
