// The simulated i2c-dev device seen from inside a process, as a client of the
// kernel interface would: descriptors, ioctl argument handling and errors,
// the board's replies and state changes, faults, records, threads and fork.
#include "TovikSimState.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace
{

using tovik_test::SimSystem;
using Bytes = std::vector<uint8_t>;

// errno of one I2C_SMBUS request, 0 on success.
int smbus(int fd, uint8_t rw, uint8_t cmd, uint32_t size, i2c_smbus_data* data)
{
    // On a read the kernel interface writes its answer back through data, so the pointer has to
    // stay valid for the whole call; it may be null for requests that carry no data.
    i2c_smbus_ioctl_data req{rw, cmd, size, data};
    // errno is read only after a failed ioctl, because a successful call does not reset it and an
    // old value could pass for an error.
    return ioctl(fd, I2C_SMBUS, &req) == 0 ? 0 : errno;
}

// Result of one block read. A count of -1 means the read failed, which keeps it apart from a
// successful read that returned no bytes.
struct Block
{
    int err = 0;
    int count = -1;
    Bytes bytes;
};

// The length byte block[0] works both ways: it carries the wanted length n into the request and
// the length actually delivered out of it. The tests compare the two to detect short and overlong
// replies.
Block blockRead(int fd, uint8_t cmd, uint8_t n, uint32_t size = I2C_SMBUS_I2C_BLOCK_DATA)
{
    i2c_smbus_data d{};
    d.block[0] = n;
    Block b;
    b.err = smbus(fd, I2C_SMBUS_READ, cmd, size, &d);
    if (b.err == 0)
    {
        b.count = d.block[0];
        // The copy is capped at 32 bytes so that a wrong length cannot run past the union, while
        // count keeps the reported length uncapped for the test to judge.
        b.bytes.assign(d.block + 1, d.block + 1 + std::min<int>(d.block[0], I2C_SMBUS_BLOCK_MAX));
    }
    return b;
}

// The payload must fit into d.block behind its length byte. The return value is that of smbus(): 0
// or an errno.
int blockWrite(int fd, uint8_t cmd, const Bytes& bytes, uint32_t size = I2C_SMBUS_I2C_BLOCK_DATA)
{
    i2c_smbus_data d{};
    d.block[0] = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), d.block + 1);
    return smbus(fd, I2C_SMBUS_WRITE, cmd, size, &d);
}

// Asks /proc instead of the intercepted calls, so the answer comes from the kernel's own
// descriptor table.
bool fdOpen(int fd)
{
    return std::filesystem::exists("/proc/self/fd/" + std::to_string(fd));
}

// gtest builds a new fixture object for each test, so the state, transfer count and records of one
// test do not carry over into the next. Without the preloaded library the tests are skipped
// instead of failing.
class SimI2cDev : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!tovik_test::simPreloaded())
            GTEST_SKIP() << "libTovikSimPreload.so is not preloaded (run through ctest)";
        sim.useInProcess();
    }

    // Runs also after a fatal assertion has left the test body early, and before sim is destroyed,
    // so the descriptors are closed while the simulated system still exists.
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
    }

    // /dev/i2c-bus bound to addr, failing the test when that does not work.
    int bound(int bus = 1, unsigned long addr = 0x10)
    {
        int fd = open(("/dev/i2c-" + std::to_string(bus)).c_str(), O_RDWR);
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // failure the caller therefore still receives the descriptor, possibly -1.
        EXPECT_GE(fd, 0) << std::strerror(errno);
        fds.push_back(fd);
        EXPECT_EQ(0, ioctl(fd, I2C_SLAVE, addr)) << std::strerror(errno);
        return fd;
    }

    SimSystem sim;
    // Descriptors closed by TearDown. A test that closes one itself must not add it here, since
    // the number may already belong to another file.
    std::vector<int> fds;
};

// ---- descriptors

