// checks.h -- the background tick and the detection checks it schedules
#pragma once

#include "frame/game_interface.h"

// One slice of the module's periodic work; 0 when the module is switched off.
int cl_backgroundTick(GameInterface* gi);
