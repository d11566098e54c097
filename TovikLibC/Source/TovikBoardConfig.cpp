// One-call board information read on a handle that lives only for the call.
#include "TovikBoardConfig.h"

#include "TovikConfig.h"

int_t TovikBoardConfigGetInfo(uint_t i2cChannel, uint16_t i2cAddress,
                              TovikBcInfoSettings_t* pSettings)
{
    TovikConfigCtrl_t config = {};
    int_t result = TovikConfigInitialise(&config, i2cChannel, i2cAddress);
    if (result == 0)
    {
        result = TovikConfigGetInfo(&config, pSettings);
    }
    // A failed initialise has closed its descriptor already; closing again is harmless.
    (void)TovikConfigClose(&config);
    return result;
}
