// Identification of the selected board: reads its information block and base address.
#include "ApTovikCommon.h"
#include "ApTovikStr.h"

#include "TovikBoardConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
// No board answering, or a short reply, is left to the caller's own report.
bool apTovikBoardSettingsReportable(int_t result)
{
    return result != 0 && result != EIO && result != ENXIO && result != EREMOTEIO;
}
} // namespace

int_t ApTovikBoardSettingsGetTypeSN(TovikBcInfoSettings_t* pBoardInfo)
{
    const int_t checkResult = ApTovikSupportCheckParameters();
    if (checkResult != 0)
    {
        return checkResult;
    }
    if (pBoardInfo == nullptr)
    {
        return EINVAL;
    }
    *pBoardInfo = {};
    const ApTovikDataBoard_t board = ApTovikDataSelectedBoard();
    const int_t result = TovikBoardConfigGetInfo(board.i2cChannel, board.i2cAddress, pBoardInfo);
    if (apTovikBoardSettingsReportable(result))
    {
        // The one line the board-access layer prints itself, straight to standard error.
        std::fprintf(stderr, ApTovikStrErrGetInfo, std::strerror(result));
    }
    return result;
}
