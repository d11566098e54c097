// The simulator's bus time (bus_speed, bus_time_ns): each transfer is charged
// the bits the kernel's SMBus emulation puts on the wire, and lasts that long.
#include "TovikSimState.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace
{

using tovik_test::SimSystem;

// Holds one simulated system and one open descriptor on its bus 1 for each test. The tests set the
// bus keys, send transfers with xfer() and read the accumulated charge back with busTimeNs().
class SimBusTime : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip in SetUp returns at once and keeps the test body from running, so without the
        // preload the open below never reaches a real bus of the machine.
        if (!tovik_test::simPreloaded())
            GTEST_SKIP() << "libTovikSimPreload.so is not preloaded (run through ctest)";
        sim.useInProcess();
        fd = open("/dev/i2c-1", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        // TearDown runs after a skipped or failed SetUp too, and fd is then still negative.
        if (fd >= 0)
            close(fd);
    }

    // The total charged to bus 1 so far, or -1 while the key doesn't exist. That keeps "never
    // charged" apart from a counter that was reset to 0.
    long long busTimeNs() const
    {
        auto v = toviksim::getKey(sim.dir(), 1, toviksim::kBus, "bus_time_ns");
        return v ? std::stoll(*v) : -1;
    }

    // errno of one transfer to addr, 0 on success.
    int xfer(unsigned long addr, uint8_t rw, uint8_t cmd, uint32_t size, uint8_t count)
    {
        if (ioctl(fd, I2C_SLAVE, addr) != 0)
            return errno;
        i2c_smbus_data d{};
        // The first byte of block is the length of an I2C block transfer. The data is a union, so
        // for byte and word transfers the same place holds the value, and the cases here pass 0
        // for those.
        d.block[0] = count;
        i2c_smbus_ioctl_data req{rw, cmd, size, &d};
        return ioctl(fd, I2C_SMBUS, &req) == 0 ? 0 : errno;
    }

    SimSystem sim;
    int fd = -1;
};

struct WireCase
{
    const char* what;
    unsigned long addr;
    uint8_t rw;
    uint8_t cmd;
    uint32_t size;
    uint8_t count;
    // The expected errno, 0 for success. A failing transfer may still cost bits: an address
    // without acknowledge is charged its start, address byte and stop, 11 bits, while a count of
    // 33 is refused before anything is sent and costs none.
    int err;
    long bits;
};

// Start and stop are one bit each, every byte nine with its acknowledge; a read
// adds a repeated start and the address again after the command byte.
constexpr WireCase kWireCases[] = {
    {"readings block read", 0x10, I2C_SMBUS_READ, 32, I2C_SMBUS_I2C_BLOCK_DATA, 17, 0,
     1 + 9 + 9 + 1 + 9 + 17 * 9 + 1},
    {"calibration select", 0x10, I2C_SMBUS_WRITE, 22, I2C_SMBUS_I2C_BLOCK_DATA, 1, 0,
     1 + 9 + 9 + 9 + 1},
    {"command alone", 0x10, I2C_SMBUS_WRITE, 37, I2C_SMBUS_I2C_BLOCK_DATA, 0, 0, 1 + 9 + 9 + 1},
    {"broken block read", 0x10, I2C_SMBUS_READ, 16, I2C_SMBUS_I2C_BLOCK_BROKEN, 0, 0,
     1 + 9 + 9 + 1 + 9 + 32 * 9 + 1},
    {"byte data read", 0x10, I2C_SMBUS_READ, 7, I2C_SMBUS_BYTE_DATA, 0, 0,
     1 + 9 + 9 + 1 + 9 + 9 + 1},
    {"word data write", 0x10, I2C_SMBUS_WRITE, 33, I2C_SMBUS_WORD_DATA, 0, 0,
     1 + 9 + 9 + 18 + 1},
    {"receive byte", 0x10, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, 0, 0, 1 + 9 + 9 + 1},
    {"quick", 0x10, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, 0, 0, 1 + 9 + 1},
    {"address nobody acknowledges", 0x11, I2C_SMBUS_READ, 32, I2C_SMBUS_I2C_BLOCK_DATA, 17,
     EREMOTEIO, 1 + 9 + 1},
    {"refused before the bus", 0x10, I2C_SMBUS_READ, 32, I2C_SMBUS_I2C_BLOCK_DATA, 33, EINVAL,
     0},
};