TEST_F(SimI2cDev, OpenGivesARealDescriptorThatCloseReleases)
{
    int fd = open("/dev/i2c-1", O_RDWR);
    // Numbers 0 to 2 are normally taken by the standard streams, so a real descriptor starts at 3.
    ASSERT_GE(fd, 3);
    EXPECT_TRUE(fdOpen(fd));
    EXPECT_NE(tovik_test::fdTarget(fd).find("toviksim-i2c-1"), std::string::npos);
    EXPECT_EQ(0, close(fd));
    EXPECT_FALSE(fdOpen(fd));
    // The second close must fail like one on any unused number. The trace below has exactly two
    // entries, so the failed close is not recorded.
    EXPECT_EQ(-1, close(fd));
    EXPECT_EQ(EBADF, errno);

    auto trace = sim.trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].str(), std::to_string(getpid()) + " open 1 0");
    EXPECT_EQ(trace[1].str(), std::to_string(getpid()) + " close 1");
}

TEST_F(SimI2cDev, OpenOfEachFormAndErrors)
{
    // Two different refusals: bus 3 exists in the state but is told to fail its open, while bus 2
    // is not in the state at all and gives ENOENT.
    sim.setBus(3, "open_error", "EACCES");
    struct Case
    {
        // The calls are wrapped in lambdas because open, open64, openat and openat64 are separate
        // library entry points, and a program may reach the device through any of them.
        std::function<int()> open;
        int err;
    } cases[] = {
        {[] { return open("/dev/i2c-1", O_RDWR); }, 0},
        {[] { return open("/dev/i2c/1", O_RDWR); }, 0},
        {[] { return open64("/dev/i2c-1", O_RDWR | O_CLOEXEC); }, 0},
        {[] { return openat(AT_FDCWD, "/dev/i2c-1", O_RDWR); }, 0},
        {[] { return openat64(AT_FDCWD, "/dev/i2c-1", O_RDWR); }, 0},
        {[] { return open("/dev/i2c-2", O_RDWR); }, ENOENT},
        {[] { return open("/dev/i2c-3", O_RDWR); }, EACCES},
    };
    for (const auto& c : cases)
    {
        // Cleared first so that the check for 0 notices a successful open that touches errno.
        errno = 0;
        int fd = c.open();
        if (c.err == 0)
        {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(0, errno) << "a successful open leaves errno alone";
            close(fd);
        }
        else
        {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(c.err, errno);
        }
    }
}

// What the system answers an I2C request on a descriptor that is not an I2C device; a user-mode
// emulator refuses requests it does not know before the kernel sees them.
int systemNotTty()
{
    return tovik_test::underEmulation() ? ENOSYS : ENOTTY;
}

TEST_F(SimI2cDev, OtherPathsAndUnsetStateGoToTheSystem)
{
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, ioctl(fd, I2C_FUNCS, nullptr));
    EXPECT_EQ(systemNotTty(), errno);
    close(fd);

    // From here on no state is named, so opening the I2C path must fall through to the real
    // system.
    unsetenv("TOVIKSIM_STATE");
    fd = open("/dev/i2c-1", O_RDWR);
    // Saved at once, because close() and the file system check below may overwrite errno.
    int err = errno;
    if (fd >= 0)
        close(fd);
    // The machine running the test may have a real bus 1, so the error is checked only where the
    // device node is missing.
    if (!std::filesystem::exists("/dev/i2c-1"))
    {
        EXPECT_EQ(ENOENT, err);
    }
    EXPECT_TRUE(sim.trace().empty());
}

TEST_F(SimI2cDev, DescriptorReusedBehindItsBackIsNoLongerSimulated)
{
    int fd = bound();
    int other = open("/dev/null", O_RDWR);
    // dup2 replaces the simulated file under the same number without any call to close(). A
    // simulation that trusted the number alone would go on answering for what is now /dev/null.
    ASSERT_EQ(fd, dup2(other, fd));
    close(other);
    EXPECT_EQ(-1, ioctl(fd, I2C_SLAVE, 0x10));
    EXPECT_EQ(systemNotTty(), errno);
}

// ---- ioctl argument handling

