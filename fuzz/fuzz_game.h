// fuzz_game.h -- the smallest game a fuzz target needs
//
// Every callback answers something plausible and never fails, so the input
// alone decides what the module does. Files go to a scratch folder.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "frame/frame.h"
#include "frame/main_state.h"
#include "gvcl/game_interface.h"

namespace fuzz {

inline GameInterfaceWithExtension g_game;

inline int setVar(const char*, const char*) { return 0; }
inline int print(const char*, int) { return 0; }
inline int sendPacket(int, const void*) { return 0; }
inline int sendDatagram(const char*, int, int, const void*) { return 0; }
inline intptr_t getValue(int) { return 0; }

inline intptr_t query(int code, char* buffer)
{
    static int walk = 0;
    switch (code) {
    case GV_QUERY_CVAR_VALUE:
        if (strcmp(buffer, "fs_homepath") == 0) {
            snprintf(buffer, 256, "%s", "/tmp/gvcl-fuzz");
        } else if (strcmp(buffer, "cl_gardovar") == 0) {
            snprintf(buffer, 256, "1");
        } else {
            snprintf(buffer, 256, "12.5");
        }
        return 0;
    case GV_QUERY_FIND_BINDING:
        // Every other call finds the key after the one asked for, then none.
        if (++walk % 3 == 0) {
            snprintf(buffer, 256, "-1");
        } else {
            int key = atoi(buffer);
            snprintf(buffer, 256, "%d", key + 1);
        }
        return 0;
    case GV_QUERY_BINDING_TEXT:
    case GV_QUERY_KEY_NAME:
        snprintf(buffer, 256, "k%s", "x");
        return 0;
    case GV_QUERY_FIND_CVAR:
        snprintf(buffer, 256, "%s", ++walk % 4 ? "sensitivity" : "");
        return 0;
    case GV_QUERY_NEXT_CVAR:
    case GV_QUERY_NEXT_CHANGED:
        snprintf(buffer, 256, "128");
        return ++walk % 4 ? reinterpret_cast<intptr_t>("cg_fov") : 0;
    default:
        return 1;
    }
}

// Starts a fresh module against the fuzz game.
inline GameInterface* start()
{
    cl_releaseState();
    cl_initState();
    memset(&g_game, 0, sizeof g_game);
    g_game.gi.tag = GV_INTERFACE_TAG;
    g_game.ext.extTag = GV_EXTENSION_TAG;
    g_game.gi.setVar = setVar;
    g_game.gi.query = query;
    g_game.gi.print = print;
    g_game.gi.sendPacket = sendPacket;
    g_game.gi.sendDatagram = sendDatagram;
    g_game.gi.getValue = getValue;
    cl_startup(&g_game.gi);
    return &g_game.gi;
}

} // namespace fuzz
