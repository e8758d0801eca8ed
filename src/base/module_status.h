// module_status.h -- the few facts about the running module that every
// subsystem reads
//
// The frame sets them (start-up, the enable and disable events, the
// housekeeping that watches the server address); the subsystems only read
// them, apart from the request for an early pass.
#pragma once

#include "gvcl/game_interface.h"

struct ModuleStatus {
    int enabled;                 // switched on by the game's variable or the enable event
    int connected;               // 1 while the game is on a real server
    int passNow;                 // the player asked for something: the next ca runs a pass at once
    GameInterfaceExtension* ext; // the game's extension block behind its record, or none
};

extern ModuleStatus& g_module;