TEST_F(SimI2cDev, FuncsWritesOneUnsignedLong)
{
    // The mask does not contain SMBus block reads, which matches the EOPNOTSUPP expected for them
    // in SmbusRequestsRejectedBeforeTheBus.
    const unsigned long normal = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE |
                                 I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
                                 I2C_FUNC_SMBUS_I2C_BLOCK;
    struct Case
    {
        const char* funcs;
        int err;
        unsigned long mask;
    } cases[] = {
        {"normal", 0, normal},
        {"tenbit", 0, normal | I2C_FUNC_10BIT_ADDR},
        {"refuse", EIO, 0},
        {"refuse:EPERM", EPERM, 0},
    };
    int fd = bound();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.funcs);
        // The mode is changed while the descriptor is already open, so the answer has to follow
        // the current state and not the one at open time.
        sim.setBus(1, "funcs", c.funcs);
        // Both slots hold a pattern: the first must survive a refused request, the second must
        // survive every request.
        unsigned long out[2] = {0x5a5a5a5a, 0x5a5a5a5a};
        errno = 0;
        int rc = ioctl(fd, I2C_FUNCS, &out[0]);
        EXPECT_EQ(c.err == 0 ? 0 : -1, rc);
        EXPECT_EQ(c.err, errno);
        EXPECT_EQ(c.err == 0 ? c.mask : 0x5a5a5a5aUL, out[0]);
        EXPECT_EQ(0x5a5a5a5aUL, out[1]) << "only one unsigned long is written";
    }
}

TEST_F(SimI2cDev, SlaveAddressChecks)
{
    // A claimed address is refused with EBUSY for I2C_SLAVE but accepted for I2C_SLAVE_FORCE.
    // Forcing does not lift the range check: 0x80 stays EINVAL without ten-bit mode.
    sim.setBus(1, "claimed", "0x48 0x11");
    struct Case
    {
        unsigned long request;
        unsigned long tenbit;
        unsigned long addr;
        int err;
    } cases[] = {
        {I2C_SLAVE, 0, 0x10, 0},       {I2C_SLAVE, 0, 0x7f, 0},
        {I2C_SLAVE, 0, 0x80, EINVAL},  {I2C_SLAVE_FORCE, 0, 0x80, EINVAL},
        {I2C_SLAVE, 1, 0x80, 0},       {I2C_SLAVE, 1, 0x3ff, 0},
        {I2C_SLAVE, 1, 0x400, EINVAL}, {I2C_SLAVE, 0, 0x48, EBUSY},
        {I2C_SLAVE_FORCE, 0, 0x48, 0},
    };
    // Opened by hand because bound() would issue an extra I2C_SLAVE request, and the trace entries
    // checked below are found by position: open, TENBIT, SLAVE.
    int fd = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "addr " << c.addr << " tenbit " << c.tenbit);
        // Ten-bit mode stays set on the descriptor, so each row sets it again. Otherwise the rows
        // for 0x48 would inherit it from the row for 0x400.
        ASSERT_EQ(0, ioctl(fd, I2C_TENBIT, c.tenbit));
        errno = 0;
        EXPECT_EQ(c.err == 0 ? 0 : -1, ioctl(fd, c.request, c.addr));
        EXPECT_EQ(c.err, errno);
    }
    auto trace = sim.trace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[1].request, "TENBIT");
    EXPECT_EQ(trace[2].request, "SLAVE");
    EXPECT_EQ(trace[2].arg, 0x10u);
}

TEST_F(SimI2cDev, SmbusRequestsRejectedBeforeTheBus)
{
    int fd = bound();
    i2c_smbus_data d{};
    struct Case
    {
        const char* what;
        uint8_t rw;
        uint32_t size;
        int count; // block[0], -1: no data pointer
        int err;
    } cases[] = {
        {"size 9", I2C_SMBUS_READ, 9, 1, EINVAL},
        {"read_write 2", 2, I2C_SMBUS_BYTE_DATA, 1, EINVAL},
        {"block read of 33", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, 33, EINVAL},
        {"block write of 33", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, 33, EINVAL},
        {"broken block write of 33", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_BROKEN, 33, EINVAL},
        {"byte data without data", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, -1, EINVAL},
        {"SMBus block read", I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, 0, EOPNOTSUPP},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A count of -1 becomes 255 here, which does no harm because those rows pass a null
        // pointer instead of d.
        d.block[0] = static_cast<uint8_t>(c.count);
        EXPECT_EQ(c.err, smbus(fd, c.rw, 32, c.size, c.count < 0 ? nullptr : &d));
    }
    // The transfer counter shows where a request was stopped: the six EINVAL rows fail in argument
    // checking, and the unsupported block read is counted as a transfer.
    EXPECT_EQ(sim.get("transfers"), "1") << "none of them reached the board but the last";
}

