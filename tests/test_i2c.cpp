// TovikI2c against the simulated bus: result codes, the requests each step puts on the bus
// (read back from the trace), the length rules and descriptor ownership.
#include "TovikI2c.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tovik_test;

namespace
{

// Decimal 16, which is how the address appears in the expected strings below, as in "ioctl SLAVE
// 16 0" and "xfer 16 R".
constexpr uint16_t kBoard = 0x10;
// Decimal 17. Opening with this address succeeds, since SLAVE does not touch the device; the first
// transfer is what fails.
constexpr uint16_t kNoBoard = 0x11;
// The trace shows command numbers in decimal, and fault keys such as "fault.16" and "fault.38"
// carry the number as text, so changing one of these constants means changing those strings too.
constexpr uint8_t kCmdBase = 7;
constexpr uint8_t kCmdInfo = 16;
constexpr uint8_t kCmdWatchdogReset = 37;
constexpr uint8_t kCmdGpio = 38;
constexpr uint8_t kCmdSave = 39;

// The information block of the default board: mode, type, revision, serial, version, date.
std::vector<uint8_t> defaultInfoBlock()
{
    // The pieces add up to 3 + 16 + 2 + 11 = 32 bytes, exactly one full block, so a 32-byte read
    // can be compared with the whole vector.
    std::vector<uint8_t> b{0x00, 0x06, 0x01};
    for (char c : std::string("TKPSU-0000000001"))
        b.push_back(static_cast<uint8_t>(c));
    b.push_back(0x05);
    b.push_back(0x01);
    for (char c : std::string("Jan 05 2024"))
        b.push_back(static_cast<uint8_t>(c));
    return b;
}

// A record as the trace shows it, without the pid; FUNCS without the mask it returned.
std::string shape(const TraceRecord& r)
{
    // The bus number is kept for opens and for the fallthrough at the end; the ioctl and xfer
    // forms below leave it out.
    std::string s = r.event + " " + std::to_string(r.bus);
    if (r.event == "open")
        return s + " " + std::to_string(r.err);
    // This has to come before the general ioctl branch, which would match FUNCS too and put the
    // adapter's mask into the string. The mask depends on the bus settings, so fixed expectations
    // could not hold it.
    if (r.event == "ioctl" && r.request == "FUNCS")
        return "ioctl FUNCS " + std::to_string(r.err);
    if (r.event == "ioctl")
        return "ioctl " + r.request + " " + std::to_string(r.arg) + " " + std::to_string(r.err);
    // The fields are address, direction, size, command, errno and data byte count: "xfer 16 R
    // i2c_block 7 0 2" is a read of command 7 at address 16 that succeeded with two bytes.
    if (r.event == "xfer")
        return "xfer " + std::to_string(r.addr) + " " + r.dir + " " + r.size + " " +
               std::to_string(r.cmd) + " " + std::to_string(r.err) + " " +
               std::to_string(r.data.size());
    // Closes end up here, giving "close 1" for bus 1.
    return s;
}

std::vector<std::string> shapes(const std::vector<TraceRecord>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(shape(r));
    return out;
}

// The requests of a successful seven-bit open of kBoard on bus 1, in the order they must be
// issued. The last number of each string is the errno; the one before it in TENBIT and SLAVE is
// the argument.
const std::vector<std::string> kOpenBus1{"open 1 0", "ioctl FUNCS 0", "ioctl TENBIT 0 0",
                                         "ioctl SLAVE 16 0"};

// The first list is taken by value and extended, so the shared kOpenBus1 is left as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// GoogleTest builds the test name from this, so the name fields in the case tables must be unique
// within a suite and hold nothing but letters, digits and underscores.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& p)
{
    return p.param.name;
}

// F_GETFD reads the descriptor flags without changing anything and fails for a number that is not
// open. A number that has been reused by a later open counts as open again.
bool fdIsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Runs the library against the simulated bus inside the test process and compares the process's
// open descriptors before and after the test body, so a leak fails whichever test caused it.
class I2cTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sim.useInProcess();
        // Taken after useInProcess, so whatever the simulation holds open by then belongs to the
        // baseline and is not mistaken for a leak.
        fdsBefore = openFds();
    }

    void TearDown() override
    {
        // The lists are compared, not just their sizes, so a descriptor that was closed by mistake
        // shows up as well as one left open.
        EXPECT_EQ(openFds(), fdsBefore) << "a descriptor was left open";
    }

    // The record must start zeroed: with configuredFlg at 1, construction treats handle as the
    // record's own device and closes it. EXPECT is used because ASSERT cannot return from a
    // function that has a result.
    TovikI2cCtrl_t constructed()
    {
        TovikI2cCtrl_t ctrl{};
        EXPECT_EQ(TovikI2cConstruct(&ctrl), 0);
        return ctrl;
    }

    // Hands the caller a record that owns an open descriptor on bus 1; the test has to close it or
    // TearDown reports it. The trace is cleared so that the test sees its own requests and not
    // those of the open.
    TovikI2cCtrl_t opened(uint16_t address = kBoard)
    {
        TovikI2cCtrl_t ctrl = constructed();
        EXPECT_EQ(TovikI2cOpen(&ctrl, 1, address, 0), 0);
        EXPECT_GE(ctrl.handle, 0);
        sim.clearTrace();
        return ctrl;
    }

    SimSystem sim;
    std::vector<int> fdsBefore;
};

