// reg_names.h -- the player's registered names: list, file and list payload
//
// A player registers names (or name fragments) with a password each. The
// records live in a list, are stored in a file in the module folder
// (optionally scrambled with the gv_RegNamePw key) and are sent to the server
// side as (match text, password digest, kind); the password itself never
// leaves the machine.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "base/record_array.h"
#include "gvcl/game_interface.h"

enum {
    REGNAME_TEXT_SIZE = 33,   // 32 characters and a terminator
    REGNAME_KIND_FULL = 1,
    REGNAME_KIND_PARTIAL = 2,
    REGNAME_PATH_SIZE = 768,  // as long as any path cl_path can join
    REGNAME_KEY_SIZE = 32,    // gv_RegNamePw: 31 characters and a terminator
};

// One slot of the list; a slot whose match text is empty was deleted.
struct RegNameRecord {
    char match[REGNAME_TEXT_SIZE];
    char password[REGNAME_TEXT_SIZE];  // as typed
    char digest[REGNAME_TEXT_SIZE];    // upper-case hex, registered-name seed
    uint8_t kind;                      // REGNAME_KIND_FULL or _PARTIAL
};
static_assert(sizeof(RegNameRecord) == 100, "the records are 100 bytes");

// A load that empties the list runs across ca calls: the file is read in
// chunks, then its words are taken a few batches at a time, so a file of
// 100,000 names costs each frame only its share of the work budget. Every
// other use of the list finishes it first.
struct RegNameLoad {
    int active;
    char path[REGNAME_PATH_SIZE];
    char key[REGNAME_KEY_SIZE];  // the key in force when it began
    uint8_t* data;               // size bytes and a terminating zero
    int size;
    int read;                    // bytes in, each combined with the key
    int lines;                   // line ends among them
    int body;                    // where the records begin, once the head is checked; 0 before
    int cursor;                  // offset of the next word
    int complete;                // 0 once a record could not be added for want of memory
    int added;                   // records added; the first few are printed
    int append;                  // an import: the list keeps its records and its file
    FILE* file;                  // open from the first slice to the last
};

// A save across ca calls: the file's content is built a few hundred
// records a slice, each piece scrambled as it is made, then written to a
// temporary file beside it a piece a slice, which moves over the file once
// it is whole; a save that fails midway leaves the old file as it was.
struct RegNameSave {
    int active;
    char path[REGNAME_PATH_SIZE];
    char temporary[REGNAME_PATH_SIZE];
    char key[REGNAME_KEY_SIZE];  // the key the file is written with
    uint8_t* content;            // null when there was no room for it
    int used;                    // bytes of content made
    int next;                    // index of the next record to write
    int records;                 // lines the file gets
    FILE* file;                  // the temporary file while it is written
    int put;                     // bytes of content written to it
    int failed;                  // the temporary file could not be made or written
    int flushed, closed;         // the steps after the last piece
    int written;                 // the outcome, once it is over
};

// The merge of an import file that a change of server starts: the names
// file is loaded, the import appended, the list saved over the names file
// and sent; the import file goes once its records are safely stored. Each
// part runs across ca calls, one after the other.
enum { REGNAME_MERGE_NONE, REGNAME_MERGE_IMPORT, REGNAME_MERGE_SAVE, REGNAME_MERGE_SAVING };
struct RegNameMerge {
    int stage;                   // REGNAME_MERGE_*
    char import[REGNAME_PATH_SIZE];
    char names[REGNAME_PATH_SIZE];
    int imported;                // the import was read whole (or was empty)
};

struct RegNameState {
    RecordArray list;  // RegNameRecords, growth 4
    // The file whose stored records the list holds, all of them: set by a
    // load that empties the list first and by a save, dropped when the list
    // is emptied. A save onto any other file reads that file first, so a
    // list that was never loaded cannot replace stored records.
    char filePath[REGNAME_PATH_SIZE];
    // The key filePath was read or written with. It is kept when filePath
    // is dropped: it is the likeliest key of a file this module wrote.
    char fileKey[REGNAME_KEY_SIZE];
    RegNameLoad load;
    RegNameSave save;
    RegNameMerge merge;
};

extern RegNameState& g_regNames;

void cl_initRegNames(RegNameState* rn);
void cl_releaseRegNames(RegNameState* rn);

// Adds one record (match and password trimmed, cut to 32 characters; kind
// Full when kindWord is "Full" in any case, else Partial). With save set the
// list is written to the gv_RegNameFn file, otherwise the add is reported.
// A match or password holding a double quote or a control character is
// refused with a message: the file could not give it back. 1 when the
// record was added.
int cl_addRegName(GameInterface* gi, const char* match, const char* password, const char* kindWord,
                  int save);
// Loads the file at path with the current key, emptying the list first when
// clear is set. A missing or empty file adds nothing and says nothing. 1
// unless the file was refused (wrong key, no header) or could not be read.
// The first REGNAME_SHOWN records added are printed one a line, the rest
// in one line at the end. A load that empties the list does its first
// slice now and the rest in later ca calls (cl_continueRegNames); its
// refusal is known and printed at once.
enum { REGNAME_SHOWN = 5 };
int cl_loadRegNames(GameInterface* gi, const char* path, int clear);
// Loads the file at namesPath into the emptied list, appends the records
// of importPath, saves the list over namesPath and sends it, and deletes
// importPath once both went well: one part after the other across ca calls,
// the first slice now.
void cl_mergeRegNames(GameInterface* gi, const char* namesPath, const char* importPath);
// 1 while a load or a merge runs across ca calls.
int cl_regNamesLoading();
// 1 while a merge runs across ca calls.
int cl_regNamesMerging();
// The next slices of a load or a merge under way, while the frame's work
// budget lasts.
void cl_continueRegNames(GameInterface* gi);
// A load or a merge under way, finished at once.
void cl_finishRegNames(GameInterface* gi);
// Writes the list over the file at path with the current key and sends it.
// A file the list was not loaded from is read first, so its records join
// the list; when its records cannot be read it is left as it is. 1 when the
// file now holds the list, 0 when it was left or could not be written.
int cl_saveRegNames(GameInterface* gi, const char* path);
// The same when the key has just changed: a file the list was not loaded
// from is read with keyBefore (the key in force before the change) or, when
// that fails, with the current key. The list is written with the current key.
int cl_saveRegNamesRekeyed(GameInterface* gi, const char* path, const char* keyBefore);
// Sends the 'R' list payload; nothing when no entry fits or the list holds
// no record.
void cl_sendRegNames(GameInterface* gi);
// gv_RegNameDel: clears slot (counted from 1) and saves.
void cl_deleteRegName(GameInterface* gi, int slot);
// gv_RegNameList.
void cl_listRegNames(GameInterface* gi);
