// I2C device access through Linux i2c-dev: every exchange is one SMBus I2C-block transfer.
#include "TovikI2c.h"
#include "TovikI2cGuard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
// Room to spare: "/dev/i2c-" takes 9 characters, so even a ten-digit channel ends at 19 plus the
// terminator.
constexpr uint_t kPathBufferSize = 32;

bool isConstructed(const TovikI2cCtrl_t* pCtrl)
{
    return pCtrl != nullptr && pCtrl->configuredFlg == 1;
}

// A constructed record that has not been opened, or has been closed, holds -1 and fails here, so
// register access on it returns -EINVAL without touching the bus.
bool isOpen(const TovikI2cCtrl_t* pCtrl)
{
    return isConstructed(pCtrl) && pCtrl->handle >= 0;
}

// Keeps the later memcpy inside the SMBus block, which holds one count byte and 32 data bytes: a
// length of 40 becomes 32.
uint_t clampToBlock(uint_t length)
{
    return std::min<uint_t>(length, I2C_SMBUS_BLOCK_MAX);
}

// Closes whatever descriptor the record holds; used once the caller has taken its error code.
void releaseDescriptor(TovikI2cCtrl_t* pCtrl)
{
    // The flag is tested first because the handle of an unconstructed record means nothing; a
    // zeroed one would name descriptor 0, the standard input.
    if (pCtrl->configuredFlg == 1 && pCtrl->handle != -1)
    {
        (void)close(pCtrl->handle);
        pCtrl->handle = -1;
    }
}

// The one-shot forms compare against the unclamped length, so a length above 32 reports EIO.
template <typename Transfer>
int_t oneShot(TovikI2cChannel_t channel, uint16_t i2cAddress, uint_t length, uint_t tenBitAddr,
              Transfer transfer)
{
    // Constructed here so that TovikI2cOpen accepts it. Its destructor closes the device on each
    // return below and does nothing when the open failed.
    TovikI2cScopedRecord guard;
    const int_t openResult = TovikI2cOpen(&guard.ctrl, channel, i2cAddress, tenBitAddr);
    if (openResult != 0)
    {
        // TovikI2cOpen reports positive errno values; the sign is turned so that callers can tell
        // an error from a byte count.
        return -openResult;
    }
    const int_t count = transfer(&guard.ctrl);
    // The exchange has already happened at this point. A read that wanted 8 bytes and got 5 has
    // stored those 5 in the caller's buffer before -EIO is returned.
    if (count >= 0 && static_cast<uint_t>(count) != length)
    {
        return -EIO;
    }
    return count;
}
} // namespace

// Hands back the plain ioctl result and leaves errno set, so callers must take errno before making
// another call. On a read the kernel puts the answer into pData.
static int_t tovikI2cSmbusAccess(int_t handle, char_t rw, uint8_t command, int_t size,
                                 union i2c_smbus_data* pData)
{
    struct i2c_smbus_ioctl_data request
    {
    };
    request.read_write = static_cast<__u8>(rw);
    request.command = command;
    request.size = static_cast<__u32>(size);
    request.data = pData;
    return ioctl(handle, I2C_SMBUS, &request);
}

// The record must be zeroed or already constructed, since its flag is read before it is set.
// Constructing an open record again closes its descriptor first, so none is leaked.
int_t TovikI2cConstruct(TovikI2cCtrl_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    releaseDescriptor(pCtrl);
    pCtrl->handle = -1;
    pCtrl->configuredFlg = 1;
    return 0;
}

// Returns 0 or a positive errno value. Each failure after the device was opened closes it again
// and puts the handle back to -1, so a failed record counts as closed and can be opened later.
int_t TovikI2cOpen(TovikI2cCtrl_t* pCtrl, uint_t channel, uint16_t address, uint_t tenBitAddr)
{
    if (!isConstructed(pCtrl))
    {
        return EIO;
    }
    if (channel > TOVIK_I2C_CHAN_5)
    {
        return EINVAL;
    }
    std::array<char_t, kPathBufferSize> path{};
    (void)snprintf(path.data(), path.size() - 1, "/dev/i2c-%u", channel);

    pCtrl->handle = open(path.data(), O_RDWR);
    if (pCtrl->handle < 0)
    {
        const int_t error = errno;
        pCtrl->handle = -1;
        return error;
    }
    // The system's errno for a refused capability query is not meaningful to callers.
    if (ioctl(pCtrl->handle, I2C_FUNCS, &pCtrl->functions) < 0)
    {
        releaseDescriptor(pCtrl);
        return EINVAL;
    }
    if (tenBitAddr == 1 && (pCtrl->functions & I2C_FUNC_10BIT_ADDR) == 0)
    {
        releaseDescriptor(pCtrl);
        return EOPNOTSUPP;
    }
    // The addressing mode goes first because the kernel checks the address against it: 0x150 is
    // refused while the mode is still seven-bit. If the first call fails the second is skipped, so
    // errno belongs to the one that failed.
    if (ioctl(pCtrl->handle, I2C_TENBIT, static_cast<unsigned long>(tenBitAddr)) < 0 ||
        ioctl(pCtrl->handle, I2C_SLAVE, static_cast<unsigned long>(address)) < 0)
    {
        // Saved before the release, because close may overwrite errno.
        const int_t error = errno;
        releaseDescriptor(pCtrl);
        return error;
    }
    pCtrl->address = address;
    pCtrl->channel = channel;
    pCtrl->tenBitAddr = tenBitAddr;
    return 0;
}