// ---- opening

TEST_F(I2cTest, OpenIssuesFuncsTenbitAndPlainSlaveThenStoresTheRecord)
{
    TovikI2cCtrl_t ctrl = constructed();
    ASSERT_EQ(TovikI2cOpen(&ctrl, 1, kBoard, 0), 0);
    const auto trace = sim.trace();
    EXPECT_EQ(shapes(trace), kOpenBus1);
    // Stops the test here if a request is absent, since trace[1] below would otherwise be read out
    // of range.
    ASSERT_EQ(trace.size(), 4u);
    // trace[1] is the FUNCS request. shape() drops its mask, so the value is compared here
    // instead.
    EXPECT_EQ(ctrl.functions, trace[1].arg) << "the mask the adapter returned";
    EXPECT_EQ(ctrl.configuredFlg, 1u);
    EXPECT_GE(ctrl.handle, 0);
    EXPECT_TRUE(fdIsOpen(ctrl.handle));
    EXPECT_EQ(ctrl.address, kBoard);
    EXPECT_EQ(ctrl.channel, 1u);
    EXPECT_EQ(ctrl.tenBitAddr, 0u);
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

struct OpenOk
{
    const char* name;
    const char* funcs; // the bus's "funcs" key
    uint_t channel;
    uint16_t address;
    uint_t tenBitAddr;
    std::vector<std::string> events;
};

// GoogleTest finds this by argument type and prints the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const OpenOk& c, std::ostream* os)
{
    *os << c.name;
}

class I2cOpenOk : public I2cTest, public ::testing::WithParamInterface<OpenOk>
{
};

// Ten-bit counts as asked for only when tenBitAddr is exactly 1; I2C_TENBIT always carries
// the value as passed, and the open never probes the address.
TEST_P(I2cOpenOk, OpensWithTheseRequests)
{
    const OpenOk& c = GetParam();
    sim.setBus(c.channel, "funcs", c.funcs);
    // Cleared after the bus is configured, so the events compared below start with the open. They
    // are read before the close, which is why the expected lists hold no "close".
    sim.clearTrace();
    TovikI2cCtrl_t ctrl = constructed();
    ASSERT_EQ(TovikI2cOpen(&ctrl, c.channel, c.address, c.tenBitAddr), 0);
    EXPECT_EQ(shapes(sim.trace()), c.events);
    EXPECT_EQ(ctrl.address, c.address);
    EXPECT_EQ(ctrl.channel, c.channel);
    EXPECT_EQ(ctrl.tenBitAddr, c.tenBitAddr);
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

// Flag 2 opens on a "normal" adapter where flag 1 is refused, and still travels as TENBIT 2. The
// last case takes the upper edges: channel 5 and address 0x7f pass, while the failure table below
// shows 6 and 0x80 refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cOpenOk,
    ::testing::Values(OpenOk{"TenBitOnCapableAdapter",
                             "tenbit",
                             1,
                             0x10,
                             1,
                             {"open 1 0", "ioctl FUNCS 0", "ioctl TENBIT 1 0", "ioctl SLAVE 16 0"}},
                      OpenOk{"TenBitFlagTwoIsNotAsked",
                             "normal",
                             1,
                             0x10,
                             2,
                             {"open 1 0", "ioctl FUNCS 0", "ioctl TENBIT 2 0", "ioctl SLAVE 16 0"}},
                      OpenOk{"AbsentAddressIsNotProbed",
                             "normal",
                             1,
                             kNoBoard,
                             0,
                             {"open 1 0", "ioctl FUNCS 0", "ioctl TENBIT 0 0", "ioctl SLAVE 17 0"}},
                      OpenOk{
                          "Channel5IsAccepted",
                          "normal",
                          5,
                          0x7f,
                          0,
                          {"open 5 0", "ioctl FUNCS 0", "ioctl TENBIT 0 0", "ioctl SLAVE 127 0"}}),
    caseName<OpenOk>);

// The events list tells how far the open got: empty when the channel was refused up front, a lone
// failed "open" when there is nothing to close, and ending in "close 1" once a descriptor existed.
struct OpenFails
{
    const char* name;
    std::function<void(SimSystem&)> setup;
    uint_t channel;
    uint16_t address;
    uint_t tenBitAddr;
    int_t code; // 0: any nonzero code
    std::vector<std::string> events;
};

void PrintTo(const OpenFails& c, std::ostream* os)
{
    *os << c.name;
}

class I2cOpenFails : public I2cTest, public ::testing::WithParamInterface<OpenFails>
{
};

// A failed open leaves the record constructed with no device, and closes what it opened.
TEST_P(I2cOpenFails, RecordStaysConstructedAndClosed)
{
    const OpenFails& c = GetParam();
    c.setup(sim);
    sim.clearTrace();
    TovikI2cCtrl_t ctrl = constructed();
    const int_t code = TovikI2cOpen(&ctrl, c.channel, c.address, c.tenBitAddr);
    // Where the table gives no exact code, the result must still be positive, because the one-shot
    // forms return it negated.
    if (c.code == 0)
        EXPECT_GT(code, 0);
    else
        EXPECT_EQ(code, c.code);
    EXPECT_EQ(ctrl.handle, -1);
    // The flag survives the failure, so the record can go straight into another TovikI2cOpen
    // without being constructed again.
    EXPECT_EQ(ctrl.configuredFlg, 1u);
    EXPECT_EQ(shapes(sim.trace()), c.events);
    EXPECT_EQ(openFds(), fdsBefore);
}

// The one-shot forms give the open's code negated and never reach a transfer.
TEST_P(I2cOpenFails, OneShotGivesTheNegatedCode)
{
    const OpenFails& c = GetParam();
    c.setup(sim);
    int_t code = c.code;
    // With no fixed code in the table, a handle-style open finds out the actual one first, so the
    // one-shot results can still be checked against its exact negation.
    if (code == 0)
    {
        TovikI2cCtrl_t ctrl = constructed();
        code = TovikI2cOpen(&ctrl, c.channel, c.address, c.tenBitAddr);
        ASSERT_GT(code, 0);
    }
    // Drops the requests of the probing open above; otherwise they would come before the two
    // sequences expected below.
    sim.clearTrace();
    // The cast lets an out-of-range number such as 6 reach the one-shot calls, whose channel
    // parameter is an enum.
    const auto channel = static_cast<TovikI2cChannel_t>(c.channel);
    std::array<uint8_t, 32> buf{};
    EXPECT_EQ(TovikI2cRead(channel, c.address, kCmdInfo, buf.data(), 32, c.tenBitAddr), -code);
    EXPECT_EQ(TovikI2cWrite(channel, c.address, kCmdGpio, buf.data(), 6, c.tenBitAddr), -code);
    // The read and the write each go through the full open on their own, so the same events appear
    // twice: for a refused device that is "open 1 13", "open 1 13".
    EXPECT_EQ(shapes(sim.trace()), concat(c.events, c.events));
    EXPECT_TRUE(sim.xfers().empty());
    EXPECT_EQ(openFds(), fdsBefore);
}

const auto kNoSetup = [](SimSystem&) {};

// The trailing numbers are Linux errno values: 2 ENOENT, 5 EIO, 13 EACCES, 16 EBUSY, 22 EINVAL, 25
// ENOTTY. In "ioctl SLAVE 16 16" the first 16 is the address 0x10 and the second is EBUSY; in
// "ioctl SLAVE 128 22" the address is 0x80.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cOpenFails,
    ::testing::Values(
        OpenFails{"Channel6", kNoSetup, 6, kBoard, 0, EINVAL, {}},
        OpenFails{"MissingBusDevice", kNoSetup, 2, kBoard, 0, ENOENT, {"open 2 2"}},
        OpenFails{
            "RemovedBus", [](SimSystem& s) { s.removeBus(1); }, 1, kBoard, 0, ENOENT, {"open 1 2"}},
        OpenFails{"DeviceRefusesOpen",
                  [](SimSystem& s) { s.setBus(1, "open_error", "EACCES"); },
                  1,
                  kBoard,
                  0,
                  EACCES,
                  {"open 1 13"}},
        // The capability query's own errno never reaches the caller.
        OpenFails{"FuncsRefusedWithEio",
                  [](SimSystem& s) { s.setBus(1, "funcs", "refuse"); },
                  1,
                  kBoard,
                  0,
                  EINVAL,
                  {"open 1 0", "ioctl FUNCS 5", "close 1"}},
        OpenFails{"FuncsRefusedWithEnotty",
                  [](SimSystem& s) { s.setBus(1, "funcs", "refuse:ENOTTY"); },
                  1,
                  kBoard,
                  0,
                  EINVAL,
                  {"open 1 0", "ioctl FUNCS 25", "close 1"}},
        OpenFails{"FuncsRefusedWithEbusy",
                  [](SimSystem& s) { s.setBus(1, "funcs", "refuse:EBUSY"); },
                  1,
                  kBoard,
                  0,
                  EINVAL,
                  {"open 1 0", "ioctl FUNCS 16", "close 1"}},
        // Refused before any mode or address request reaches the adapter.
        OpenFails{"TenBitWithoutAdapterSupport",
                  kNoSetup,
                  1,
                  kBoard,
                  1,
                  0,
                  {"open 1 0", "ioctl FUNCS 0", "close 1"}},
        OpenFails{
            "ClaimedAddress",
            [](SimSystem& s) { s.setBus(1, "claimed", "0x10"); },
            1,
            kBoard,
            0,
            EBUSY,
            {"open 1 0", "ioctl FUNCS 0", "ioctl TENBIT 0 0", "ioctl SLAVE 16 16", "close 1"}},
        OpenFails{
            "SevenBitAddressOutOfRange",
            kNoSetup,
            1,
            0x80,
            0,
            EINVAL,
            {"open 1 0", "ioctl FUNCS 0", "ioctl TENBIT 0 0", "ioctl SLAVE 128 22", "close 1"}}),
    caseName<OpenFails>);

