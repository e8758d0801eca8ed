// identity_fuzz.cpp -- the identity file
//
// The input is the identity file of the game installation. The module reads
// it when the background ticks have run, when it joins a server and when the
// server asks for the identity ('B' 'Q'); each time it is read afresh.

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "fuzz_game.h"
#include "link/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    GameInterface* gi = fuzz::start();
    char host[1024];
    if (!fuzz_insideHome(cl_identityPath(), host, sizeof host)) abort();
    char folder[1024];
    cl_copyText(folder, host, sizeof folder);
    char* slash = strrchr(folder, '/');
    if (slash) *slash = 0;
    mkdir(folder, 0700);
    fuzz::writeHostFile(host, data, size);

    // Two paced passes make the second background tick; the server comes after.
    ca(gi, 0);
    host_advanceTick(1000);
    ca(gi, 0);
    host_advanceTick(1000);
    gm_setServerAddress(&fuzz::g_game.model, "10.1.2.3:27960");
    ca(gi, 0);
    fuzz::deliverPacket(gi, fuzz::frameOf(gvpeer::requestPayload('Q')));
    cl_publishIdentity(gi);
    return 0;
}
