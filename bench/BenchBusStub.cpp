// A fixed-reply stand-in for /dev/i2c-1, preloaded into the peers of the
// benchmark to measure what a client costs without the simulator: the board
// at 0x10 answers with the simulator's default board (BenchBoard.h), with
// no state file, no lock and no C++ runtime. A transfer costs an ioctl that
// never reaches the kernel, so the figures are the client's own (plus its
// open of /dev/null). TOVIK_BENCH_BUS_HZ makes each transfer sleep its bits
// on the wire at that clock, as TovikSim's bus_speed does.
#include "BenchBoard.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

// Stands in for one I2C bus by wrapping the C library's open, close and ioctl calls. Opening a bus
// path yields a real descriptor on /dev/null, marked in a table indexed by descriptor; ioctl looks
// it up there and answers marked ones itself, while other calls go to the next definition of the
// symbol. A transfer runs from busIoctl to smbus, which sleeps for the wire time if a clock is set
// and then copies a constant reply. The selected address belongs to each descriptor, but the
// calibration selection is shared by the process.
constexpr unsigned long kFuncs = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE |
                                 I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
                                 I2C_FUNC_SMBUS_I2C_BLOCK;
using tovik_bench::kBoardAddr;
// Size of the table; openBus refuses descriptors at or above it, so indexing by an accepted one
// stays in range.
constexpr int kMaxFd = 1024;

struct Client
{
    bool open = false;
    unsigned long addr = 0;
};
std::array<Client, kMaxFd> clients;
// Kept once for the process, as a register of the board: a selection written through one
// descriptor shows in reads of command 24 through another.
std::uint8_t calibSelect = 0;

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

// RTLD_NEXT finds the definition after this library; a plain call to open from here would come
// back to the wrapper. Without a next definition there is nothing to forward to, so it aborts.
template <typename Fn> Fn next(const char* name)
{
    void* p = dlsym(RTLD_NEXT, name);
    if (p == nullptr)
        abort();
    return reinterpret_cast<Fn>(p);
}

bool isBusPath(const char* path)
{
    return path != nullptr &&
           (std::strcmp(path, "/dev/i2c-1") == 0 || std::strcmp(path, "/dev/i2c/1") == 0);
}

