#pragma once
#include "base/hidden_text.h"
#include "link/fine.h"
