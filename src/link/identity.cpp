// identity.cpp -- PlayerIdentity, first identity and DerivedIdentity
//
// The identity is recomputed whenever someone needs it, so it follows the
// file while the game runs; the first identity and the derived one are fixed
// at their first computation, so the server can tell a file swapped during a
// session from the one the session began with.

#include "link/identity.h"

#include <string.h>

#include "base/digest.h"
#include "base/file_stream.h"
#include "base/module_status.h"
#include "base/printer.h"
#include "base/shared.h"
#include "base/text.h"

const char* cl_identityPath()
{
    char name[128];
    cl_copyText(name, gv_shared::identityFolderUp(), sizeof name);
    cl_appendText(name, "\\", sizeof name);
    cl_appendText(name, gv_shared::identityFolder(), sizeof name);
    cl_appendText(name, "\\", sizeof name);
    cl_appendText(name, gv_shared::identityFileName(), sizeof name);
    return cl_path(name);
}

void cl_computeIdentity(GameInterface* gi)
{
    IdentityState& id = g_identity;
    FileStream fs;
    fs_openPath(&fs, "rb", cl_identityPath());
    if (!fs_exists(&fs)) {
        cl_copyText(id.player, gv_shared::identityFallback(), IDENTITY_SIZE);
    } else {
        // An empty file reads as an empty line, which still has a digest.
        char line[IDENTITY_LINE_SIZE];
        fs_readLine(&fs, line, sizeof line, 1);
        cl_lowerText(line);
        SeededDigest sd;
        digest(&sd, line, static_cast<uint32_t>(strlen(line)), gv_shared::kSeedIdentity);
        cl_copyText(id.player, sd_hex(&sd), IDENTITY_SIZE);
        cl_lowerText(id.player);
    }
    fs_close(&fs);
    if (!id.first[0]) cl_copyText(id.first, id.player, IDENTITY_SIZE);
}

void cl_publishIdentity(GameInterface* gi)
{
    IdentityState& id = g_identity;
    GameInterfaceExtension* ext = g_module.ext;
    if (!id.derived[0]) {
        if (!ext || !ext->extCall) {
            cl_print(gi, "%s", GV_HIDDEN("GV Notice: no game extension, identity not handed over").c_str());
            return;
        }
        if (!cl_equalsNoCase(id.player, gv_shared::identityFallback())) {
            SeededDigest sd;
            digest(&sd, id.player, static_cast<uint32_t>(strlen(id.player)), gv_shared::kSeedDerivedIdentity);
            cl_copyText(id.derived, sd_hex(&sd), IDENTITY_SIZE);
        } else {
            cl_copyText(id.derived, identitySubstitute(), IDENTITY_SIZE);
        }
    }
    // The extension may have gone since the derived identity was made.
    if (!ext || !ext->extCall) return;
    char text[64];
    cl_copyText(text, identityLeadingWord(), sizeof text);
    cl_appendText(text, " ", sizeof text);
    cl_appendText(text, id.derived, sizeof text);
    ext->extCall(identityKeyWord(), text);
}
