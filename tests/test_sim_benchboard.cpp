// The bench's fixed-reply stub answers with the simulator's default board: every
// command's reply, and every calibration, read through the simulator here and
// taken from the stub's constants must be the same bytes.
#include "../bench/BenchBoard.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>


namespace
{

std::vector<uint8_t> readBlock(int fd, uint8_t cmd, uint8_t n)
{
    i2c_smbus_data d{};
    d.block[0] = n;
    i2c_smbus_ioctl_data req{I2C_SMBUS_READ, cmd, I2C_SMBUS_I2C_BLOCK_DATA, &d};
    if (ioctl(fd, I2C_SMBUS, &req) != 0)
        return {};
    return {d.block + 1, d.block + 1 + d.block[0]};
}

TEST(SimBenchBoard, StubRepliesAreTheDefaultBoards)
{
    if (!tovik_test::simPreloaded())
        GTEST_SKIP() << "the simulator's preload is not loaded";
    tovik_test::SimSystem sim;
    sim.useInProcess();
    int fd = open("/dev/i2c-1", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, tovik_bench::kBoardAddr), 0);
    for (int cmd = 0; cmd < 256; ++cmd)
    {
        auto want = tovik_bench::reply(static_cast<uint8_t>(cmd), 0);
        EXPECT_EQ(readBlock(fd, static_cast<uint8_t>(cmd), 32),
                  std::vector<uint8_t>(want.begin(), want.end()))
            << "command " << cmd;
    }
    for (uint8_t number = 0; number < 16; ++number)
    {
        i2c_smbus_data d{};
        d.byte = number;
        i2c_smbus_ioctl_data req{I2C_SMBUS_WRITE, 22, I2C_SMBUS_BYTE_DATA, &d};
        ASSERT_EQ(ioctl(fd, I2C_SMBUS, &req), 0);
        auto want = tovik_bench::reply(24, number);
        EXPECT_EQ(readBlock(fd, 24, 13), std::vector<uint8_t>(want.begin(), want.begin() + 13))
            << "calibration " << int(number);
    }
    close(fd);
}

} // namespace
