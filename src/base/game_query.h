// game_query.h -- asking the game's query callback
//
// The query callback is the one place where the game writes into the
// module's memory, so every question goes through here, in a buffer of the
// size the public header promises the game (GV_QUERY_BUFFER_SIZE), and every
// answer comes back terminated inside it.
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

typedef char QueryBuffer[GV_QUERY_BUFFER_SIZE];

// Puts question (cut to fit; none is "") into buffer, asks the game and
// returns its result. A game without the callback is not asked: the buffer
// is then "" and the result is `missing`.
intptr_t cl_askGame(GameInterface* gi, int code, const char* question, QueryBuffer& buffer,
                    intptr_t missing);
// For the text queries whose result 0 means success: 1 with the answer in
// buffer when the game answered, 0 with "" when it failed or cannot be asked.
int cl_queryText(GameInterface* gi, int code, const char* question, QueryBuffer& buffer);
