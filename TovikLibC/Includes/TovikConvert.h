// Unit conversions.
#pragma once

#include "TovikDataTypes.h"

// NTC thermistor resistance to degrees Celsius: beta form when only bCoefficient is given,
// Steinhart-Hart otherwise; NaN when all coefficients or resAt25C are 0.
double_t TovikConvertNtcOhmsToDegC(double_t ohmsValue, double_t resAt25C, double_t aCoefficient,
                                   double_t bCoefficient, double_t cCoefficient);
