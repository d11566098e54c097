// The PoE PSU board protocol against the simulated board: construction and its type check,
// the exact bytes of every command, and the failure of each step.
#include "TovikPoePsu.h"

#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using tovik_test::SimSystem;
using tovik_test::TraceRecord;
using Bytes = std::vector<uint8_t>;

constexpr int kBus = 1;
constexpr uint16_t kAddress = 0x10;

// One row of the list below, which lets the failure tests run the same checks over every bus
// operation.
struct Operation
{
    const char* name;
    // Also used to build the fault key that makes exactly this operation fail.
    int cmd; // the command the operation puts on the bus
    // Not const, because the readings and the calibrations are stored in the record.
    int_t (*run)(TovikPoePsuCtrl_t* pCtrl);
};

// Fits the six outputs into the common signature. The pins are dropped, since the tests that use
// it look only at the result and the traffic.
int_t readGpio(TovikPoePsuCtrl_t* pCtrl)
{
    uint8_t pins[6] = {};
    return TovikPoePsuGetGpioPins(pCtrl, &pins[0], &pins[1], &pins[2], &pins[3], &pins[4],
                                  &pins[5]);
}

// Every operation that talks to the board, with the command it sends first.
const Operation kBusOperations[] = {
    {"readings", 32, [](TovikPoePsuCtrl_t* p) { return TovikPoePsuGetReadings(p); }},
    {"gpio read", 38, readGpio},
    {"gpio write", 38,
     [](TovikPoePsuCtrl_t* p) { return TovikPoePsuSetGpioPins(p, 1, 2, 3, 4, 5, 6); }},
    {"fan", 33, [](TovikPoePsuCtrl_t* p) { return TovikPoePsuSetFanState(p, 1); }},
    {"on/off delays", 34,
     [](TovikPoePsuCtrl_t* p) { return TovikPoePsuSetPowerOnOff(p, 10, 300); }},
    {"v2", 35, [](TovikPoePsuCtrl_t* p) { return TovikPoePsuSetV2(p, 1, 1); }},
    {"watchdog", 36, [](TovikPoePsuCtrl_t* p) { return TovikPoePsuSetWatchdog(p, 60, 5); }},
    {"watchdog reset", 37, [](TovikPoePsuCtrl_t* p) { return TovikPoePsuWatchdogReset(p); }},
    {"save", 39, [](TovikPoePsuCtrl_t* p) { return TovikPoePsuSaveSettings(p); }},
    {"calibrations", 22, [](TovikPoePsuCtrl_t* p) { return TovikPoePsuGetCalibrations(p); }},
};

// The simulated board starts with its default settings, which construction accepts as a PoE PSU;
// tests change single settings from there.
class PoePsuTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sim_.useInProcess();
    }

    // A record constructed on the default board, with the construction's traffic cleared.
    TovikPoePsuCtrl_t constructed()
    {
        TovikPoePsuCtrl_t ctrl = {};
        EXPECT_EQ(0, TovikPoePsuConstruct(&ctrl, kBus, kAddress));
        EXPECT_EQ(1U, ctrl.constructedFlg);
        // Must stay last: expectSingleTransfer counts every transfer and open since the latest
        // clear.
        sim_.clearTrace();
        return ctrl;
    }

    // Counts since the last clearTrace, so the caller decides where an operation begins.
    size_t countEvents(const std::string& event) const
    {
        size_t n = 0;
        for (const TraceRecord& r : sim_.trace())
        {
            n += (r.event == event) ? 1 : 0;
        }
        return n;
    }

    // The operation opened the bus once, made exactly this one transfer and closed again.
    void expectSingleTransfer(char dir, int cmd, const Bytes& bytes) const
    {
        const std::vector<TraceRecord> xfers = sim_.xfers();
        // Ends only this helper on a mismatch, which also keeps the access to the first element
        // valid.
        ASSERT_EQ(1U, xfers.size());
        const TraceRecord& x = xfers[0];
        EXPECT_EQ(kBus, x.bus);
        EXPECT_EQ(kAddress, x.addr);
        EXPECT_EQ(dir, x.dir);
        // Even the one-byte and the empty payloads go out as block transfers.
        EXPECT_EQ("i2c_block", x.size);
        EXPECT_EQ(cmd, x.cmd);
        EXPECT_EQ(0, x.err);
        // Compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(tovik_test::hex(bytes), tovik_test::hex(x.data));
        EXPECT_EQ(1U, countEvents("open"));
        EXPECT_EQ(1U, countEvents("close"));
    }

    SimSystem sim_;
};

