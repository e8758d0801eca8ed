// queries.h -- console commands that look into the game or ask the server side
//
// The walks read the game's key bindings and console variables through its
// numbered queries and print what they find; the requests only hand one
// short payload to the packet channel and print nothing, because whatever
// the server answers comes back through that channel.
#pragma once

#include "gvcl/game_interface.h"

// Local walks (gv_BindSrch and GV_BIND?, gv_CvarSrch and GV_CVAR?,
// gv_CvarUser, gv_CvarChanged). Each ends with a line carrying its count.
void cl_searchBindings(GameInterface* gi, const char* text);
void cl_searchCvars(GameInterface* gi, const char* text);
void cl_listUserCvars(GameInterface* gi);
void cl_listChangedCvars(GameInterface* gi);

// Server requests; an over-long argument is cut to fit the payload buffer.
void cl_requestServerCvar(GameInterface* gi, const char* name);  // gv_CvarVal, GV_CVAR=
void cl_requestPlayerList(GameInterface* gi, const char* text);  // gv_Plist
void cl_requestPower(GameInterface* gi, const char* text);       // gv_Power
void cl_voteKick(GameInterface* gi, const char* slot);           // gv_Kick
void cl_remoteConsole(GameInterface* gi, const char* line);      // GV_RCON
