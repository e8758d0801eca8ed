// clock.h -- intervals of the 32-bit millisecond tick count
#pragma once

#include <stdint.h>

// Elapsed milliseconds between two tick counts: a step back of less than 5 s
// reads as 0, a larger one (the counter wrapped) as a very long time.
uint32_t cl_tickDiff(uint32_t now, uint32_t then);