TEST_F(I2cTest, Channel6LeavesTheRecordUntouched)
{
    TovikI2cCtrl_t ctrl = opened();
    // A plain copy for comparison; it holds the same descriptor number, so closing both records
    // would close that number twice.
    const TovikI2cCtrl_t before = ctrl;
    // The channel is checked before the record is changed, so the device opened earlier stays open
    // and still belongs to ctrl, which is closed at the end.
    EXPECT_EQ(TovikI2cOpen(&ctrl, TOVIK_I2C_CHAN_MAX, kBoard, 0), EINVAL);
    EXPECT_EQ(ctrl.handle, before.handle);
    EXPECT_TRUE(fdIsOpen(ctrl.handle));
    EXPECT_EQ(ctrl.channel, before.channel);
    EXPECT_EQ(ctrl.address, before.address);
    EXPECT_TRUE(sim.trace().empty());
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

// ---- record checks: refused before anything reaches the system

struct RecordCase
{
    const char* name;
    std::function<int_t(TovikI2cCtrl_t*)> op; // given the record, or ignoring it for null
    bool_t configuredFlg;                     // of the record: 0 or any value but 1
    int_t code;
};

void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class I2cRecordChecks : public I2cTest, public ::testing::WithParamInterface<RecordCase>
{
};

// The record holds a live descriptor in handle, so an operation that let an unconstructed
// record through would close or use it.
TEST_P(I2cRecordChecks, RefusedWithItsCodeAndNothingIssued)
{
    const RecordCase& c = GetParam();
    // Any real descriptor will do here, as the point is to see whether it is still open
    // afterwards.
    const int liveFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(liveFd, 0);
    // Filled in by hand, because constructed() would set the flag to 1 and handle to -1, and there
    // would be nothing left to refuse.
    TovikI2cCtrl_t ctrl{};
    ctrl.configuredFlg = c.configuredFlg;
    ctrl.handle = liveFd;
    EXPECT_EQ(c.op(&ctrl), c.code);
    EXPECT_TRUE(sim.trace().empty());
    EXPECT_TRUE(fdIsOpen(liveFd));
    EXPECT_EQ(ctrl.handle, liveFd);
    EXPECT_EQ(ctrl.configuredFlg, c.configuredFlg);
    // The record never owned this descriptor, so the test closes it itself before TearDown
    // compares the lists.
    close(liveFd);
}

// At namespace scope so that the lambdas below can use it without a capture.
uint8_t gBuf[32];

const auto kOpen = [](TovikI2cCtrl_t* p) { return TovikI2cOpen(p, 1, kBoard, 0); };
const auto kClose = [](TovikI2cCtrl_t* p) { return TovikI2cClose(p); };
const auto kReadReg = [](TovikI2cCtrl_t* p) { return TovikI2cReadReg(p, kCmdInfo, gBuf, 32); };
const auto kWriteReg = [](TovikI2cCtrl_t* p) { return TovikI2cWriteReg(p, kCmdGpio, gBuf, 6); };

// Construct, open and close report a positive errno, whereas the transfers report a negative one,
// because their results from zero up are byte counts. The flag-two cases show that a record counts
// as constructed at exactly 1, not at any nonzero value. The null cases ignore the record they are
// given, which is still checked for changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cRecordChecks,
    ::testing::Values(
        RecordCase{"ConstructNull", [](TovikI2cCtrl_t*) { return TovikI2cConstruct(nullptr); }, 0,
                   EIO},
        RecordCase{"OpenNull", [](TovikI2cCtrl_t*) { return kOpen(nullptr); }, 0, EIO},
        RecordCase{"CloseNull", [](TovikI2cCtrl_t*) { return kClose(nullptr); }, 0, EIO},
        RecordCase{"ReadRegNull", [](TovikI2cCtrl_t*) { return kReadReg(nullptr); }, 0, -EINVAL},
        RecordCase{"WriteRegNull", [](TovikI2cCtrl_t*) { return kWriteReg(nullptr); }, 0, -EINVAL},
        RecordCase{"OpenUnconstructed", kOpen, 0, EIO},
        RecordCase{"CloseUnconstructed", kClose, 0, EIO},
        RecordCase{"ReadRegUnconstructed", kReadReg, 0, -EINVAL},
        RecordCase{"WriteRegUnconstructed", kWriteReg, 0, -EINVAL},
        RecordCase{"OpenFlagTwo", kOpen, 2, EIO}, RecordCase{"CloseFlagTwo", kClose, 2, EIO},
        RecordCase{"ReadRegFlagTwo", kReadReg, 2, -EINVAL},
        RecordCase{"WriteRegFlagTwo", kWriteReg, 2, -EINVAL}),
    caseName<RecordCase>);