TEST_F(PoePsuTest, ConstructionAcceptsOnlyPoePsuTypes)
{
    // 0x86 is 0x06 with bit 7 set and is accepted. 0x16 would pass a mask of 0x0F and 0x46 a mask
    // of 0x3F, so these two prove that all seven bits are compared.
    struct Case
    {
        const char* type;
        int_t result;
    };
    // Only the low seven bits name the type: neither bit 7 nor a narrower mask may decide.
    for (const Case& c :
         {Case{"0x06", 0}, Case{"0x86", 0}, Case{"0x07", ENODEV}, Case{"0x87", ENODEV},
          Case{"0x16", ENODEV}, Case{"0x46", ENODEV}, Case{"0x00", ENODEV}})
    {
        SCOPED_TRACE(c.type);
        sim_.set("type", c.type);
        TovikPoePsuCtrl_t ctrl = {};
        EXPECT_EQ(c.result, TovikPoePsuConstruct(&ctrl, kBus, kAddress));
        EXPECT_EQ(c.result == 0 ? 1U : 0U, ctrl.constructedFlg);
        // Bus and address are stored even for a refused type, so a refused record is told apart by
        // its flag alone.
        EXPECT_EQ(static_cast<uint_t>(kBus), ctrl.i2cChannel);
        EXPECT_EQ(kAddress, ctrl.i2cAddress);
    }
}

TEST_F(PoePsuTest, ConstructionReadsTheInformationAndClearsTheRecord)
{
    TovikPoePsuCtrl_t ctrl;
    // Stands for an uninitialised record: construction may not rely on any earlier content.
    std::memset(&ctrl, 0xA5, sizeof(ctrl));
    sim_.clearTrace();
    ASSERT_EQ(0, TovikPoePsuConstruct(&ctrl, kBus, kAddress));

    const std::vector<TraceRecord> xfers = sim_.xfers();
    // The information block and the base address, read under a single open.
    ASSERT_EQ(2U, xfers.size());
    EXPECT_EQ(16, xfers[0].cmd);
    EXPECT_EQ(7, xfers[1].cmd);
    EXPECT_EQ(1U, countEvents("open"));
    EXPECT_EQ(1U, countEvents("close"));

    EXPECT_EQ(0U, ctrl.calibrationsLoadedFlg);
    const TovikAnlCalibs_t zeroCalibrations = {};
    EXPECT_EQ(0, std::memcmp(&zeroCalibrations, &ctrl.calibrations, sizeof(zeroCalibrations)));
    const TovikPoePsuReadings_t zeroReadings = {};
    EXPECT_EQ(0, std::memcmp(&zeroReadings, &ctrl.readings, sizeof(zeroReadings)));
}

TEST_F(PoePsuTest, ConstructionFailuresLeaveTheRecordUnconstructed)
{
    // No record to fill gives EIO, the same code the operations return for a null record.
    EXPECT_EQ(EIO, TovikPoePsuConstruct(nullptr, kBus, kAddress));

    TovikPoePsuCtrl_t ctrl = {};
    // One byte less than the 32-byte information block.
    sim_.set("fault.16", "short:31");
    EXPECT_EQ(EIO, TovikPoePsuConstruct(&ctrl, kBus, kAddress));
    EXPECT_EQ(0U, ctrl.constructedFlg);

    // A record constructed once loses that on a failed second construction.
    sim_.unset("fault.16");
    ASSERT_EQ(0, TovikPoePsuConstruct(&ctrl, kBus, kAddress));
    // The open now fails before anything is read, so the flag has to be cleared at the start and
    // not only after a bad reply.
    sim_.removeBus(kBus);
    EXPECT_EQ(ENOENT, TovikPoePsuConstruct(&ctrl, kBus, kAddress));
    EXPECT_EQ(0U, ctrl.constructedFlg);
}

