// queries.cpp -- the console's look-ups of key bindings and console variables
//
// Each walk hands the game a 256-byte buffer per call and trusts nothing the
// game writes back: the buffer is terminated after every call, so an answer
// that fills it to the last byte is cut instead of being read past its end.
// A failing query only ends its walk; the closing count is printed always.
// gv_CvarVal lives here too: it names a variable like the look-ups, but only
// sends the name on, and the server answers through the packet channel.

#include "console/queries.h"

#include <stdint.h>
#include <string.h>

#include "base/game_query.h"
#include "base/printer.h"
#include "base/text.h"
#include "console/console_internal.h"
#include "link/link.h"

namespace {

enum {
    // A search text is cut to this before it is asked about.
    SEARCH_SIZE = 256,
    // "%d " in front of the search text of query 106: at most eleven
    // characters of a 32-bit number and the blank.
    KEY_NUMBER_ROOM = 12,
    // "BB", a name of at most 255 characters and the zero.
    VALUE_REQUEST_SIZE = 258
};

const char* plural(int count)
{
    return count == 1 ? "" : "s";
}

} // namespace

void cl_searchBindings(GameInterface* gi, const char* text)
{
    // Cut once, so that every "%d %s" request fits whole and the closing line
    // names the text that was actually searched.
    char search[SEARCH_SIZE - KEY_NUMBER_ROOM];
    cl_copyText(search, text, sizeof search);

    char question[SEARCH_SIZE];
    QueryBuffer buffer;
    QueryBuffer name;
    int count = 0;
    int32_t key = 0;
    for (;;) {
        cl_formatText(question, sizeof question, "%d %s", key, search);
        if (cl_askGame(gi, GV_QUERY_FIND_BINDING, question, buffer, 1) != 0) break;
        const int32_t found = cl_leadingInteger(buffer);
        // A key before the one asked for would make the walk go round for ever.
        if (found < key) break;
        // Counted before the look-ups: a key whose name or binding cannot be
        // read still matched.
        ++count;
        char number[16];
        cl_formatText(number, sizeof number, "%d", found);
        if (!cl_queryText(gi, GV_QUERY_KEY_NAME, number, name)) break;
        if (!cl_queryText(gi, GV_QUERY_BINDING_TEXT, number, buffer)) break;
        cl_print(gi, "%s = %s", name, buffer);
        if (found == INT32_MAX) break;
        key = found + 1;
    }
    cl_print(gi, "\"%s\" found in %d key binding%s", search, count, plural(count));
}

void cl_searchCvars(GameInterface* gi, const char* text)
{
    char search[SEARCH_SIZE];
    cl_copyText(search, text, sizeof search);

    QueryBuffer buffer;
    int count = 0;
    for (;;) {
        // The game overwrites the text with its answer: each ask hands it over afresh.
        if (!cl_queryText(gi, GV_QUERY_FIND_CVAR, search, buffer) || !buffer[0]) break;
        ++count;
        cl_print(gi, "%s", buffer);
    }
    cl_print(gi, "\"%s\" found in %d cvar%s", search, count, plural(count));
}

void cl_listUserCvars(GameInterface* gi)
{
    // Made by the player: the game's user flag 0x80 without any of the flags
    // 0x01, 0x10 and 0x40 that the game's own variables carry.
    const int32_t kFlagMask = 0xD1;
    const int32_t kUserCreated = 0x80;

    QueryBuffer flags;
    int count = 0;
    for (;;) {
        const char* name = reinterpret_cast<const char*>(cl_askGame(gi, GV_QUERY_NEXT_CVAR, "", flags, 0));
        if (!name) break;
        if (!name[0]) continue;
        if ((cl_parseDecimal(flags) & kFlagMask) != kUserCreated) continue;
        ++count;
        cl_print(gi, "%s", name);
    }
    cl_print(gi, "%d User-defined cvar%s found", count, plural(count));
}

void cl_listChangedCvars(GameInterface* gi)
{
    QueryBuffer value;
    int count = 0;
    for (;;) {
        const char* name = reinterpret_cast<const char*>(cl_askGame(gi, GV_QUERY_NEXT_CHANGED, "", value, 0));
        if (!name) break;
        if (!name[0] || !value[0]) continue;
        ++count;
        cl_print(gi, "%s %s", name, value);
    }
    cl_print(gi, "%d Changed cvar%s found", count, plural(count));
}

void cl_requestServerCvar(GameInterface* gi, const char* name)
{
    // A request ('B') whose question is a variable's value ('B'); the
    // payload travels with its terminating zero.
    char payload[VALUE_REQUEST_SIZE];
    cl_formatText(payload, sizeof payload, "%c%c%s", 'B', 'B', name ? name : "");
    cl_sendServerPacket(gi, static_cast<int>(strlen(payload)) + 1, payload);
}
