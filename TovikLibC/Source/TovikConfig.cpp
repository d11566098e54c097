// Configuration handle on one board: the board-common information and base-address reads.
#include "TovikConfig.h"

#include "TovikByteOrder.h"
#include <cerrno>
#include <cstring>

namespace
{
// Turns two register reads on an opened I2C handle into one board record. After a successful
// initialise, the information read fetches the 32-byte block, decodes it by the offsets below and
// goes on to the base-address read, which fills a field the block does not carry. Failures come
// back as positive errno values.
constexpr uint_t kModeOffset = 0;
constexpr uint_t kTypeOffset = 1;
constexpr uint_t kRevisionOffset = 2;
constexpr uint_t kSerialOffset = 3;
constexpr uint_t kSerialLength = 16;
constexpr uint_t kVersionOffset = 19;
constexpr uint_t kDateOffset = 21;
constexpr uint_t kDateLength = 11;

// A negative transfer result is a negated errno; any other count than expected is a short reply.
int_t tovikConfigReadExactly(const TovikConfigCtrl_t* pCtrl, uint8_t command, uint8_t* pBuffer,
                             uint_t length)
{
    if (pCtrl == nullptr)
    {
        return EINVAL;
    }
    const int_t count = TovikI2cReadReg(&pCtrl->i2cCtrl, command, pBuffer, length);
    if (count < 0)
    {
        return -count;
    }
    // Negative counts have returned by now, so the cast cannot wrap; 20 bytes for a 32-byte
    // request give EIO.
    return (static_cast<uint_t>(count) == length) ? 0 : EIO;
}

void tovikConfigFillInfo(const uint8_t* pBlock, TovikBcInfoSettings_t* pSettings)
{
    pSettings->boardMode = pBlock[kModeOffset];
    pSettings->boardType = pBlock[kTypeOffset];
    pSettings->boardRevision = pBlock[kRevisionOffset];
    std::memcpy(pSettings->serialNumber, &pBlock[kSerialOffset], kSerialLength);
    pSettings->serialNumber[kSerialLength] = 0;
    pSettings->swVersion = tovik_byte_order::getU16Le(&pBlock[kVersionOffset]);
    std::memcpy(pSettings->swDate, &pBlock[kDateOffset], kDateLength);
    pSettings->swDate[kDateLength] = 0;
    // Stays 0 until the follow-up read succeeds; if that fails, the caller gets an error with
    // boardFoundFlg already 1.
    pSettings->i2cBaseAddress = 0;
    pSettings->boardFoundFlg = 1;
}

// Clears the record before the transfer, so a failed read or a null pCtrl leaves boardFoundFlg 0,
// not stale data. The caller must have checked pSettings for null.
int_t tovikConfigGetInfo(const TovikConfigCtrl_t* pCtrl, TovikBcInfoSettings_t* pSettings,
                         TovikBcAction_t action)
{
    *pSettings = {};
    uint8_t block[TKBC_INFO_LENGTH] = {};
    const int_t result = tovikConfigReadExactly(pCtrl, action, block, TKBC_INFO_LENGTH);
    if (result != 0)
    {
        return result;
    }
    tovikConfigFillInfo(block, pSettings);
    return 0;
}
} // namespace

static_assert(sizeof(TovikBcInfoSettings_t::serialNumber) == kSerialLength + 1);
static_assert(sizeof(TovikBcInfoSettings_t::swDate) == kDateLength + 1);
// The date is the last field and must end exactly with the block: 21 + 11 = 32.
static_assert(kDateOffset + kDateLength == TKBC_INFO_LENGTH);

int_t TovikConfigInitialise(TovikConfigCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    (void)TovikI2cConstruct(&pCtrl->i2cCtrl);
    return TovikI2cOpen(&pCtrl->i2cCtrl, i2cChannel, i2cAddress, 0);
}

int_t TovikConfigClose(TovikConfigCtrl_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    return TovikI2cClose(&pCtrl->i2cCtrl);
}

int_t TovikConfigGetInfo(const TovikConfigCtrl_t* pCtrl, TovikBcInfoSettings_t* pSettings)
{
    if (pSettings == nullptr)
    {
        return EINVAL;
    }
    const int_t result = tovikConfigGetInfo(pCtrl, pSettings, TKBC_ACT_INFO);
    if (result != 0)
    {
        return result;
    }
    // Must follow the block read, which clears the record and would wipe an address stored
    // earlier.
    return TovikConfigGetI2cBase(pCtrl, pSettings);
}

int_t TovikConfigGetI2cBase(const TovikConfigCtrl_t* pCtrl, TovikBcInfoSettings_t* pSettings)
{
    if (pSettings == nullptr)
    {
        return EINVAL;
    }
    uint8_t reply[I2C_SMBUS_BLOCK_MAX] = {};
    const int_t result =
        tovikConfigReadExactly(pCtrl, TKBC_ACT_I2C_ADDRESS, reply, TKBC_I2C_ADDRESS_LENGTH);
    if (result != 0)
    {
        return result;
    }
    // The low byte comes first: reply bytes 0x10, 0x00 give 16.
    pSettings->i2cBaseAddress = tovik_byte_order::getU16Le(reply);
    return 0;
}