// configuredFlg 0 means handle is not the record's to close.
TEST_F(I2cTest, ConstructingAZeroFlagRecordLeavesItsHandleAlone)
{
    const int liveFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(liveFd, 0);
    TovikI2cCtrl_t ctrl{};
    ctrl.handle = liveFd;
    // Values that differ from what construction could set by default, so the checks below prove
    // that handle and configuredFlg are the two fields it writes here.
    ctrl.address = 0x42;
    ctrl.channel = 3;
    ctrl.tenBitAddr = 1;
    ctrl.functions = 0x1234;
    EXPECT_EQ(TovikI2cConstruct(&ctrl), 0);
    EXPECT_TRUE(fdIsOpen(liveFd));
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(ctrl.configuredFlg, 1u);
    EXPECT_EQ(ctrl.address, 0x42u);
    EXPECT_EQ(ctrl.channel, 3u);
    EXPECT_EQ(ctrl.tenBitAddr, 1u);
    EXPECT_EQ(ctrl.functions, 0x1234ul);
    // Construction replaced the handle with -1 without closing it, so the descriptor is still the
    // test's to release.
    close(liveFd);
}

TEST_F(I2cTest, ClosedRecordRefusesTransfersWithoutARequest)
{
    // Constructed but not opened, so the flag is right and the refusal has to come from handle
    // being -1.
    TovikI2cCtrl_t ctrl = constructed();
    std::array<uint8_t, 32> buf{};
    EXPECT_EQ(TovikI2cReadReg(&ctrl, kCmdInfo, buf.data(), 32), -EINVAL);
    // A null buffer with length 0 is a valid write on an open record, so the arguments are not the
    // reason for this -EINVAL.
    EXPECT_EQ(TovikI2cWriteReg(&ctrl, kCmdWatchdogReset, nullptr, 0), -EINVAL);
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
    EXPECT_TRUE(sim.trace().empty());
    EXPECT_EQ(sim.get("wdog_resets"), "0");
}