TEST_F(PoePsuTest, ReadingsUnpackWithTemperatureFourthOnTheWire)
{
    // The bytes of each word differ where it matters, so a swapped byte order or two exchanged
    // fields would show.
    sim_.set("status", "0x11");
    sim_.set("v1", "0x1234");
    sim_.set("v2", "0x5678");
    sim_.set("vp", "0x9abc");
    sim_.set("temp", "0x0320");
    sim_.set("power_cycles", "5");
    sim_.set("power_cycles_wdog", "7");
    sim_.set("power_cycles_overtemp", "8");
    sim_.set("v5", "0x1001");
    sim_.set("i5", "0xffff");
    TovikPoePsuCtrl_t ctrl = constructed();
    // A leftover converted value, so that the zeros checked at the end must come from this read.
    ctrl.readings.engReading[TK_POE_PSU_MEASURE_V1] = 1.5;

    ASSERT_EQ(0, TovikPoePsuGetReadings(&ctrl));
    // Seventeen bytes, low byte first: status 11, then V1, V2, VP and temperature as words, the
    // power cycles as a word (05 00), the watchdog and overtemperature counts as single bytes (07,
    // 08), then 5V and 5I as words.
    expectSingleTransfer('R', 32,
                         {0x11, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0x20, 0x03, 0x05, 0x00, 0x07,
                          0x08, 0x01, 0x10, 0xFF, 0xFF});
    const TovikPoePsuReadings_t& r = ctrl.readings;
    EXPECT_EQ(0x11, r.supplyStatus);
    EXPECT_EQ(0x1234, r.rawReading[TK_POE_PSU_MEASURE_V1]);
    EXPECT_EQ(0x5678, r.rawReading[TK_POE_PSU_MEASURE_V2]);
    EXPECT_EQ(0x9ABC, r.rawReading[TK_POE_PSU_MEASURE_VP]);
    // Fourth on the wire, but stored under its own index, so wire position and array index cannot
    // be assumed equal.
    EXPECT_EQ(0x0320, r.rawReading[TK_POE_PSU_MEASURE_BRD_TEMP]);
    EXPECT_EQ(0x1001, r.rawReading[TK_POE_PSU_MEASURE_5V]);
    EXPECT_EQ(0xFFFF, r.rawReading[TK_POE_PSU_MEASURE_5I]); // zero-extended, not -1
    EXPECT_EQ(5, r.powerCycles);
    EXPECT_EQ(7, r.powerCyclesWdog);
    EXPECT_EQ(8, r.powerCyclesOverTemp);
    for (double eng : r.engReading)
    {
        EXPECT_EQ(0.0, eng); // conversion is a step of its own
    }
}

TEST_F(PoePsuTest, FailedReadingsLeaveAllZero)
{
    struct Case
    {
        const char* fault;
        int_t result;
    };
    for (const Case& c :
         {Case{"short:16", EIO}, Case{"short:0", EIO}, Case{"errno:ETIMEDOUT", ETIMEDOUT}})
    {
        SCOPED_TRACE(c.fault);
        TovikPoePsuCtrl_t ctrl = constructed();
        // Old readings must not survive a failed read, or a caller could take them for current
        // ones.
        std::memset(&ctrl.readings, 0x5A, sizeof(ctrl.readings));
        // The full reply has 17 bytes, so 16 is the closest short one.
        sim_.set("fault.32", c.fault);
        EXPECT_EQ(c.result, TovikPoePsuGetReadings(&ctrl));
        // The whole structure is compared, so the status and the counters have to be cleared as
        // well.
        const TovikPoePsuReadings_t zeroReadings = {};
        EXPECT_EQ(0, std::memcmp(&zeroReadings, &ctrl.readings, sizeof(zeroReadings)));
        sim_.unset("fault.32");
    }
}

TEST_F(PoePsuTest, GpioAssignmentsKeepTheirOrderBothWays)
{
    // Six different values, some with bit 7 set, so a lost top bit shows as well as a wrong order.
    sim_.set("gpio", "0x81 0x02 0x93 0x04 0x15 0x86");
    const TovikPoePsuCtrl_t ctrl = constructed();
    uint8_t v1 = 0, pwrOnOff = 0, wdog = 0, sigWdog = 0, cpuFan = 0, pwrOff = 0;
    ASSERT_EQ(0, TovikPoePsuGetGpioPins(&ctrl, &v1, &pwrOnOff, &wdog, &sigWdog, &cpuFan, &pwrOff));
    expectSingleTransfer('R', 38, {0x81, 0x02, 0x93, 0x04, 0x15, 0x86});
    EXPECT_EQ(0x81, v1);
    EXPECT_EQ(0x02, pwrOnOff);
    EXPECT_EQ(0x93, wdog);
    EXPECT_EQ(0x04, sigWdog);
    EXPECT_EQ(0x15, cpuFan);
    EXPECT_EQ(0x86, pwrOff);

    sim_.clearTrace();
    // Writing back what was read must give the same six bytes, so a caller can change one pin and
    // return the others as they were.
    ASSERT_EQ(0, TovikPoePsuSetGpioPins(&ctrl, v1, pwrOnOff, wdog, sigWdog, cpuFan, pwrOff));
    expectSingleTransfer('W', 38, {0x81, 0x02, 0x93, 0x04, 0x15, 0x86});
}

