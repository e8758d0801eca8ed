// test_client.cpp -- candidate client modules for the update tests
//
// The client asks a candidate for its version through the candidate's own
// cb with event 17 and nothing else; one build answers the version the test
// requires, another a wrong one. Every other event is declined.

#include <stdint.h>

#include "gvcl/game_interface.h"

#ifndef GV_TEST_CLIENT_VERSION
#error GV_TEST_CLIENT_VERSION names the version the candidate answers with
#endif

extern "C" intptr_t GV_CDECL cb(GameInterface* gi, int type, int length, void* data, int retries)
{
    return type == GV_EVENT_VERSION ? GV_TEST_CLIENT_VERSION : 0;
}