int openBus(int flags)
{
    static const OpenFn realOpen = next<OpenFn>("open");
    // Opening /dev/null makes the kernel assign a genuine, unused descriptor number. Only
    // O_CLOEXEC is carried over from the caller's flags.
    const int fd = realOpen("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= kMaxFd)
    {
        static const CloseFn realClose = next<CloseFn>("close");
        realClose(fd);
        errno = EMFILE;
        return -1;
    }
    if (fd >= 0)
        clients[static_cast<std::size_t>(fd)] = Client{true, 0};
    return fd;
}

Client* clientOf(int fd)
{
    if (fd < 0 || fd >= kMaxFd || !clients[static_cast<std::size_t>(fd)].open)
        return nullptr;
    return &clients[static_cast<std::size_t>(fd)];
}

// Bits on the wire as TovikSim/README.md counts them, for the sizes the peers use.
unsigned long wireBits(std::uint32_t size, bool read, unsigned long count)
{
    unsigned long written = 1;
    unsigned long got = 0;
    if (size == I2C_SMBUS_I2C_BLOCK_DATA)
        (read ? got : written) += count;
    else if (size == I2C_SMBUS_BYTE_DATA)
        (read ? got : written) += 1;
    else if (size == I2C_SMBUS_WORD_DATA)
        (read ? got : written) += 2;
    // Start bit, address byte and written bytes at 9 bits each with their acknowledge, then for
    // reads a repeated start, the address again and the data, then stop. A byte-data read is 1 + 9
    // + 9 + (1 + 9 + 9) + 1 = 39 bits; a byte-data write is 1 + 9 + 18 + 1 = 29.
    return 1 + 9 + 9 * written + (got > 0 ? 1 + 9 + 9 * got : 0) + 1;
}

void holdBus(unsigned long bits)
{
    // Read from the environment once, at the first transfer; unset or 0 means no sleeping.
    static const unsigned long hz = []
    {
        const char* v = getenv("TOVIK_BENCH_BUS_HZ");
        return v != nullptr ? strtoul(v, nullptr, 10) : 0UL;
    }();
    if (hz == 0)
        return;
    // The usual timer slack of about 50 microseconds would distort such short sleeps, so it is cut
    // to 1 ns and put back afterwards.
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // Adding hz / 2 rounds to the nearest nanosecond: 39 bits at 100000 Hz give 390000 ns.
    const unsigned long ns = (bits * 1000000000UL + hz / 2) / hz;
    timespec t{static_cast<time_t>(ns / 1000000000UL), static_cast<long>(ns % 1000000000UL)};
    // The remaining time is written back into t, so a sleep broken by a signal continues instead
    // of starting over. clock_nanosleep returns the error itself and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR)
    {
    }
    if (slack > 0)
        (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
}

// Returns 0 or a positive errno value, which busIoctl turns into -1 and errno.
int smbus(const Client& c, const i2c_smbus_ioctl_data* req)
{
    if (req == nullptr || (req->data == nullptr && req->size != I2C_SMBUS_QUICK))
        return EINVAL;
    const bool read = req->read_write == I2C_SMBUS_READ;
    // The broken form (Python's smbus writes with it) is an I2C block that reads 32 bytes.
    const std::uint32_t size =
        req->size == I2C_SMBUS_I2C_BLOCK_BROKEN ? I2C_SMBUS_I2C_BLOCK_DATA : req->size;
    unsigned long count = req->data != nullptr ? req->data->block[0] : 0;
    if (req->size == I2C_SMBUS_I2C_BLOCK_BROKEN && read)
        count = I2C_SMBUS_BLOCK_MAX;
    // The length comes from the caller's first byte, which can be up to 255, while the reply holds
    // 32 bytes. This bound keeps the memcpy below in range.
    if (size == I2C_SMBUS_I2C_BLOCK_DATA && count > I2C_SMBUS_BLOCK_MAX)
        return EINVAL;
    if (c.addr != kBoardAddr)
    {
        // An unanswered address still costs a start, one address byte and a stop, 11 bits.
        holdBus(1 + 9 + 1);
        return EREMOTEIO;
    }
    holdBus(wireBits(size, read, count));
    if (!read)
    {
        // The selection can arrive as a one-byte block, with its value after the length, or as
        // plain byte data; both must update it.
        if (req->command == 22 && size == I2C_SMBUS_I2C_BLOCK_DATA && count == 1)
            calibSelect = req->data->block[1];
        if (req->command == 22 && size == I2C_SMBUS_BYTE_DATA)
            calibSelect = req->data->byte;
        return 0;
    }
    const tovik_bench::Reply r = tovik_bench::reply(req->command, calibSelect);
    if (size == I2C_SMBUS_I2C_BLOCK_DATA)
    {
        req->data->block[0] = static_cast<std::uint8_t>(count);
        std::memcpy(req->data->block + 1, r.data(), count);
    }
    else if (size == I2C_SMBUS_BYTE_DATA)
        req->data->byte = r[0];
    else if (size == I2C_SMBUS_WORD_DATA)
        req->data->word = static_cast<std::uint16_t>(r[0] | r[1] << 8);
    else if (size != I2C_SMBUS_QUICK)
        return EOPNOTSUPP;
    return 0;
}

int busIoctl(Client& c, unsigned long request, void* arg)
{
    int err = 0;
    switch (request)
    {
    case I2C_FUNCS:
        *static_cast<unsigned long*>(arg) = kFuncs;
        break;
    // Accepted without effect, so clients that set these options carry on.
    case I2C_TENBIT:
    case I2C_RETRIES:
    case I2C_TIMEOUT:
    case I2C_PEC:
        break;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        // Here arg is the address itself and not a pointer, so it is compared as a number and
        // never dereferenced.
        if (reinterpret_cast<unsigned long>(arg) > 0x7f)
            err = EINVAL;
        else
            c.addr = reinterpret_cast<unsigned long>(arg);
        break;
    case I2C_SMBUS:
        err = smbus(c, static_cast<const i2c_smbus_ioctl_data*>(arg));
        break;
    default:
        err = ENOTTY;
        break;
    }
    if (err != 0)
    {
        errno = err;
        return -1;
    }
    return 0;
}

int modeOf(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, int) : 0;
}

// What every open wrapper does: the bus, or the next definition's open.
template <typename Real> int openVia(const char* path, int flags, const Real& real)
{
    // Only the exact bus paths are caught; real is called for other paths and holds the caller's
    // original arguments.
    return isBusPath(path) ? openBus(flags) : real();
}

} // namespace

extern "C"
{

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    static const OpenFn realOpen = next<OpenFn>("open");
    return openVia(path, flags, [&] { return realOpen(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    static const OpenFn realOpen64 = next<OpenFn>("open64");
    return openVia(path, flags, [&] { return realOpen64(path, flags, mode); });
}

int openat(int dirFd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    static const OpenatFn realOpenat = next<OpenatFn>("openat");
    // dirFd plays no part in the match, because the bus paths are absolute.
    return openVia(path, flags, [&] { return realOpenat(dirFd, path, flags, mode); });
}

int openat64(int dirFd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    static const OpenatFn realOpenat64 = next<OpenatFn>("openat64");
    return openVia(path, flags, [&] { return realOpenat64(dirFd, path, flags, mode); });
}

// Programs built with _FORTIFY_SOURCE may call this symbol instead of open, and would otherwise
// get past the wrapper.
int __open_2(const char* path, int flags)
{
    return open(path, flags);
}

int __open64_2(const char* path, int flags)
{
    return open64(path, flags);
}

int close(int fd)
{
    // Cleared before the real close: once the number is released another thread may reopen it, and
    // clearing later would wipe the new entry.
    if (Client* c = clientOf(fd))
        c->open = false;
    static const CloseFn realClose = next<CloseFn>("close");
    return realClose(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // Fetched as a pointer whatever the request, then interpreted by busIoctl or passed on
    // unchanged.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (Client* c = clientOf(fd))
        return busIoctl(*c, request, arg);
    static const IoctlFn realIoctl = next<IoctlFn>("ioctl");
    return realIoctl(fd, request, arg);
}

} // extern "C"
