// clock.cpp -- intervals of the 32-bit millisecond tick count
//
// Every interval of the module is measured here, so the wrap of the counter
// after 49.7 days and small steps back between cores read the same way
// everywhere.

#include "base/clock.h"

uint32_t cl_tickDiff(uint32_t now, uint32_t then)
{
    int32_t d = static_cast<int32_t>(now - then);
    if (d >= 0) return static_cast<uint32_t>(d);
    if (d > -5000) return 0;
    return static_cast<uint32_t>(d) - 0x80000000u;
}
