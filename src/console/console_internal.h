// console_internal.h -- shared between the dispatcher and the settings
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

// Offers text (as trimmed and comment-cut) to the settings in table order;
// 1 when one matched and handled it. systemBefore is the GV_SYSTEM value at
// the start of the line.
int cl_applySetting(GameInterface* gi, char* text, int systemBefore);

// The C runtime's leading-integer reading (blanks and a sign accepted, 0
// when there is no number), limited to the 32-bit range instead of
// overflowing.
int32_t cl_leadingInteger(const char* text);
