// The application's title block; its texts are constexpr data in ApTmStr.h.
#include "ApTmStr.h"

#include "ApTovikCommon.h"
#include "ApTovikStr.h"

void ApTmStrMainTitle()
{
    ApTovikStdioPrintf("%s\n", ApTmStrTitle);
    ApTovikStdioPrintf("%s\n", ApTovikStrCopy);
    ApTovikStdioPrintf("%s%s\n\n", ApTmStrSoftVersion, ApTmStrCompileDate);
}
