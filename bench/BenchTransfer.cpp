// One readings transfer (command 32, 17 bytes from board 0 at 0x10 on bus 1),
// by the library and by Debian's libi2c, on whatever answers /dev/i2c-1: run
// by bench/run under the TovikSim preload or the bench's fixed-reply stub.
// Two pairs: a whole operation as each client makes it (open, configure,
// transfer, close), and the bare transfer on a descriptor already open.
#include "TovikI2c.h"
#include "TovikPoePsu.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C"
{
#include <i2c/smbus.h>
}

namespace
{

constexpr uint_t kBus = 1;
constexpr uint16_t kAddress = 0x10;
constexpr uint8_t kReadings = TKBC_ACT_POEPSU_READINGS;
constexpr uint_t kReadingsLength = 17;

// The library's readings operation, as the daemon makes it every second.
void BM_TovikPoePsuGetReadings(benchmark::State& state)
{
    TovikPoePsuCtrl_t psu{};
    if (TovikPoePsuConstruct(&psu, kBus, kAddress) != 0)
    {
        state.SkipWithError("no PoE PSU board at 0x10 on /dev/i2c-1");
        return;
    }
    for (auto _ : state)
    {
        if (TovikPoePsuGetReadings(&psu) != 0)
        {
            state.SkipWithError("TovikPoePsuGetReadings failed");
            break;
        }
        benchmark::DoNotOptimize(psu.readings);
    }
}
BENCHMARK(BM_TovikPoePsuGetReadings);

// What a libi2c client such as i2cget does for one read: open, bind, read, close.
void BM_Libi2cOpenReadClose(benchmark::State& state)
{
    uint8_t data[I2C_SMBUS_BLOCK_MAX];
    for (auto _ : state)
    {
        const int fd = open("/dev/i2c-1", O_RDWR);
        if (fd < 0 || ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(kAddress)) < 0 ||
            i2c_smbus_read_i2c_block_data(fd, kReadings, kReadingsLength, data) !=
                static_cast<int>(kReadingsLength))
        {
            state.SkipWithError(std::strerror(errno));
            if (fd >= 0)
                close(fd);
            break;
        }
        close(fd);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_Libi2cOpenReadClose);

// The library's transfer alone, on a record kept open.
void BM_TovikI2cReadReg(benchmark::State& state)
{
    TovikI2cCtrl_t i2c{};
    if (TovikI2cConstruct(&i2c) != 0 || TovikI2cOpen(&i2c, kBus, kAddress, 0) != 0)
    {
        state.SkipWithError("cannot open /dev/i2c-1");
        return;
    }
    uint8_t data[I2C_SMBUS_BLOCK_MAX];
    for (auto _ : state)
    {
        if (TovikI2cReadReg(&i2c, kReadings, data, kReadingsLength) !=
            static_cast<int_t>(kReadingsLength))
        {
            state.SkipWithError("TovikI2cReadReg failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    (void)TovikI2cClose(&i2c);
}
BENCHMARK(BM_TovikI2cReadReg);

// libi2c's transfer alone, on a descriptor kept open (a Python smbus loop does this).
void BM_Libi2cReadI2cBlockData(benchmark::State& state)
{
    const int fd = open("/dev/i2c-1", O_RDWR);
    if (fd < 0 || ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(kAddress)) < 0)
    {
        state.SkipWithError(std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    uint8_t data[I2C_SMBUS_BLOCK_MAX];
    for (auto _ : state)
    {
        if (i2c_smbus_read_i2c_block_data(fd, kReadings, kReadingsLength, data) !=
            static_cast<int>(kReadingsLength))
        {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    close(fd);
}
BENCHMARK(BM_Libi2cReadI2cBlockData);

} // namespace

BENCHMARK_MAIN();
