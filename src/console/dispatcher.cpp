// dispatcher.cpp -- the one road of every console and configuration line
//
// A line is a player command (gv_...), a control word the server side sends
// (GV_...), a hidden command, or a setting; anything else is reported as
// unknown. Every line is consumed: the caller never offers it again.

#include <stdlib.h>
#include <string.h>

#include "base/game_query.h"
#include "base/hidden_text.h"
#include "base/module_status.h"
#include "base/printer.h"
#include "base/record_array.h"
#include "base/text.h"
#include "base/token_list.h"
#include "console/console.h"
#include "console/console_internal.h"
#include "console/queries.h"
#include "console/reg_names.h"
#include "link/link.h"
#include "link/masters.h"
#include "link/rules.h"
#include "platform/platform.h"
#include "screenshot/slots.h"

namespace {

enum ArgumentKind { ARG_NONE, ARG_REST, ARG_WORDS_2_3, ARG_NUMBER };

struct LineContext {
    GameInterface* gi;
    char* text;
    int length;
    int depth;
    uint32_t now;
    TokenList* tokens;
    const char* rest;    // rest of line from the second word on
    const char* word2;   // for ARG_WORDS_2_3
    const char* word3;
    int number;          // for ARG_NUMBER
};

typedef void (*CommandAction)(LineContext& line);

struct CommandRow {
    const char* name;
    const char* help;
    ArgumentKind argument;
    CommandAction action; // none: the action belongs to a subsystem not wired here yet
};

void enableAction(LineContext& line);

void disableAction(LineContext& line)
{
    cl_disable(line.gi);
}

void loadAction(LineContext& line)
{
    cl_loadConfig(line.gi, line.rest, line.depth + 1, 1);
}

void versionAction(LineContext& line)
{
    cl_printVersion(line.gi);
}

void screenshotOptionsAction(LineContext& line)
{
    cl_screenshotOptions(line.gi, line.rest);
}

// The player asked for it now: the next ca runs the tick at once rather than
// waiting out the pacing interval.
void screenshotAction(LineContext& line)
{
    cl_requestScreenshot(line.gi, 1, "0");
    g_module.passNow = 1;
}

void writeConfigAction(LineContext& line)
{
    cl_writeConfig(line.gi, line.rest);
}

void authAction(LineContext& line)
{
    if (line.gi->setVar) line.gi->setVar("CL_RequestAuthorizationGV", "");
}

// The payload is the raw bytes behind the six-character word, zeros included.
// Every caller hands a buffer of at least the line length (the queue copies
// the event's length and a zero; configuration lines pass their own length),
// and trimming never shortens the buffer itself.
void packetAction(LineContext& line)
{
    if (line.length < 6) return;
    cl_sendServerPacket(line.gi, line.length - 6, line.text + 6);
}

void bindSearchAction(LineContext& line)
{
    cl_searchBindings(line.gi, line.rest);
}

void cvarSearchAction(LineContext& line)
{
    cl_searchCvars(line.gi, line.rest);
}

void userCvarsAction(LineContext& line)
{
    cl_listUserCvars(line.gi);
}

void changedCvarsAction(LineContext& line)
{
    cl_listChangedCvars(line.gi);
}

void serverCvarAction(LineContext& line)
{
    cl_requestServerCvar(line.gi, line.rest);
}

void playerListAction(LineContext& line)
{
    cl_requestPlayerList(line.gi, line.rest);
}

void powerAction(LineContext& line)
{
    cl_requestPower(line.gi, line.rest);
}

void kickAction(LineContext& line)
{
    cl_voteKick(line.gi, line.rest);
}

void remoteConsoleAction(LineContext& line)
{
    cl_remoteConsole(line.gi, line.rest);
}

void regNameFullAction(LineContext& line)
{
    cl_addRegName(line.gi, line.word2, line.word3, "Full", 1);
}

void regNamePartialAction(LineContext& line)
{
    cl_addRegName(line.gi, line.word2, line.word3, "Partial", 1);
}

void regNameDeleteAction(LineContext& line)
{
    cl_deleteRegName(line.gi, line.number);
}

void regNameListAction(LineContext& line)
{
    cl_listRegNames(line.gi);
}

void listRulesAction(LineContext& line)
{
    cl_listRules(line.gi);
}

void nextMasterAction(LineContext& line)
{
    cl_nextMaster(line.now);
}

// Row order is the table order of completion and of matching.
const CommandRow kCommands[COMMAND_COUNT] = {
    {"gv_cl_Enable", "- Enable Gardovar", ARG_NONE, enableAction},
    {"gv_cl_Disable", "- Disable Gardovar", ARG_NONE, disableAction},
    {"gv_Load", "[filename] - Load GV config file", ARG_REST, loadAction},
    {"gv_Ver", "- Display current GV Client version information", ARG_NONE, versionAction},
    {"gv_Plist", "- Dispaly list of currently connected players", ARG_REST, playerListAction},
    {"gv_SsOptions", "- Set local GV screenshot options", ARG_REST, screenshotOptionsAction},
    {"gv_GetSs", "- Capture local GV screenshot to a file", ARG_NONE, screenshotAction},
    {"gv_CvarList", "- Display list of server-required Cvar Ranges", ARG_NONE, listRulesAction},
    {"gv_CvarVal", "[Cvar name] - Display server-side Cvar value", ARG_REST, serverCvarAction},
    {"gv_BindSrch", "[text] - Display key bindings containing text", ARG_REST, bindSearchAction},
    {"gv_CvarSrch", "[text] - Display Cvars containing text", ARG_REST, cvarSearchAction},
    {"gv_CvarUser", "- Display local user-created Cvars", ARG_NONE, userCvarsAction},
    {"gv_CvarChanged", "- Display local Cvars not = default value", ARG_NONE, changedCvarsAction},
    {"gv_WriteCfg", "[filename (default=gvcl.cfg) - Save settings", ARG_REST, writeConfigAction},
    {"gv_RegNameFull", "[match] [password] - Add Registered Name", ARG_WORDS_2_3, regNameFullAction},
    {"gv_RegNamePartial", "[match] [password] - Add Registered Partial Name", ARG_WORDS_2_3, regNamePartialAction},
    {"gv_RegNameDel", "[slot #] - Remove a Registered Name", ARG_NUMBER, regNameDeleteAction},
    {"gv_RegNameList", "- List Registered Names", ARG_NONE, regNameListAction},
    {"gv_Power", "- Display Player Power Information", ARG_REST, powerAction},
    {"gv_Kick", "[slot #] - 'Vote' to kick another player", ARG_REST, kickAction},
};

const CommandRow kControlWords[] = {
    {"GV_BIND?", nullptr, ARG_REST, bindSearchAction},
    {"GV_CVAR=", nullptr, ARG_REST, serverCvarAction},
    {"GV_CVAR?", nullptr, ARG_REST, cvarSearchAction},
    {"GV_AUTH", nullptr, ARG_NONE, authAction},
    {"GV_PKT", nullptr, ARG_NONE, packetAction},
    {"GV_NEXTMASTER", nullptr, ARG_NONE, nextMasterAction},
    {"GV_RCON", nullptr, ARG_REST, remoteConsoleAction},
};

// --- hidden commands ---------------------------------------------------------

void listPairsAction(LineContext& line)
{
    const RecordArray& watched = g_rules.watched;
    for (int i = 0; i < watched.count; ++i) {
        const WatchedCvar* w = static_cast<const WatchedCvar*>(ra_record(&watched, i));
        cl_print(line.gi, "%s \"%s\"", w->name, w->value);
    }
}

void query113Action(LineContext& line)
{
    // At most 259 characters of the argument are asked about; a longer one is cut.
    char question[260];
    cl_copyText(question, line.rest, sizeof question);
    QueryBuffer buffer;
    intptr_t value = cl_askGame(line.gi, GV_QUERY_VALUE_113, question, buffer, 0);
    cl_print(line.gi, "%X %s", static_cast<unsigned>(value), buffer);
}

void query112Action(LineContext& line)
{
    QueryBuffer buffer;
    intptr_t value = cl_askGame(line.gi, GV_QUERY_VALUE_112, "", buffer, 0);
    cl_print(line.gi, "%X %s", static_cast<unsigned>(value), buffer);
}

int matchesWord(const TokenList* tl, const char* word)
{
    return tl->count > 0 && tl_equals(tl, word, 0, 0, 0);
}

// Gathers the argument a row asks for; the line may be changed for it.
void prepareArgument(LineContext& line, ArgumentKind kind)
{
    line.rest = tl_text(line.tokens, 1);
    if (kind == ARG_NUMBER) line.number = cl_leadingInteger(line.rest);
    if (kind == ARG_WORDS_2_3) {
        // Every word is terminated at its own end, inside the line itself.
        TokenList cut;
        tl_split(&cut, line.text, 1);
        line.word2 = tl_text(&cut, 1);
        line.word3 = tl_text(&cut, 2);
        // The words stay cut for the action: forget them without restoring.
        cut.count = 0;
    }
}

int runRow(LineContext& line, const CommandRow& row)
{
    if (!matchesWord(line.tokens, row.name)) return 0;
    prepareArgument(line, row.argument);
    if (row.action) row.action(line);
    return 1;
}

void enableAction(LineContext& line)
{
    int wasEnabled = g_module.enabled;
    if (line.gi->setVar) line.gi->setVar("set_cl_gardovar", "1");
    g_module.enabled = 1;
    if (!wasEnabled) cl_loadStartupConfig(line.gi);
    cl_printVersion(line.gi);
}

// The settings whose values are secrets (the password settings of
// settings.cpp). A line that names one but is no setting line (a tab after
// the name, a typing error) still carries the secret after the name.
// A copy of text for the console and gvcl.log: whatever follows the first
// mention of a secret setting's name (case ignored), past blanks and tabs,
// is shown as eight asterisks.
void maskSecrets(const char* text, char* out, int capacity)
{
    cl_copyText(out, text, capacity);
    for (int i = 0; cl_secretSettingName(i); ++i) {
        const char* name = cl_secretSettingName(i);
        const char* at = cl_findNoCase(out, name, 0);
        if (!at) continue;
        char* p = out + (at - out) + strlen(name);
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) continue;
        *p = 0;
        cl_appendText(out, "********", capacity);
    }
}

