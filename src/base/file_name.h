// file_name.h -- what text from outside may become in the module's files
//
// Console lines, configuration lines and server payloads all reach the
// commands that name files and the settings that are stored in files. One
// name check keeps every such file inside the module folder, and one
// character rule keeps every stored text inside its own field of its line.
#pragma once

#include "gvcl/game_interface.h"

// 1 when name is a plain relative name inside the module folder: not empty,
// no drive or ':' (which also names alternate streams), no leading
// separator, no "..", no empty part, no part that is a Windows device name
// (CON, NUL, COM1, ... with any extension) and no part ending in a dot or a
// blank (Windows drops those, so the name would not be the one checked).
// Subfolders separated by '\' or '/' are allowed.
int cl_isSafeFileName(const char* name);
// cl_isSafeFileName, printing "Invalid File Name: <name> - use a plain name
// inside the gv folder" when it fails.
int cl_checkFileName(GameInterface* gi, const char* name);

// 1 when text holds no control character (bytes below 32 and 127) and no
// double quote: stored as a quoted field, it can then neither end its line
// nor its field early.
int cl_isStorableText(const char* text);
