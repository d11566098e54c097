// Board information and identification against the simulated board: the information block,
// the base-address reply, the board selection, and which failures identification reports.
#include "ApTovikCommon.h"
#include "TovikBoardConfig.h"
#include "TovikConfig.h"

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

// Reads up to the first zero byte, so the field must be terminated; the information test checks
// that byte for both text fields.
std::string text(const uint8_t* pBytes)
{
    return reinterpret_cast<const char*>(pBytes);
}

class BoardInfoTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sim_.useInProcess();
    }
    // The selection is process-wide; every test starts from and leaves the initial values.
    void TearDown() override
    {
        // These are globals, which a new fixture does not reset. Without this, the board one test
        // selects would still be selected in the next.
        GvApTovikDataI2cChannel = 1;
        GvApTovikDataBaseI2cAddress = 16;
        GvApTovikDataBoardId = 0;
    }

    // Identification with standard error captured into *pErr.
    int_t identify(TovikBcInfoSettings_t* pInfo, std::string* pErr)
    {
        // GoogleTest allows one capture of standard error at a time, so start and end are kept
        // together here.
        testing::internal::CaptureStderr();
        const int_t result = ApTovikBoardSettingsGetTypeSN(pInfo);
        *pErr = testing::internal::GetCapturedStderr();
        return result;
    }

    SimSystem sim_;
};

TEST_F(BoardInfoTest, SelectionStartsAtBus1Base16Board0)
{
    EXPECT_EQ(1U, GvApTovikDataI2cChannel);
    EXPECT_EQ(16, GvApTovikDataBaseI2cAddress);
    EXPECT_EQ(0U, GvApTovikDataBoardId);
    EXPECT_EQ(0, ApTovikSupportCheckParameters());
    // The highest identifier accepted; the first one refused is 16.
    GvApTovikDataBoardId = 15;
    EXPECT_EQ(0, ApTovikSupportCheckParameters());
    // The two large values would be negative as signed numbers and would slip under an upper limit
    // compared that way.
    for (uint_t id : {16U, 0x80000000U, 0xFFFFFFFFU})
    {
        GvApTovikDataBoardId = id;
        EXPECT_EQ(EINVAL, ApTovikSupportCheckParameters());
    }
}

TEST_F(BoardInfoTest, InformationBlockFillsEveryField)
{
    sim_.set("type", "0x86");
    sim_.set("mode", "0x5a");
    sim_.set("revision", "0x03");
    // Sixteen characters fill the serial number completely, so the terminator in byte 16 has to
    // come from the reader.
    sim_.set("serial", "ABCDEFGHIJKLMNOP");
    sim_.set("sw_version", "0xa55a");
    sim_.set("sw_date", "Dec 31 2099");
    sim_.set("base", "0x1234");
    TovikBcInfoSettings_t info;
    // Filled with ones so that each zero expected below, terminators included, must have been
    // written by the call.
    std::memset(&info, 0xFF, sizeof(info));
    sim_.clearTrace();

    ASSERT_EQ(0, TovikBoardConfigGetInfo(1, 0x10, &info));
    EXPECT_EQ(1U, info.boardFoundFlg);
    EXPECT_EQ(0x86, info.boardType); // stored as reported, flag bit included
    EXPECT_EQ(0x5A, info.boardMode);
    EXPECT_EQ(0x03, info.boardRevision);
    EXPECT_EQ("ABCDEFGHIJKLMNOP", text(info.serialNumber));
    EXPECT_EQ(0, info.serialNumber[16]);
    // The two bytes differ, so a swapped order would show as 0x5AA5.
    EXPECT_EQ(0xA55A, info.swVersion);
    EXPECT_EQ("Dec 31 2099", text(info.swDate));
    EXPECT_EQ(0, info.swDate[11]);
    EXPECT_EQ(0x1234, info.i2cBaseAddress);
    // The board was given nothing for the three CAN fields; they must still be cleared and not
    // keep the 0xFF fill.
    EXPECT_EQ(0, info.canSamplePoint);
    EXPECT_EQ(0U, info.canConfigMsg);
    EXPECT_EQ(0U, info.canSpeed);

    const std::vector<TraceRecord> xfers = sim_.xfers();
    // Two reads: the 32-byte information block first, then the 2-byte base address. The order
    // matters to callers, since a failure of the second still leaves the first one's data.
    ASSERT_EQ(2U, xfers.size());
    EXPECT_EQ(16, xfers[0].cmd);
    EXPECT_EQ('R', xfers[0].dir);
    EXPECT_EQ(32U, xfers[0].data.size());
    EXPECT_EQ(7, xfers[1].cmd);
    EXPECT_EQ('R', xfers[1].dir);
    EXPECT_EQ(2U, xfers[1].data.size());
}

