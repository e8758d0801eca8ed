// forward_commands.cpp -- console words that only pass a request to the server
//
// gv_Plist, gv_Power, gv_Kick and GV_RCON build one short text payload from
// the rest of their line and hand it to the packet channel. The argument is
// neither read nor checked here: the server side decides what it means, and
// its answer comes back through the channel.

#include "console/queries.h"

#include <string.h>

#include "base/text.h"
#include "link/link.h"

namespace {

enum { PAYLOAD_BUFFER_SIZE = 256 };

// Kind letters of the server side's request table.
const char kRequestKind = 'B';
const char kPlayerListQuestion = 'D';
const char kPowerQuestion = 'J';
const char kKickVoteKind = 'U';
const char kRemoteConsoleKind = 'V';

// The payload travels with its terminating zero; an over-long argument is
// cut so that the letters and the zero always fit the buffer.
void sendText(GameInterface* gi, const char* text)
{
    cl_sendServerPacket(gi, static_cast<int>(strlen(text)) + 1, text);
}

void sendQuestion(GameInterface* gi, char question, const char* argument)
{
    char payload[PAYLOAD_BUFFER_SIZE];
    cl_formatText(payload, sizeof payload, "%c%c %s", kRequestKind, question, argument ? argument : "");
    sendText(gi, payload);
}

void sendLettered(GameInterface* gi, char kind, const char* argument)
{
    char payload[PAYLOAD_BUFFER_SIZE];
    cl_formatText(payload, sizeof payload, "%c%s", kind, argument ? argument : "");
    sendText(gi, payload);
}

} // namespace

void cl_requestPlayerList(GameInterface* gi, const char* text)
{
    sendQuestion(gi, kPlayerListQuestion, text);
}

void cl_requestPower(GameInterface* gi, const char* text)
{
    sendQuestion(gi, kPowerQuestion, text);
}

void cl_voteKick(GameInterface* gi, const char* slot)
{
    sendLettered(gi, kKickVoteKind, slot);
}

void cl_remoteConsole(GameInterface* gi, const char* line)
{
    sendLettered(gi, kRemoteConsoleKind, line);
}
