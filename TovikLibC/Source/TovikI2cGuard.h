// A device record that lives for one operation and is closed however the operation ends;
// private to the board-access library.
#pragma once

#include "TovikI2c.h"

struct TovikI2cScopedRecord
{
    TovikI2cCtrl_t ctrl{};
    TovikI2cScopedRecord()
    {
        (void)TovikI2cConstruct(&ctrl);
    }
    ~TovikI2cScopedRecord()
    {
        (void)TovikI2cClose(&ctrl);
    }
    TovikI2cScopedRecord(const TovikI2cScopedRecord&) = delete;
    TovikI2cScopedRecord& operator=(const TovikI2cScopedRecord&) = delete;
};