TEST_F(BoardInfoTest, HandleIsOpenedOnceAndClosedWhateverTheOutcome)
{
    // The faults hit command 7, the second read, so the handle is already open and in use when the
    // call has to give up.
    for (const char* fault : {"", "short:31", "errno:EAGAIN"})
    {
        SCOPED_TRACE(fault);
        if (*fault != 0)
        {
            sim_.set("fault.7", fault);
        }
        sim_.clearTrace();
        // The descriptor count shows a leak in the process itself, apart from what the trace
        // records.
        const int fdsBefore = tovik_test::openFdCount();
        TovikBcInfoSettings_t info = {};
        (void)TovikBoardConfigGetInfo(1, 0x10, &info);
        EXPECT_EQ(fdsBefore, tovik_test::openFdCount());
        size_t opens = 0, closes = 0;
        for (const TraceRecord& r : sim_.trace())
        {
            opens += (r.event == "open") ? 1 : 0;
            closes += (r.event == "close") ? 1 : 0;
        }
        EXPECT_EQ(1U, opens);
        EXPECT_EQ(1U, closes);
    }
}

TEST_F(BoardInfoTest, RefusedAddressReadKeepsTheInformation)
{
    sim_.set("fault.7", "errno:EAGAIN");
    // Starts zero-filled, so the base address of 0 below means only that no address was stored.
    TovikBcInfoSettings_t info = {};
    EXPECT_EQ(EAGAIN, TovikBoardConfigGetInfo(1, 0x10, &info));
    // The information block was read before the refusal, so the board counts as found although the
    // call returns an error.
    EXPECT_EQ(1U, info.boardFoundFlg);
    EXPECT_EQ(0x06, info.boardType);
    EXPECT_EQ("TKPSU-0000000001", text(info.serialNumber));
    EXPECT_EQ(0, info.i2cBaseAddress);

    // Replaces the earlier fault on the same command: one byte of the two arrives, and a short
    // reply becomes EIO.
    sim_.set("fault.7", "short:1");
    EXPECT_EQ(EIO, TovikBoardConfigGetInfo(1, 0x10, &info));
    EXPECT_EQ(1U, info.boardFoundFlg);
}

TEST_F(BoardInfoTest, HandleMustBeOpenForTheRead)
{
    // A zero-filled record counts as not open.
    TovikConfigCtrl_t config = {};
    TovikBcInfoSettings_t info;
    std::memset(&info, 0xFF, sizeof(info));
    sim_.clearTrace();
    EXPECT_EQ(EINVAL, TovikConfigGetInfo(&config, &info));
    // The found flag is cleared even when the call is refused, so a caller cannot take old content
    // for a board.
    EXPECT_EQ(0U, info.boardFoundFlg);
    EXPECT_TRUE(sim_.trace().empty());

    ASSERT_EQ(0, TovikConfigInitialise(&config, 1, 0x10));
    EXPECT_EQ(0, TovikConfigGetInfo(&config, &info));
    EXPECT_EQ(0, TovikConfigClose(&config));
    // Closing returns the record to the refused state, so no read goes to the old descriptor.
    EXPECT_EQ(EINVAL, TovikConfigGetI2cBase(&config, &info));
}

TEST_F(BoardInfoTest, IdentificationReadsTheSelectedBoard)
{
    struct Case
    {
        uint_t bus;
        uint16_t base;
        uint_t id;
        // The sum of base and identifier: 0x20 + 15 gives 0x2F, and 0x40 + 2 gives 0x42.
        unsigned address;
    };
    for (const Case& c : {Case{1, 16, 0, 0x10}, Case{1, 16, 3, 0x13}, Case{3, 0x20, 15, 0x2F},
                          Case{0, 0x40, 2, 0x42}})
    {
        SCOPED_TRACE(c.address);
        sim_.addBoard(static_cast<int>(c.bus), c.address);
        // Only this board gets the serial number, so reading it back proves which board answered.
        sim_.set("serial", "SELECTED-BOARD-1", static_cast<int>(c.bus), c.address);
        GvApTovikDataI2cChannel = c.bus;
        GvApTovikDataBaseI2cAddress = c.base;
        GvApTovikDataBoardId = c.id;
        const ApTovikDataBoard_t board = ApTovikDataSelectedBoard();
        EXPECT_EQ(c.bus, board.i2cChannel);
        EXPECT_EQ(c.address, board.i2cAddress);
        sim_.clearTrace();
        TovikBcInfoSettings_t info = {};
        std::string err;
        ASSERT_EQ(0, identify(&info, &err));
        EXPECT_EQ("SELECTED-BOARD-1", text(info.serialNumber));
        EXPECT_EQ("", err);
        // No transfer may go to any other bus or address, not even one whose reply is dropped.
        for (const TraceRecord& x : sim_.xfers())
        {
            EXPECT_EQ(static_cast<int>(c.bus), x.bus);
            EXPECT_EQ(c.address, x.addr);
        }
    }
}

