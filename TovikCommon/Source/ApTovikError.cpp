// The error exit: an optional system error message, then the ordinary process exit so that
// buffered output is flushed and the exit handlers run.
#include "ApTovikCommon.h"

#include <cstdlib>

void ApTovikErrorPrintExit(const char_t* pMsg, int_t exitCode, bool_t noPrint)
{
    if (noPrint == 0)
    {
        perror(pMsg);
    }
    exit(exitCode);
}