TEST_F(SimI2cDev, AbsentAddressIsNackedWithTheBusErrno)
{
    // Selecting an address without a board succeeds; the absence shows only when a transfer goes
    // unanswered.
    int fd = bound(1, 0x11);
    EXPECT_EQ(EREMOTEIO, blockRead(fd, 32, 17).err);
    EXPECT_EQ(EREMOTEIO, smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr));
    sim.setBus(1, "nack", "ENXIO");
    EXPECT_EQ(ENXIO, blockWrite(fd, 38, Bytes(6, 1)));

    auto x = sim.xfers();
    ASSERT_EQ(x.size(), 3u);
    // After command 38 come the error and the length. The first 6 is the number of ENXIO, the
    // second the six payload bytes.
    EXPECT_EQ(x[2].str(),
              std::to_string(getpid()) + " xfer 1 0x11 W i2c_block 38 6 6 01 01 01 01 01 01")
        << "a refused write lists what it tried to send";
}

// ---- the board

TEST_F(SimI2cDev, ReadsAnswerFromTheState)
{
    sim.set("status", "0x11");
    sim.set("v1", "0x1234");
    sim.set("temp", "0x0320");
    sim.set("i5", "0xffff");
    sim.set("power_cycles_wdog", "7");
    int fd = bound();
    Block r = blockRead(fd, 32, 17);
    ASSERT_EQ(0, r.err);
    EXPECT_EQ(17, r.count);
    // Words are sent low byte first. Byte 0 is the status 0x11, then v1 0x1234 gives 34 12, the
    // default v2 207 gives cf 00, vp 834 gives 42 03 and temp 0x0320 gives 20 03. Further on, 07
    // 00 is power_cycles_wdog, 83 03 the default v5 899 and ff ff is i5.
    EXPECT_EQ(tovik_test::hex(r.bytes), "11 34 12 cf 00 42 03 20 03 03 00 07 00 83 03 ff ff");

    r = blockRead(fd, 16, 32);
    EXPECT_EQ(32, r.count);
    // The reply fills 32 bytes exactly: 3 leading bytes with the type at index 1, 16 of serial
    // number, 2 more bytes and 11 of date.
    EXPECT_EQ(std::string(r.bytes.begin() + 3, r.bytes.begin() + 19), "TKPSU-0000000001");
    EXPECT_EQ(tovik_test::hex(Bytes(r.bytes.begin(), r.bytes.begin() + 3)), "00 06 01");
    EXPECT_EQ(tovik_test::hex(Bytes(r.bytes.begin() + 19, r.bytes.begin() + 21)), "05 01");
    EXPECT_EQ(std::string(r.bytes.begin() + 21, r.bytes.end()), "Jan 05 2024");

    EXPECT_EQ(tovik_test::hex(blockRead(fd, 7, 2).bytes), "10 00");
    EXPECT_EQ(tovik_test::hex(blockRead(fd, 38, 8).bytes), "05 06 07 08 09 0a ff ff")
        << "past the reply the bus reads 0xff";
    // The requested length is 0 here, so the 32 shows that this request size ignores block[0].
    r = blockRead(fd, 32, 0, I2C_SMBUS_I2C_BLOCK_BROKEN);
    EXPECT_EQ(32, r.count) << "the old block size always reads 32";
}

TEST_F(SimI2cDev, CalibrationAnswersTheNumberSelectedLast)
{
    sim.set("calib.5", "-112.5 0.005");
    sim.set("calib_set_bits", "0x21");
    int fd = bound();
    // Reading takes two steps: command 22 selects a calibration number, and command 24 answers for
    // whichever was selected last. A read without a fresh selection would repeat the earlier
    // entry.
    ASSERT_EQ(0, blockWrite(fd, 22, {5}));
    // The 13 bytes are the number 05, the set bits 0x21 in four bytes, and two little-endian
    // floats: 00 00 e1 c2 is -112.5 and 0a d7 a3 3b is 0.005.
    EXPECT_EQ(tovik_test::hex(blockRead(fd, 24, 13).bytes),
              "05 21 00 00 00 00 00 e1 c2 0a d7 a3 3b");
    ASSERT_EQ(0, blockWrite(fd, 22, {0}));
    EXPECT_EQ(tovik_test::hex(blockRead(fd, 24, 13).bytes),
              "00 21 00 00 00 00 00 00 00 68 91 6d 3d")
        << "the default span 0.058";
}