// ---- lifecycle

TEST_F(I2cTest, CloseTwiceClosesOnceAndTheRecordOpensAgain)
{
    TovikI2cCtrl_t ctrl = opened();
    // Saved beforehand, because the close overwrites handle with -1 and the old number is needed
    // to check that it was released.
    const int fd = ctrl.handle;
    EXPECT_EQ(openFds().size(), fdsBefore.size() + 1);
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_FALSE(fdIsOpen(fd));
    // With handle at -1 the second close succeeds and issues nothing; passing the old number on
    // again could close a descriptor opened elsewhere in the meantime.
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
    EXPECT_EQ(shapes(sim.trace()), std::vector<std::string>{"close 1"});
    EXPECT_EQ(ctrl.configuredFlg, 1u);

    sim.clearTrace();
    // No new TovikI2cConstruct is needed, as the close left configuredFlg at 1.
    ASSERT_EQ(TovikI2cOpen(&ctrl, 1, kBoard, 0), 0);
    EXPECT_EQ(shapes(sim.trace()), kOpenBus1);
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

TEST_F(I2cTest, ConstructOnAnOpenRecordClosesItsDevice)
{
    TovikI2cCtrl_t ctrl = opened();
    const int fd = ctrl.handle;
    // With configuredFlg at 1 the handle belongs to the record, so construction closes it before
    // setting -1. This is the counterpart of the zero-flag test above, where the handle is left
    // alone.
    EXPECT_EQ(TovikI2cConstruct(&ctrl), 0);
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(ctrl.configuredFlg, 1u);
    EXPECT_FALSE(fdIsOpen(fd));
    EXPECT_EQ(ctrl.address, kBoard);
    EXPECT_EQ(ctrl.channel, 1u);
    EXPECT_EQ(shapes(sim.trace()), std::vector<std::string>{"close 1"});

    std::array<uint8_t, 32> buf{};
    EXPECT_EQ(TovikI2cReadReg(&ctrl, kCmdInfo, buf.data(), 32), -EINVAL);
    EXPECT_TRUE(sim.xfers().empty());
}

// ---- transfers and the length rules

TEST_F(I2cTest, ReadRegCopiesExactlyTheBytesTheBoardSent)
{
    TovikI2cCtrl_t ctrl = opened();
    std::array<uint8_t, 34> buf;
    // The 0xaa filler makes bytes that were not written recognisable: after a two-byte read, the
    // third byte must still be aa.
    buf.fill(0xaa);
    EXPECT_EQ(TovikI2cReadReg(&ctrl, kCmdBase, buf.data(), 2), 2);
    const auto x = sim.xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(shape(x[0]), "xfer 16 R i2c_block 7 0 2");
    EXPECT_EQ(hex(x[0].data), "10 00");
    EXPECT_EQ(hex(std::span(buf).first(3)), "10 00 aa");
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

TEST_F(I2cTest, ReadRegClampsTo32AndReportsTheCount)
{
    TovikI2cCtrl_t ctrl = opened();
    std::array<uint8_t, 40> buf;
    buf.fill(0xaa);
    // 40 is cut to 32, the largest SMBus block, and the return value gives the shortened count. A
    // caller must use that count and not the length it asked for; the last 8 bytes keep the
    // filler.
    EXPECT_EQ(TovikI2cReadReg(&ctrl, kCmdInfo, buf.data(), 40), 32);
    const auto x = sim.xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(shape(x[0]), "xfer 16 R i2c_block 16 0 32");
    EXPECT_EQ(x[0].data, defaultInfoBlock());
    EXPECT_EQ(hex(std::span(buf).first(32)), hex(x[0].data));
    EXPECT_EQ(hex(std::span(buf).last(8)), "aa aa aa aa aa aa aa aa");
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

TEST_F(I2cTest, OneShotReadOver32FillsTheBlockThenReportsEio)
{
    std::array<uint8_t, 40> buf;
    buf.fill(0xaa);
    // The one-shot form compares the count with the requested length, and 32 is not 40. The error
    // therefore comes after the copy: -EIO does not mean that the buffer is untouched.
    EXPECT_EQ(TovikI2cRead(TOVIK_I2C_CHAN_1, kBoard, kCmdInfo, buf.data(), 40, 0), -EIO);
    EXPECT_EQ(shapes(sim.trace()), concat(kOpenBus1, {"xfer 16 R i2c_block 16 0 32", "close 1"}));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 32), defaultInfoBlock());
    EXPECT_EQ(hex(std::span(buf).last(8)), "aa aa aa aa aa aa aa aa");
}

TEST_F(I2cTest, OneShotReadReturnsTheLength)
{
    std::array<uint8_t, 32> buf{};
    EXPECT_EQ(TovikI2cRead(TOVIK_I2C_CHAN_1, kBoard, kCmdInfo, buf.data(), 32, 0), 32);
    EXPECT_EQ(shapes(sim.trace()), concat(kOpenBus1, {"xfer 16 R i2c_block 16 0 32", "close 1"}));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), defaultInfoBlock());
}

