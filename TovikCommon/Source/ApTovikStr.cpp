// The shared texts are constexpr data in ApTovikStr.h; this unit checks their invariants.
#include "ApTovikStr.h"

#include <string_view>

namespace
{
constexpr bool isErrorText(std::string_view text)
{
    return text.starts_with(" *ERROR* ");
}
static_assert(isErrorText(ApTovikStrErrGetInfo) && isErrorText(ApTovikStrErrBadBoardId) &&
              isErrorText(ApTovikStrErrBoardNotFound) && isErrorText(ApTovikStrErrIncorrectBrd) &&
              isErrorText(ApTovikStrErrTargetBoard));
} // namespace