TEST_F(PoePsuTest, GpioReplyOfWrongLengthStoresNothing)
{
    for (const char* fault : {"short:5", "short:0"})
    {
        SCOPED_TRACE(fault);
        const TovikPoePsuCtrl_t ctrl = constructed();
        // Limits the fault to reads, since the write uses the same command number.
        sim_.set("fault.38.read", fault);
        // A marker that the board never sends here. With a reply of five bytes, the five that did
        // arrive may not be stored either.
        uint8_t pins[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(EIO, TovikPoePsuGetGpioPins(&ctrl, &pins[0], &pins[1], &pins[2], &pins[3],
                                              &pins[4], &pins[5]));
        EXPECT_EQ(Bytes(6, 0xEE), Bytes(std::begin(pins), std::end(pins)));
        // The next round constructs its record and sets its own fault from a board without one.
        sim_.unset("fault.38.read");
    }
}

TEST_F(PoePsuTest, WritePayloadsAreExact)
{
    struct Case
    {
        const char* name;
        // These operations take a const record, so one constructed record serves all cases and
        // none can disturb the next.
        int_t (*run)(const TovikPoePsuCtrl_t* pCtrl);
        int cmd;
        Bytes bytes;
    };
    // The delays are two 32-bit words, low byte first: 300 is 0x012C and goes out as 2C 01 00 00.
    // For V2, an argument of exactly 1 sets its bit, bit 0 for the first and bit 1 for the second,
    // so (2,0) and (255,3) both give 00. The fan byte is passed on unchanged.
    const Case cases[] = {
        {"fan on",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetFanState(p, 1); },
         33,
         {0x01}},
        {"fan off",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetFanState(p, 0); },
         33,
         {0x00}},
        {"fan passes its byte",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetFanState(p, 0x7F); },
         33,
         {0x7F}},
        {"delays 10 and 300",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetPowerOnOff(p, 10, 300); },
         34,
         {0x0A, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00}},
        {"delays use all four bytes",
         [](const TovikPoePsuCtrl_t* p)
         { return TovikPoePsuSetPowerOnOff(p, 0x01020304U, 0xA0B0C0D0U); },
         34,
         {0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}},
        {"v2 (1,1)",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetV2(p, 1, 1); },
         35,
         {0x03}},
        {"v2 (0,1)",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetV2(p, 0, 1); },
         35,
         {0x02}},
        {"v2 (1,0)",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetV2(p, 1, 0); },
         35,
         {0x01}},
        {"v2 (2,0)",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetV2(p, 2, 0); },
         35,
         {0x00}},
        {"v2 (255,3)",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetV2(p, 255, 3); },
         35,
         {0x00}},
        {"watchdog 60 5",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetWatchdog(p, 60, 5); },
         36,
         {0x3C, 0x05}},
        {"watchdog reset",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuWatchdogReset(p); },
         37,
         {}},
        {"save", [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSaveSettings(p); }, 39, {}},
        {"gpio",
         [](const TovikPoePsuCtrl_t* p) { return TovikPoePsuSetGpioPins(p, 1, 2, 3, 4, 5, 6); },
         38,
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    };
    const TovikPoePsuCtrl_t ctrl = constructed();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim_.clearTrace();
        // Taken before each operation, so a descriptor left open is blamed on the case that leaked
        // it.
        const int fdsBefore = tovik_test::openFdCount();
        EXPECT_EQ(0, c.run(&ctrl));
        expectSingleTransfer('W', c.cmd, c.bytes);
        EXPECT_EQ(fdsBefore, tovik_test::openFdCount());
    }
    // The board itself acted exactly once on each of the two commands without data, and no other
    // case triggered them.
    EXPECT_EQ("1", sim_.get("saves"));
    EXPECT_EQ("1", sim_.get("wdog_resets"));
}