TEST_F(SimI2cDev, WritesChangeTheBoard)
{
    struct Case
    {
        uint8_t cmd;
        Bytes payload;
        const char* key;
        const char* value;
    } cases[] = {
        {33, {1}, "fan", "1"},
        {34, {0x0a, 0, 0, 0, 0x2c, 0x01, 0, 0}, "off_delay", "300"},
        {35, {3}, "v2_ctrl", "0x03"},
        {36, {60, 5}, "wdog_signal", "5"},
        {37, {}, "wdog_resets", "1"},
        {38, {0x85, 6, 0x9b, 8, 0x89, 0x1b}, "gpio", "0x85 0x06 0x9b 0x08 0x89 0x1b"},
        {39, {}, "eeprom.gpio", "0x85 0x06 0x9b 0x08 0x89 0x1b"},
        {38, {1, 2, 3}, "gpio", "0x85 0x06 0x9b 0x08 0x89 0x1b"}, // wrong length: ignored
    };
    int fd = bound();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "command " << int(c.cmd));
        // The write succeeds on the bus even for the row with the wrong length; only the unchanged
        // key shows that the board ignored it.
        ASSERT_EQ(0, blockWrite(fd, c.cmd, c.payload));
        EXPECT_EQ(sim.get(c.key), c.value);
    }
    EXPECT_EQ(sim.get("on_delay"), "10");
    EXPECT_EQ(sim.get("eeprom.fan"), "1");
    EXPECT_EQ(sim.get("saves"), "1");
    EXPECT_EQ(tovik_test::hex(blockRead(fd, 38, 6).bytes), "85 06 9b 08 89 1b");
    EXPECT_EQ(0, blockRead(fd, 37, 1).err);
    EXPECT_EQ(sim.get("wdog_resets"), "1") << "reading code 37 resets nothing";
}

TEST_F(SimI2cDev, OtherBoardTypesAnswerTheCommonCommandsOnly)
{
    sim.set("type", "0x07");
    sim.set("type", "0x86", 1, 0x11);
    int fd = bound();
    EXPECT_EQ(0x07, blockRead(fd, 16, 32).bytes[1]);
    // An unsupported command is not an error on the bus: the read succeeds with all bytes 0xff,
    // and the write below succeeds without changing fan.
    EXPECT_EQ(Bytes(17, 0xff), blockRead(fd, 32, 17).bytes);
    ASSERT_EQ(0, blockWrite(fd, 33, {1}));
    EXPECT_EQ(sim.get("fan"), "0");
    ASSERT_EQ(0, ioctl(fd, I2C_SLAVE, 0x11));
    // Byte 13 is the low byte of the default v5, 899 or 0x0383, so a real reply is told apart from
    // 0xff filler.
    EXPECT_EQ(0x83, blockRead(fd, 32, 17).bytes[13]) << "0x86 is a PoE PSU board";
}

TEST_F(SimI2cDev, ByteAndWordTransfersAreShortBlocks)
{
    int fd = bound();
    i2c_smbus_data d{};
    ASSERT_EQ(0, smbus(fd, I2C_SMBUS_READ, 38, I2C_SMBUS_BYTE_DATA, &d));
    EXPECT_EQ(0x05, d.byte);
    ASSERT_EQ(0, smbus(fd, I2C_SMBUS_READ, 32, I2C_SMBUS_WORD_DATA, &d));
    // The first two bytes of the reply are status 0x00 and the low byte of v1, 835 or 0x0343. Read
    // as a word with the low byte first they give 0x4300.
    EXPECT_EQ(0x4300, d.word);
    ASSERT_EQ(0, smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d));
    EXPECT_EQ(0x00, d.byte) << "receive byte reads the command selected last";
    d.byte = 1;
    ASSERT_EQ(0, smbus(fd, I2C_SMBUS_WRITE, 33, I2C_SMBUS_BYTE_DATA, &d));
    EXPECT_EQ(sim.get("fan"), "1");
    // Command 39 needs no payload, so sending its number alone is enough to trigger a save.
    ASSERT_EQ(0, smbus(fd, I2C_SMBUS_WRITE, 39, I2C_SMBUS_BYTE, nullptr));
    EXPECT_EQ(sim.get("saves"), "1") << "send byte is a command-only write";
    EXPECT_EQ(0, smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr));
    EXPECT_EQ(sim.get("transfers"), "6");
}

