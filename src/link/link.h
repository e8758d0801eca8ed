// link.h -- what the server link offers the other subsystems
//
// The packet channel to the server-side counterpart: framing, the hello,
// dispatch of server payloads and the answers to server requests.
#pragma once

#include <stdint.h>

#include "frame/game_interface.h"

// Frames one payload (plain, or scrambled once the packet key is set) and
// hands it to the game's sendPacket. Payloads above 1100 bytes are cut.
void cl_sendServerPacket(GameInterface* gi, int length, const void* payload);
