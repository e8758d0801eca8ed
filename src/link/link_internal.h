// link_internal.h -- helpers shared by the files of the server link
#pragma once

#include <stdint.h>

#include "frame/game_interface.h"

// Formats a text whose format the module built at run time (a GV_HIDDEN
// text, never one from the network), cut to capacity. Returns dest.
char* cl_formatRuntime(char* dest, int capacity, const char* format, ...);

// Copies a payload text that may lack its zero: at most length bytes, ending
// at the first zero, cut to capacity - 1 and always terminated.
char* cl_boundedText(char* dest, int capacity, const void* bytes, int length);

// Hands text and its terminating zero to cl_sendServerPacket.
void cl_sendText(GameInterface* gi, const char* text);