TEST_F(I2cTest, WriteRegSendsThePayloadAndReadRegGetsItBack)
{
    TovikI2cCtrl_t ctrl = opened();
    // Six different values, some with the top bit set, so a swapped, dropped or sign-mangled byte
    // would show up in the trace, in the board's state or in the bytes read back.
    const std::array<uint8_t, 6> gpio{0x11, 0x92, 0x13, 0x04, 0x7f, 0x80};
    EXPECT_EQ(TovikI2cWriteReg(&ctrl, kCmdGpio, gpio.data(), 6), 6);
    std::array<uint8_t, 6> back{};
    EXPECT_EQ(TovikI2cReadReg(&ctrl, kCmdGpio, back.data(), 6), 6);
    const auto x = sim.xfers();
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(shape(x[0]), "xfer 16 W i2c_block 38 0 6");
    EXPECT_EQ(hex(x[0].data), "11 92 13 04 7f 80");
    EXPECT_EQ(shape(x[1]), "xfer 16 R i2c_block 38 0 6");
    EXPECT_EQ(hex(back), "11 92 13 04 7f 80");
    EXPECT_EQ(sim.get("gpio"), "0x11 0x92 0x13 0x04 0x7f 0x80");
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

TEST_F(I2cTest, WriteRegClampsTo32)
{
    TovikI2cCtrl_t ctrl = opened();
    std::array<uint8_t, 40> data;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(TovikI2cWriteReg(&ctrl, kCmdGpio, data.data(), 40), 32);
    const auto x = sim.xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(shape(x[0]), "xfer 16 W i2c_block 38 0 32");
    EXPECT_EQ(hex(x[0].data), hex(std::span(data).first(32)));
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

// The watchdog reset and the save are the command byte alone.
TEST_F(I2cTest, ZeroLengthWriteRegSendsOnlyTheCommand)
{
    TovikI2cCtrl_t ctrl = opened();
    // With length 0 the buffer may be null. The result 0 is the number of payload bytes and means
    // success, since failures are negative.
    EXPECT_EQ(TovikI2cWriteReg(&ctrl, kCmdWatchdogReset, nullptr, 0), 0);
    EXPECT_EQ(shapes(sim.xfers()), std::vector<std::string>{"xfer 16 W i2c_block 37 0 0"});
    EXPECT_EQ(sim.get("wdog_resets"), "1");
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

TEST_F(I2cTest, OneShotZeroLengthWriteReturnsZero)
{
    // The one-shot check wants the count to equal the length, and 0 equals 0, so a bare command
    // passes as a success.
    EXPECT_EQ(TovikI2cWrite(TOVIK_I2C_CHAN_1, kBoard, kCmdSave, nullptr, 0, 0), 0);
    EXPECT_EQ(shapes(sim.trace()), concat(kOpenBus1, {"xfer 16 W i2c_block 39 0 0", "close 1"}));
    EXPECT_EQ(sim.get("saves"), "1");
}

// Over 32 the bytes have reached the board before the length check fails.
TEST_F(I2cTest, OneShotWriteOver32SendsTheBlockThenReportsEio)
{
    std::array<uint8_t, 40> data;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0x80 + i);
    // A caller that repeats the write after this -EIO sends the first 32 bytes to the board a
    // second time.
    EXPECT_EQ(TovikI2cWrite(TOVIK_I2C_CHAN_1, kBoard, kCmdGpio, data.data(), 40, 0), -EIO);
    const auto x = sim.xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].data.size(), 32u);
    EXPECT_EQ(hex(x[0].data), hex(std::span(data).first(32)));
    EXPECT_EQ(shapes(sim.trace()).back(), "close 1");
}

