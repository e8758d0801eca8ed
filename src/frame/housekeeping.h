// housekeeping.h -- the cheap work ca does on every frame before pacing
//
// It derives the player identity once the module has settled, reports the
// game version once and notices when the player joins another server, which
// resets everything that belongs to one server and introduces the player.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

enum { GAME_VERSION_SIZE = 256, SERVER_ADDRESS_SIZE = 256 };

struct HousekeepingState {
    char gameVersion[GAME_VERSION_SIZE];     // empty until reported
    char serverAddress[SERVER_ADDRESS_SIZE]; // the last address the game reported
    int greetPending;                        // the greeting of that server waits for a merge
};

void cl_housekeeping(GameInterface* gi, uint32_t now);
// 1 when this frame's housekeeping has nothing to do: the identity and the
// game's version are reported, no greeting waits and the game is on the
// server it was on (one game query); 0 when cl_housekeeping has work.
int cl_housekeepingIdle(GameInterface* gi);
// 1 while a change of server has work left across ca calls (the merge of
// an import file and the greeting behind it): the pass waits for it.
int cl_serverChangePending();