TEST_F(BoardInfoTest, BadBoardIdentifierTouchesNothing)
{
    GvApTovikDataBoardId = 16;
    TovikBcInfoSettings_t info;
    // An arbitrary fill: the refusal must come before the structure is cleared, unlike a failure
    // further on.
    std::memset(&info, 0x3C, sizeof(info));
    const TovikBcInfoSettings_t before = info;
    sim_.clearTrace();
    std::string err;
    EXPECT_EQ(EINVAL, identify(&info, &err));
    // A bad identifier is returned without a message; the caller has to report it.
    EXPECT_EQ("", err);
    EXPECT_EQ(0, std::memcmp(&before, &info, sizeof(info)));
    EXPECT_TRUE(sim_.trace().empty());
}

TEST_F(BoardInfoTest, MissingBusIsReportedWithTheSystemText)
{
    sim_.removeBus(1);
    TovikBcInfoSettings_t info = {};
    std::string err;
    EXPECT_EQ(ENOENT, identify(&info, &err));
    // The text after the colon is the system's description of the returned code.
    EXPECT_EQ(" *ERROR* Failed to read board information: No such file or directory\n", err);
}

TEST_F(BoardInfoTest, IdentificationReportsAllButNoBoardAndShortReplies)
{
    struct Case
    {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*arrange)(SimSystem& sim);
        int_t result;
        bool reported;
    };
    // EIO, EREMOTEIO and ENXIO stay silent; the other codes here print a message. A read refused
    // with EIO is as silent as a short reply, because both arrive as the same code.
    const Case cases[] = {
        {"channel above 5", [](SimSystem&) { GvApTovikDataI2cChannel = 6; }, EINVAL, true},
        {"capabilities refused", [](SimSystem& s) { s.setBus(1, "funcs", "refuse"); }, EINVAL,
         true},
        {"address claimed", [](SimSystem& s) { s.setBus(1, "claimed", "0x10"); }, EBUSY, true},
        {"information refused", [](SimSystem& s) { s.set("fault.16", "errno:ETIMEDOUT"); },
         ETIMEDOUT, true},
        {"address refused", [](SimSystem& s) { s.set("fault.7", "errno:EAGAIN"); }, EAGAIN, true},
        {"short information", [](SimSystem& s) { s.set("fault.16", "short:31"); }, EIO, false},
        {"short address", [](SimSystem& s) { s.set("fault.7", "short:1"); }, EIO, false},
        {"information EIO", [](SimSystem& s) { s.set("fault.16", "errno:EIO"); }, EIO, false},
        {"no board, EREMOTEIO", [](SimSystem& s) { s.removeBoard(1, 0x10); }, EREMOTEIO, false},
        {"no board, ENXIO",
         [](SimSystem& s)
         {
             s.removeBoard(1, 0x10);
             // An address nobody answers can give either code, so both have to count as no board.
             s.setBus(1, "nack", "ENXIO");
         },
         ENXIO, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new simulation for each case, so that a claimed address or a removed board does not
        // carry over.
        SimSystem fresh;
        fresh.useInProcess();
        // The channel is a global outside the simulation, and the first case sets it to 6.
        GvApTovikDataI2cChannel = 1;
        c.arrange(fresh);
        TovikBcInfoSettings_t info = {};
        std::string err;
        EXPECT_EQ(c.result, identify(&info, &err));
        // Built from the expected code, so the printed text must agree with the returned value.
        const std::string message = std::string(" *ERROR* Failed to read board information: ") +
                                    std::strerror(c.result) + "\n";
        EXPECT_EQ(c.reported ? message : std::string(), err);
    }
}

} // namespace
