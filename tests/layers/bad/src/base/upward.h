#pragma once
#include "frame/main_state.h"