TEST_F(SimBusTime, EachTransferIsChargedItsBitsOnTheWire)
{
    sim.setBus(1, "bus_speed", "100000");
    for (const auto& c : kWireCases)
    {
        SCOPED_TRACE(c.what);
        // The counter adds up over the cases, so each is measured as a difference. Before the
        // first charge busTimeNs() gives -1, which has to count as 0 or the first case would come
        // out 1 ns too long.
        const long long before = std::max(busTimeNs(), 0LL);
        EXPECT_EQ(c.err, xfer(c.addr, c.rw, c.cmd, c.size, c.count));
        // At 100000 Hz the 183 bits of the readings block read make 1830000 ns, and the 29 of the
        // calibration select 290000 ns.
        EXPECT_EQ(c.bits * 10000, std::max(busTimeNs(), 0LL) - before); // 10 us a bit
    }
}

TEST_F(SimBusTime, TransferLastsItsBusTimeAtTheSetClock)
{
    sim.setBus(1, "bus_speed", "400000");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, xfer(0x10, I2C_SMBUS_READ, 32, I2C_SMBUS_I2C_BLOCK_DATA, 17));
    const auto took = std::chrono::steady_clock::now() - start;
    // One bit takes 2500 ns at 400 kHz, so the transfer is charged 457500 ns. The system is new,
    // so the whole counter belongs to this one transfer.
    EXPECT_EQ(183 * 2500, busTimeNs());
    // Just a lower bound, as the scheduler may make the call last longer than the bus time.
    EXPECT_GE(took, std::chrono::nanoseconds(183 * 2500));
    // The transfer itself is unchanged.
    auto xfers = sim.xfers();
    ASSERT_FALSE(xfers.empty());
    EXPECT_EQ(0, xfers.back().err);
    EXPECT_EQ(17u, xfers.back().data.size());
}

TEST_F(SimBusTime, WithoutABusSpeedNothingIsCharged)
{
    ASSERT_EQ(0, xfer(0x10, I2C_SMBUS_READ, 32, I2C_SMBUS_I2C_BLOCK_DATA, 17));
    // The key must be absent, not zero. The same is asked below for a speed of "0", which counts
    // as no speed set.
    EXPECT_FALSE(toviksim::getKey(sim.dir(), 1, toviksim::kBus, "bus_time_ns"));
    sim.setBus(1, "bus_speed", "0");
    ASSERT_EQ(0, xfer(0x10, I2C_SMBUS_READ, 32, I2C_SMBUS_I2C_BLOCK_DATA, 17));
    EXPECT_FALSE(toviksim::getKey(sim.dir(), 1, toviksim::kBus, "bus_time_ns"));
}

TEST_F(SimBusTime, TheCounterCanBeResetAndRefusesWhatIsNotANumber)
{
    sim.setBus(1, "bus_speed", "100000");
    ASSERT_EQ(0, xfer(0x10, I2C_SMBUS_WRITE, 37, I2C_SMBUS_I2C_BLOCK_DATA, 0));
    sim.setBus(1, "bus_time_ns", "0");
    ASSERT_EQ(0, xfer(0x10, I2C_SMBUS_WRITE, 37, I2C_SMBUS_I2C_BLOCK_DATA, 0));
    // Each command alone is 1 + 9 + 9 + 1 = 20 bits. Had the reset not taken effect, the two
    // transfers would add up to 400000 ns.
    EXPECT_EQ(20 * 10000, busTimeNs());
    // Setting the keys is where bad values are refused, so a wrong word shows up here as an
    // exception and not later during a transfer.
    EXPECT_THROW(sim.setBus(1, "bus_time_ns", "soon"), toviksim::Error);
    EXPECT_THROW(sim.setBus(1, "bus_speed", "fast"), toviksim::Error);
}

} // namespace
