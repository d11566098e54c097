// Checks of the board selection before any board access.
#include "ApTovikCommon.h"

#include <cerrno>

namespace
{
constexpr uint_t AP_TOVIK_BOARD_IDS = 16; // boards 0 to 15 share one base address
} // namespace

int_t ApTovikSupportCheckParameters()
{
    return (GvApTovikDataBoardId < AP_TOVIK_BOARD_IDS) ? 0 : EINVAL;
}