// ---- refused transfers

struct XferFails
{
    const char* name;
    std::function<void(SimSystem&)> setup;
    uint16_t address;
    bool read;
    uint8_t cmd;
    uint_t length;
    int_t regResult;  // ReadReg / WriteReg
    int_t shotResult; // Read / Write
    int xferErr;      // errno in the trace
};

void PrintTo(const XferFails& c, std::ostream* os)
{
    *os << c.name;
}

class I2cXferFails : public I2cTest, public ::testing::WithParamInterface<XferFails>
{
};

// Writes send whatever buf holds, which is zeros in the handle-style test; the rows are about the
// result, not the payload.
int_t regTransfer(const TovikI2cCtrl_t* ctrl, const XferFails& c, uint8_t* buf)
{
    return c.read ? TovikI2cReadReg(ctrl, c.cmd, buf, c.length)
                  : TovikI2cWriteReg(ctrl, c.cmd, buf, c.length);
}

TEST_P(I2cXferFails, HandleStyle)
{
    const XferFails& c = GetParam();
    // Set before the open, which works even for "fail_from" 1 because opening makes no transfer:
    // the first one to fail is the one under test.
    c.setup(sim);
    TovikI2cCtrl_t ctrl = opened(c.address);
    std::array<uint8_t, 32> buf{};
    EXPECT_EQ(regTransfer(&ctrl, c, buf.data()), c.regResult);
    const auto x = sim.xfers();
    // Exactly one transfer, so a failure is reported at once and not retried.
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].err, c.xferErr);
    EXPECT_EQ(x[0].cmd, c.cmd);
    EXPECT_GE(ctrl.handle, 0) << "a refused transfer leaves the device open";
    EXPECT_EQ(TovikI2cClose(&ctrl), 0);
}

