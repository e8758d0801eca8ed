// link_internal.h -- helpers shared by the files of the server link
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

// Copies a payload text that may lack its zero: at most length bytes, ending
// at the first zero, cut to capacity - 1 and always terminated.
char* cl_boundedText(char* dest, int capacity, const void* bytes, int length);

// Hands text and its terminating zero to cl_sendServerPacket.
void cl_sendText(GameInterface* gi, const char* text);