// Cuts at the first "//" and trims blanks and tabs at both ends, moving what
// remains to the start of the buffer.
void cutAndTrim(char* text)
{
    char* comment = strstr(text, "//");
    if (comment) *comment = 0;
    cl_trimInPlace(text);
}

} // namespace

int cl_processCommand(GameInterface* gi, int length, char* text, int depth)
{
    if (!text || !text[0]) return 1;
    cutAndTrim(text);
    TokenList tokens;
    tl_split(&tokens, text, 0);
    LineContext line = {gi, text, length, depth, plat_tickCount(), &tokens, "", "", "", 0};
    const int systemBefore = g_console.system;

    if (runRow(line, kCommands[0])) return 1;
    if (!g_module.enabled) {
        cl_print(gi, "Gardovar Client is currently Disabled");
        return 1;
    }
    for (int i = 1; i < COMMAND_COUNT; ++i)
        if (runRow(line, kCommands[i])) return 1;
    for (const CommandRow& row : kControlWords)
        if (runRow(line, row)) return 1;

    struct HiddenRow {
        char name[24];
        CommandAction action;
    } hidden[3];
    cl_copyText(hidden[0].name, GV_HIDDEN("gvx_lst"), sizeof hidden[0].name);
    cl_copyText(hidden[1].name, GV_HIDDEN("gvx_qa"), sizeof hidden[1].name);
    cl_copyText(hidden[2].name, GV_HIDDEN("gvx_qb"), sizeof hidden[2].name);
    hidden[0].action = listPairsAction;
    hidden[1].action = query113Action;
    hidden[2].action = query112Action;
    for (const HiddenRow& row : hidden) {
        if (!matchesWord(&tokens, row.name)) continue;
        prepareArgument(line, ARG_REST);
        row.action(line);
        return 1;
    }

    if (cl_applySetting(gi, text, systemBefore, cl_isOwnConfigLine(depth))) return 1;
    // As long as cl_print's line, so the mask never hides what would show.
    char shown[4097];
    maskSecrets(text, shown, sizeof shown);
    cl_print(gi, "Unknown Command/Setting: %s", shown);
    return 1;
}

void cl_printVersion(GameInterface* gi)
{
    cl_print(gi, "Gardovar Client (v%d.%03d | A%d) %s", GV_MODULE_VERSION / 1000,
             GV_MODULE_VERSION % 1000, g_link.agentVersion,
             g_module.enabled ? "Enabled" : "**DISABLED**");
}

const char* cl_commandName(int i)
{
    return i >= 0 && i < COMMAND_COUNT ? kCommands[i].name : "";
}

const char* cl_commandHelp(int i)
{
    return i >= 0 && i < COMMAND_COUNT ? kCommands[i].help : "";
}

void cl_disable(GameInterface* gi)
{
    if (gi->setVar) gi->setVar("set_cl_gardovar", "0");
    cl_echo(gi, "The Gardovar Client will be disabled the NEXT TIME upon startup.");
}