TEST_F(PoePsuTest, UnusableRecordGivesEioWithoutBusTraffic)
{
    TovikPoePsuCtrl_t wrongType = {};
    sim_.set("type", "0x07");
    // Leaves a record with a valid bus and address but no constructed flag.
    ASSERT_EQ(ENODEV, TovikPoePsuConstruct(&wrongType, kBus, kAddress));
    // Back to the accepted type, as the next two records must construct successfully.
    sim_.set("type", "0x06");
    TovikPoePsuCtrl_t notExactlyOne = constructed();
    // The flag has to equal 1; any other nonzero value counts as not constructed.
    notExactlyOne.constructedFlg = 2;
    TovikPoePsuCtrl_t noAddress = constructed();
    // The flag stays 1 here, so only the address can cause the refusal.
    noAddress.i2cAddress = 0;
    TovikPoePsuCtrl_t zeroFilled = {};

    struct Record
    {
        const char* name;
        TovikPoePsuCtrl_t* pCtrl;
    };
    for (const Record& record : {Record{"null", nullptr}, Record{"zero-filled", &zeroFilled},
                                 Record{"wrong type", &wrongType}, Record{"flag 2", &notExactlyOne},
                                 Record{"address 0", &noAddress}})
    {
        // Every record meets every operation, 50 pairs, because each operation has to check the
        // record for itself.
        for (const Operation& op : kBusOperations)
        {
            SCOPED_TRACE(std::string(record.name) + ": " + op.name);
            sim_.clearTrace();
            EXPECT_EQ(EIO, op.run(record.pCtrl));
            // The whole trace is empty, so the bus was not even opened.
            EXPECT_TRUE(sim_.trace().empty());
        }
    }
}

TEST_F(PoePsuTest, MissingBusGivesTheOpenCode)
{
    TovikPoePsuCtrl_t ctrl = constructed();
    // Removed only after construction, which needs the bus itself.
    sim_.removeBus(kBus);
    for (const Operation& op : kBusOperations)
    {
        SCOPED_TRACE(op.name);
        sim_.clearTrace();
        EXPECT_EQ(ENOENT, op.run(&ctrl));
        // Only transfers are ruled out; the attempt to open is part of what is tested.
        EXPECT_TRUE(sim_.xfers().empty());
    }
}

TEST_F(PoePsuTest, RefusedTransferGivesTheSystemCode)
{
    TovikPoePsuCtrl_t ctrl = constructed();
    for (const Operation& op : kBusOperations)
    {
        SCOPED_TRACE(op.name);
        // Without a direction suffix the fault covers reads and writes, so the key for command 38
        // serves both GPIO operations.
        const std::string fault = "fault." + std::to_string(op.cmd);
        sim_.set(fault, "errno:ETIMEDOUT");
        sim_.clearTrace();
        const int fdsBefore = tovik_test::openFdCount();
        EXPECT_EQ(ETIMEDOUT, op.run(&ctrl));
        // Holds for the calibrations too: their first select fails and the other numbers are not
        // tried.
        EXPECT_EQ(1U, sim_.xfers().size()); // nothing after the failing step
        // The failure path has to close the handle as well.
        EXPECT_EQ(fdsBefore, tovik_test::openFdCount());
        sim_.unset(fault);
    }
}

TEST_F(PoePsuTest, VanishedBoardGivesTheBusNack)
{
    TovikPoePsuCtrl_t ctrl = constructed();
    // The bus stays, so the open succeeds and the missing answer shows only at the transfer.
    sim_.removeBoard(kBus, kAddress);
    for (const Operation& op : kBusOperations)
    {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(EREMOTEIO, op.run(&ctrl));
    }
    // The board is still absent but the bus now reports it with another code, which must reach the
    // caller unchanged.
    sim_.setBus(kBus, "nack", "ENXIO");
    EXPECT_EQ(ENXIO, TovikPoePsuSaveSettings(&ctrl));
}

// A record whose bus number does not name a bus: every operation is refused before the
// device is opened, the one-shot ones (save, calibrations) included.
TEST_F(PoePsuTest, BusOutOfRangeIsRefusedWithoutTraffic)
{
    // 6 is the first number past the highest bus, 5. The other value would be -1 as a signed
    // number and would pass a signed upper limit.
    for (uint_t channel : {6U, 0xFFFFFFFFU})
    {
        TovikPoePsuCtrl_t ctrl = constructed();
        // Changed after construction, so flag and address are still valid and the result is
        // EINVAL, not the EIO of an unusable record.
        ctrl.i2cChannel = channel;
        for (const Operation& op : kBusOperations)
        {
            SCOPED_TRACE(op.name);
            EXPECT_EQ(EINVAL, op.run(&ctrl));
        }
        // The trace is not cleared inside the loop, so this one check covers all the operations
        // together.
        EXPECT_TRUE(sim_.trace().empty());
    }
}

} // namespace