TEST_P(I2cXferFails, OneShotClosesTheDevice)
{
    const XferFails& c = GetParam();
    c.setup(sim);
    sim.clearTrace();
    std::array<uint8_t, 32> buf{};
    const int_t r =
        c.read ? TovikI2cRead(TOVIK_I2C_CHAN_1, c.address, c.cmd, buf.data(), c.length, 0)
               : TovikI2cWrite(TOVIK_I2C_CHAN_1, c.address, c.cmd, buf.data(), c.length, 0);
    EXPECT_EQ(r, c.shotResult);
    const auto trace = sim.trace();
    ASSERT_FALSE(trace.empty());
    // The device is closed after a failure as well; the caller of a one-shot form has no record
    // through which it could do so.
    EXPECT_EQ(shape(trace.back()), "close 1");
    EXPECT_EQ(sim.xfers().size(), 1u);
    EXPECT_EQ(openFds(), fdsBefore);
}

// The fault keys name commands: "fault.16" hits kCmdInfo and "fault.38" hits kCmdGpio. The bus's
// errno comes back negated and otherwise unchanged, as the ENXIO and ETIMEDOUT rows show. In the
// last row 16 of 32 bytes arrive without a bus error, so the handle style returns 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cXferFails,
    ::testing::Values(
        XferFails{"AbsentAddressRead", kNoSetup, kNoBoard, true, kCmdInfo, 32, -EREMOTEIO,
                  -EREMOTEIO, EREMOTEIO},
        XferFails{"AbsentAddressWrite", kNoSetup, kNoBoard, false, kCmdGpio, 6, -EREMOTEIO,
                  -EREMOTEIO, EREMOTEIO},
        XferFails{"AbsentAddressNackEnxio", [](SimSystem& s) { s.setBus(1, "nack", "ENXIO"); },
                  kNoBoard, true, kCmdInfo, 32, -ENXIO, -ENXIO, ENXIO},
        XferFails{"CommandFaultRead", [](SimSystem& s) { s.set("fault.16", "errno:EIO"); }, kBoard,
                  true, kCmdInfo, 32, -EIO, -EIO, EIO},
        XferFails{"CommandFaultWrite", [](SimSystem& s) { s.set("fault.38", "errno:ETIMEDOUT"); },
                  kBoard, false, kCmdGpio, 6, -ETIMEDOUT, -ETIMEDOUT, ETIMEDOUT},
        XferFails{"BoardVanished", [](SimSystem& s) { s.set("fail_from", "1"); }, kBoard, true,
                  kCmdBase, 2, -EREMOTEIO, -EREMOTEIO, EREMOTEIO},
        // A short reply is a count for the handle style, EIO for the one-shot style.
        XferFails{"ShortReply", [](SimSystem& s) { s.set("fault.16", "short:16"); }, kBoard, true,
                  kCmdInfo, 32, 16, -EIO, 0}),
    caseName<XferFails>);

TEST_F(I2cTest, ShortReplyCopiesOnlyTheBytesReceived)
{
    sim.set("fault.16", "short:16");
    std::array<uint8_t, 32> buf;
    buf.fill(0xaa);
    EXPECT_EQ(TovikI2cRead(TOVIK_I2C_CHAN_1, kBoard, kCmdInfo, buf.data(), 32, 0), -EIO);
    const auto x = sim.xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(shape(x[0]), "xfer 16 R i2c_block 16 0 16");
    const auto info = defaultInfoBlock();
    // The first half is real data although the call returned -EIO; the second half keeps the
    // filler, so nothing beyond the received count is copied.
    EXPECT_EQ(hex(std::span(buf).first(16)), hex(std::span(info).first(16)));
    EXPECT_EQ(hex(std::span(buf).last(16)), hex(std::vector<uint8_t>(16, 0xaa)));
}

} // namespace