int_t TovikI2cClose(TovikI2cCtrl_t* pCtrl)
{
    if (!isConstructed(pCtrl))
    {
        return EIO;
    }
    // Closing twice is harmless, which lets a scoped record be closed by hand before its
    // destructor runs.
    if (pCtrl->handle == -1)
    {
        return 0;
    }
    const int_t result = close(pCtrl->handle) == 0 ? 0 : errno;
    // Cleared even when close reports an error: Linux has released the number by then, and a
    // second close could hit a descriptor opened since.
    pCtrl->handle = -1;
    return result;
}

// Returns the count found in the reply or a negative errno value. The count may differ from
// length, and comparing the two is left to the caller.
int_t TovikI2cReadReg(const TovikI2cCtrl_t* pCtrl, uint8_t devReg, uint8_t* pData, uint_t length)
{
    const uint_t count = clampToBlock(length);
    if (!isOpen(pCtrl) || (pData == nullptr && count > 0))
    {
        return -EINVAL;
    }
    union i2c_smbus_data data
    {
    };
    // The first byte works both ways: going in it tells the kernel how many bytes to read, coming
    // back it holds how many arrived.
    data.block[0] = static_cast<__u8>(count);
    if (tovikI2cSmbusAccess(pCtrl->handle, I2C_SMBUS_READ, devReg, I2C_SMBUS_I2C_BLOCK_DATA,
                            &data) < 0)
    {
        return -errno;
    }
    const uint_t received = data.block[0];
    // Protects the caller's buffer: if 8 bytes were asked for and the reply claims 10, 8 are
    // copied and 10 is returned.
    const uint_t copied = std::min(received, count);
    if (copied > 0)
    {
        std::memcpy(pData, &data.block[1], copied);
    }
    return static_cast<int_t>(received);
}

// Returns the clamped count, so a length of 40 sends the first 32 bytes and returns 32; a caller
// must compare to notice the cut.
int_t TovikI2cWriteReg(const TovikI2cCtrl_t* pCtrl, uint8_t devReg, const uint8_t* pData,
                       uint_t length)
{
    const uint_t count = clampToBlock(length);
    if (!isOpen(pCtrl) || (pData == nullptr && count > 0))
    {
        return -EINVAL;
    }
    union i2c_smbus_data data
    {
    };
    // A null pData is allowed with length 0, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (count > 0)
    {
        std::memcpy(&data.block[1], pData, count);
    }
    data.block[0] = static_cast<__u8>(count);
    if (tovikI2cSmbusAccess(pCtrl->handle, I2C_SMBUS_WRITE, devReg, I2C_SMBUS_I2C_BLOCK_DATA,
                            &data) < 0)
    {
        return -errno;
    }
    return data.block[0];
}

// Success returns exactly length, anything else is a negative errno value. The lambda can capture
// by reference because oneShot runs it before returning.
int_t TovikI2cRead(TovikI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg, uint8_t* pData,
                   uint_t length, uint_t tenBitAddr)
{
    return oneShot(channel, i2cAddress, length, tenBitAddr,
                   [&](const TovikI2cCtrl_t* pCtrl)
                   { return TovikI2cReadReg(pCtrl, devReg, pData, length); });
}

int_t TovikI2cWrite(TovikI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg,
                    const uint8_t* pData, uint_t length, uint_t tenBitAddr)
{
    return oneShot(channel, i2cAddress, length, tenBitAddr,
                   [&](const TovikI2cCtrl_t* pCtrl)
                   { return TovikI2cWriteReg(pCtrl, devReg, pData, length); });
}