TEST_F(SimI2cDev, StateChangesShowAtTheNextTransfer)
{
    int fd = bound();
    EXPECT_EQ(0x00, blockRead(fd, 32, 17).bytes[0]);
    sim.set("status", "0x10");
    EXPECT_EQ(0x10, blockRead(fd, 32, 17).bytes[0]);
    // A missing board and a missing bus fail differently through the same open descriptor: the
    // first is an unanswered address, the second a device that is gone.
    sim.removeBoard(1, 0x10);
    EXPECT_EQ(EREMOTEIO, blockRead(fd, 32, 17).err);
    sim.removeBus(1);
    EXPECT_EQ(ENODEV, blockRead(fd, 32, 17).err);
}

// ---- faults

TEST_F(SimI2cDev, FaultsPerCommand)
{
    struct Case
    {
        const char* key;
        const char* fault;
        uint8_t cmd;
        bool read;
        int err;
        int count;
    } cases[] = {
        {"fault.32", "errno:EIO", 32, true, EIO, -1},
        {"fault.32", "errno:110", 32, true, ETIMEDOUT, -1},
        {"fault.32", "short:16", 32, true, 0, 16},
        {"fault.32", "short:18", 32, true, 0, 18},
        {"fault.38.write", "errno:EAGAIN", 38, true, 0, 6},
        {"fault.38.write", "errno:EAGAIN", 38, false, EAGAIN, -1},
        {"fault.38.read", "errno:5", 38, false, 0, -1},
        {"fault.33", "errno:121", 33, false, EREMOTEIO, -1},
    };
    int fd = bound();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.key << "=" << c.fault << (c.read ? " read" : " write"));
        sim.set(c.key, c.fault);
        if (c.read)
        {
            Block r = blockRead(fd, c.cmd, c.cmd == 32 ? 17 : 6);
            EXPECT_EQ(c.err, r.err);
            EXPECT_EQ(c.count, r.count);
        }
        else
        {
            // Command 33 takes one byte and command 38 six. With another length the board would
            // ignore the write, and the final checks of fan and gpio would prove nothing.
            EXPECT_EQ(c.err, blockWrite(fd, c.cmd, Bytes(c.cmd == 33 ? 1 : 6, 1)));
        }
        // Removed so that the fault of one row does not also act on the next.
        sim.unset(c.key);
    }
    EXPECT_EQ(sim.get("fan"), "0") << "a failed write changes nothing";
    EXPECT_EQ(sim.get("gpio"), "0x01 0x01 0x01 0x01 0x01 0x01") << "a write faulted on reads only";
}

TEST_F(SimI2cDev, WrongCalibrationEcho)
{
    sim.set("fault.24", "echo:3");
    int fd = bound();
    ASSERT_EQ(0, blockWrite(fd, 22, {1}));
    // The reply claims number 3 although number 1 was selected, and calib_select shows that the
    // board's own selection stays correct.
    EXPECT_EQ(3, blockRead(fd, 24, 13).bytes[0]);
    EXPECT_EQ(sim.get("calib_select"), "1");
}

TEST_F(SimI2cDev, BoardVanishesFromTheNthTransfer)
{
    // Transfers are counted from 1, so the first two succeed and the third and later ones fail.
    // Failed ones still count, which gives 4 at the end.
    sim.set("fail_from", "3");
    int fd = bound();
    EXPECT_EQ(0, blockRead(fd, 16, 32).err);
    EXPECT_EQ(0, blockRead(fd, 7, 2).err);
    EXPECT_EQ(EREMOTEIO, blockRead(fd, 16, 32).err);
    EXPECT_EQ(EREMOTEIO, smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr));
    EXPECT_EQ(sim.get("transfers"), "4");
}

