// Basic types shared by every layer of the Tovik board software.
#pragma once

#include <cmath>
#include <cstdint>

typedef uint32_t bool_t; // set means exactly 1; any other value counts as not set
typedef char char_t;
typedef int32_t int_t;
typedef uint32_t uint_t;
typedef unsigned long ulong_t;
typedef void (*pVoidFuncUnspec_t)(void*);

using std::double_t;
using std::float_t;

static_assert(sizeof(float_t) == 4 && sizeof(double_t) == 8,
              "float_t and double_t must be single and double precision");
