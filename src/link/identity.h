// identity.h -- the player's identity digests
//
// The PlayerIdentity names the player to the server side: a seeded digest of
// the first line of a file of the game installation, so the line itself
// never leaves the machine. The DerivedIdentity, a digest of that digest, is
// what the game receives through its extension call.
#pragma once

#include "gvcl/game_interface.h"
#include "base/hidden_text.h"

enum { IDENTITY_SIZE = 33, IDENTITY_LINE_SIZE = 100 };

struct IdentityState {
    char player[IDENTITY_SIZE];  // PlayerIdentity: 32 lower-case hex, or the fallback text
    char first[IDENTITY_SIZE];   // the first PlayerIdentity of the run, kept from then on
    char derived[IDENTITY_SIZE]; // DerivedIdentity: 32 upper-case hex, or the substitute
};

extern IdentityState& g_identity;

// Texts of the game side of the identity (the fallback text, which the server
// sees, lives in base/shared.h).
inline auto identitySubstitute() { return GV_HIDDEN("NOKEYFILE-DERIVED"); }
inline auto identityLeadingWord() { return GV_HIDDEN("gv_ident"); }
inline auto identityKeyWord() { return GV_HIDDEN("GVID"); }

// Reads the identity file afresh into the PlayerIdentity. The first result
// of the run is also kept as the first identity.
void cl_computeIdentity(GameInterface* gi);
// Hands "<leading word> <DerivedIdentity>" to the game's extension call,
// computing the DerivedIdentity the first time. Without the extension it
// prints a notice and does nothing else.
void cl_publishIdentity(GameInterface* gi);
// The identity file's path in the module folder (a buffer the next call of
// cl_path overwrites).
const char* cl_identityPath();
