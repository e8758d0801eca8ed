// console_internal.h -- shared between the dispatcher and the settings
#pragma once

#include <stdint.h>

#include "gvcl/game_interface.h"

// The configuration file each setting is kept in.
enum ConfigFile {
    CONFIG_NONE,   // set by a line, never written
    CONFIG_MAIN,   // gvcl.cfg (or the file gv_WriteCfg names)
    CONFIG_LOG,    // gvcllog.cfg: the remote screenshot log
    CONFIG_SYSTEM  // gvsys.cfg, rewritten whenever GV_SYSTEM is set
};

// Appends the line of every setting kept in file, in table order, to text
// (cut to capacity): "name value //help", text values in double quotes;
// the system file holds bare "name value" lines.
void cl_addSettingLines(GameInterface* gi, ConfigFile file, char* text, int capacity);
// Rewrites gvsys.cfg from the settings it keeps.
void cl_writeSystemConfig();

// Name of the i-th setting whose value is a secret (shown as asterisks), or
// none past the last.
const char* cl_secretSettingName(int i);

// Offers text (as trimmed and comment-cut) to the settings in table order;
// 1 when one matched and handled it. systemBefore is the GV_SYSTEM value at
// the start of the line; ownFile says the line is one of the player's own
// gvcl.cfg (cl_isOwnConfigLine), the only place that may weaken gv_Security
// or GV_LAN.
int cl_applySetting(GameInterface* gi, char* text, int systemBefore, int ownFile);

// 1 for a line of depth `depth` that the player's own gvcl.cfg holds, as the
// module runs it at start or enable. The files it loads, gvsys.cfg (which
// any console line rewrites) and gvcl.cfg run again by gv_Load do not count:
// a server can have those written or run.
int cl_isOwnConfigLine(int depth);

// The C runtime's leading-integer reading (blanks and a sign accepted, 0
// when there is no number), limited to the 32-bit range instead of
// overflowing.
int32_t cl_leadingInteger(const char* text);
