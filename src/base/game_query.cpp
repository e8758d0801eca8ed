// game_query.cpp -- asking the game's query callback within one bounded buffer

#include "base/game_query.h"

#include "base/text.h"

intptr_t cl_askGame(GameInterface* gi, int code, const char* question, QueryBuffer& buffer,
                    intptr_t missing)
{
    if (!gi || !gi->query) {
        buffer[0] = 0;
        return missing;
    }
    cl_copyText(buffer, question, GV_QUERY_BUFFER_SIZE);
    intptr_t result = gi->query(code, buffer);
    buffer[GV_QUERY_BUFFER_SIZE - 1] = 0;
    return result;
}

int cl_queryText(GameInterface* gi, int code, const char* question, QueryBuffer& buffer)
{
    if (cl_askGame(gi, code, question, buffer, 1) == 0) return 1;
    buffer[0] = 0;
    return 0;
}