// ---- records

TEST_F(SimI2cDev, TransferTraceShowsWhatMovedOnTheBus)
{
    int fd = bound();
    blockRead(fd, 7, 2);
    blockWrite(fd, 36, {60, 5});
    const std::string pid = std::to_string(getpid());
    std::vector<std::string> lines;
    for (const auto& r : sim.xfers())
        lines.push_back(r.str());
    EXPECT_EQ(lines, std::vector<std::string>({pid + " xfer 1 0x10 R i2c_block 7 0 2 10 00",
                                               pid + " xfer 1 0x10 W i2c_block 36 0 2 3c 05"}));
}

TEST_F(SimI2cDev, SyslogIsCapturedFormatted)
{
    openlog("TovikPower", LOG_PID, LOG_DAEMON);
    const char* withErrno = "V2+ < minimum=%f (%m)\n"; // %m is a glibc extension
    // Must directly precede the syslog call, since %m is expanded from the errno in force at that
    // moment.
    errno = ENOENT;
    syslog(LOG_INFO, withErrno, 11.5);
    // A facility given in the call overrides the one from openlog. The backslash and the tab must
    // come back unchanged from the record.
    syslog(LOG_USER | LOG_ERR, "a\\b\tc");
    closelog();
    auto log = sim.logAll();
    // openlog and closelog are recorded as well, so the two messages are at indexes 1 and 2.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].ident, "TovikPower");
    EXPECT_EQ(log[0].options, LOG_PID);
    EXPECT_EQ(log[0].facility, LOG_DAEMON);
    EXPECT_EQ(log[1].facility, LOG_DAEMON) << "from openlog";
    EXPECT_EQ(log[1].priority, LOG_INFO);
    EXPECT_EQ(log[1].text, "V2+ < minimum=11.500000 (No such file or directory)\n");
    EXPECT_EQ(log[2].facility, LOG_USER);
    EXPECT_EQ(log[2].priority, LOG_ERR);
    EXPECT_EQ(log[2].text, "a\\b\tc");
    EXPECT_EQ(log[3].event, "closelog");
}

TEST_F(SimI2cDev, ExitStatusIsRecordedPerProcess)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        exit(7);
    int status = 0;
    // Waiting first makes sure the child has ended before its exit record is read.
    waitpid(child, &status, 0);
    EXPECT_EQ(7, WEXITSTATUS(status));
    auto exits = sim.exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].pid, child);
    EXPECT_EQ(exits[0].status, 7);
}

// ---- threads and processes

TEST_F(SimI2cDev, ConcurrentTransfersFromThreadsAndAForkedChild)
{
    constexpr int kPerThread = 100;
    std::atomic<int> failures{0};
    auto worker = [&]
    {
        int fd = open("/dev/i2c-1", O_RDWR);
        if (fd < 0 || ioctl(fd, I2C_SLAVE, 0x10) != 0)
        {
            ++failures;
            return;
        }
        for (int i = 0; i < kPerThread; ++i)
            if (blockRead(fd, 32, 17).count != 17)
                ++failures;
        close(fd);
    };
    // Opened and bound before the fork, so that the child gets a descriptor which already has its
    // address selected.
    int inherited = bound();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child has its own copy of failures, so it reports through its exit status. At most
        // 100 bad reads fit into the 8 bits that status keeps.
        int bad = 0;
        for (int i = 0; i < kPerThread; ++i)
            bad += blockRead(inherited, 38, 6).count != 6;
        // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
        // which could otherwise print test output twice.
        _exit(bad);
    }
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the child can use the descriptor it inherited";
    // Two threads and the child make 100 transfers each. An update lost between threads or
    // processes would leave the counter below 300.
    EXPECT_EQ(sim.get("transfers"), std::to_string(3 * kPerThread));
    int fromChild = 0;
    for (const auto& x : sim.xfers())
    {
        EXPECT_EQ(x.err, 0);
        fromChild += x.pid == child;
    }
    EXPECT_EQ(fromChild, kPerThread);
}

} // namespace
