// The board selection shared by every board operation of the application.
#include "ApTovikCommon.h"

#include "TovikI2c.h"

uint_t GvApTovikDataI2cChannel = TOVIK_I2C_CHAN_1;
uint16_t GvApTovikDataBaseI2cAddress = 0x10;
uint_t GvApTovikDataBoardId = 0;

ApTovikDataBoard_t ApTovikDataSelectedBoard()
{
    return {GvApTovikDataI2cChannel,
            static_cast<uint16_t>(GvApTovikDataBaseI2cAddress + GvApTovikDataBoardId)};
}
