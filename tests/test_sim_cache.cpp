// The preload keeps the parsed state between calls: another process that changes
// the state quickly, with values of one size (so that the file's size and, within a
// clock tick, its time stay the same), is seen at every next transfer, and its
// changes and the transfers of the process that keeps the state both survive.
#include "TovikSimState.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


namespace
{

// v1 of the readings block, or -1 when the read fails.
int readV1(int fd)
{
    i2c_smbus_data d{};
    d.block[0] = 17;
    i2c_smbus_ioctl_data req{I2C_SMBUS_READ, 32, I2C_SMBUS_I2C_BLOCK_DATA, &d};
    if (ioctl(fd, I2C_SMBUS, &req) != 0 || d.block[0] != 17)
        return -1;
    return d.block[2] | d.block[3] << 8;
}

bool readAll(int fd, void* p, size_t n)
{
    return read(fd, p, n) == static_cast<ssize_t>(n);
}

TEST(SimKeptState, AQuickWriterIsSeenAtEveryNextTransfer)
{
    if (!tovik_test::simPreloaded())
        GTEST_SKIP() << "the simulator's preload is not loaded";
    constexpr int kRounds = 400;
    tovik_test::SimSystem sim;
    sim.useInProcess();
    int fd = open("/dev/i2c-1", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x10), 0);
    ASSERT_EQ(readV1(fd), 835); // the state is now kept by this process

    int toReader[2];
    int toWriter[2];
    ASSERT_EQ(pipe(toReader), 0);
    ASSERT_EQ(pipe(toWriter), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0)
    {
        // As `TovikSim set` does it, without the preload's kept state. Two writes a
        // round, as a file system may give the second the inode the first one freed,
        // and the time of the file held still, as within one tick of a coarse clock.
        const timespec still[2] = {{1000000000, 0}, {1000000000, 0}};
        const std::string state = sim.dir() + "/state";
        for (int k = 0; k < kRounds; ++k)
        {
            int ack = 0;
            toviksim::setKey(sim.dir(), 1, 0x10, "v1", "999");
            utimensat(AT_FDCWD, state.c_str(), still, 0);
            toviksim::setKey(sim.dir(), 1, 0x10, "v1", std::to_string(100 + k % 800));
            utimensat(AT_FDCWD, state.c_str(), still, 0);
            if (write(toReader[1], &k, sizeof k) != sizeof k || !readAll(toWriter[0], &ack, sizeof ack))
                _exit(1);
        }
        _exit(0);
    }
    int missed = 0;
    for (int k = 0; k < kRounds; ++k)
    {
        int got = -1;
        ASSERT_TRUE(readAll(toReader[0], &got, sizeof got));
        int v1 = readV1(fd);
        if (v1 != 100 + k % 800 && missed++ < 5)
            ADD_FAILURE() << "round " << k << ": v1 " << v1 << " after the writer set "
                          << 100 + k % 800;
        ASSERT_EQ(write(toWriter[1], &k, sizeof k), static_cast<ssize_t>(sizeof k));
    }
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(sim.get("transfers"), std::to_string(kRounds + 1)) << "no transfer lost";
    for (int p : {toReader[0], toReader[1], toWriter[0], toWriter[1], fd})
        close(p);
}

} // namespace
