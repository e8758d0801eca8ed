// masters.h -- the master servers: their list, the master file, contact and
// the files they send
//
// Masters vouch for the module versions that exist (size and digests per
// role and platform), so the list is parsed, merged and saved exactly and
// never changes an entry it already holds. They are reached by datagrams
// through the game and answer through the game's packet events.
#pragma once

#include <stdint.h>

#include <zlib.h>

#include "base/digest.h"
#include "base/record_array.h"
#include "gvcl/game_interface.h"
#include "link/link.h"
#include "link/transfers_internal.h"

enum {
    MASTER_COUNT = 4,           // records of the list
    MASTER_HOST_SIZE = 128,     // host and address fields, terminator included
    MODULE_ENTRY_COUNT = 8,     // entries of one role and platform
    MODULE_DIGEST_SIZE = 33,    // digest texts, terminator included
    MASTER_HOST_ENTRIES = 3,
    MODULE_LIST_COUNT = 9,      // role 'C', 'S', 'A' times platform 'W', 'L', 'M'
    TRANSFER_NAME_SIZE = 256,
    // Master requests whose answers are still taken. A contact goes out
    // every 30 minutes and a failure report asks at most four masters, so
    // an honest run never has more than a few inside their windows; past
    // eight, a new request takes the place of the oldest.
    MASTER_REQUEST_SLOTS = 8,
};

struct ModuleEntry {
    int32_t version;
    uint32_t size;
    char digestA[MODULE_DIGEST_SIZE];
    char digestB[MODULE_DIGEST_SIZE];
};

struct ModuleList {
    int32_t count;              // 0 to MODULE_ENTRY_COUNT
    ModuleEntry entries[MODULE_ENTRY_COUNT];
};

struct MasterHostEntry {
    uint32_t value;
    int32_t unused1, unused2;
    char host[MASTER_HOST_SIZE];
    char address[MASTER_HOST_SIZE];
};

// The nine module lists are stored C W, C L, C M, S W, S L, S M, A W, A L, A M:
// cl_moduleListIndex gives the place of a role and platform letter.
struct MasterRecord {
    int32_t id;                 // 0 and 1 are special to the contact
    int32_t port;               // low 16 bits used
    int32_t contacts;           // requests sent since the list last changed
    char host[MASTER_HOST_SIZE];
    char address[MASTER_HOST_SIZE];
    ModuleList modules[MODULE_LIST_COUNT];
    int32_t hostCount;          // 0 to MASTER_HOST_ENTRIES
    MasterHostEntry hosts[MASTER_HOST_ENTRIES];
};

struct MasterList {
    int32_t count;              // 0 to MASTER_COUNT
    MasterRecord records[MASTER_COUNT];
};

enum {
    MASTER_FIELD_MAX = 7,       // tokens of a paragraph that its line reads
    MASTER_RESOLVE_MAX = MASTER_COUNT * MASTER_HOST_ENTRIES,
    // Bytes of a master file read at a time: few reads (each a call into
    // the system), and little enough to live on the stack.
    MASTER_READ_CHUNK = 16 * 1024,
};

// One token of a paragraph, as much of it as its line reads: its first
// characters in upper case, and its value as a decimal or as hex digits.
struct MasterField {
    int32_t kept;               // characters in text
    int32_t limit;              // characters the line reads, 0 to MASTER_HOST_SIZE - 1
    uint8_t wants;              // what is read of it beside the text
    uint8_t decimalStep;        // 0 blanks before the number, 1 in its digits, 2 behind them
    uint8_t negative;
    uint8_t hexEnded;
    uint32_t decimal;
    uint32_t hex;
    char text[MASTER_HOST_SIZE];
};

// Master text read as it streams by, in pieces of any size (a record may
// straddle two of them): where the paragraph marks lie, the tokens of the
// paragraph under way, the records they fill. Host names are resolved once
// the whole text is read, so a text found bad midway asks for none.
struct MasterTextReader {
    int* count;
    MasterRecord* records;
    MasterRecord* current;
    int sawZero;                // a zero byte came: no master text, and nothing more is read
    int inParagraph;            // a mark was met
    int held;                   // characters of a mark that may be under way: "<" or "<p"
    char heldLetter;            // the 'p' of "<p", in its case
    int kind;                   // 0 before the paragraph's first character; 'S', 'M', 'F'; 1 not read
    int tokenState;
    int fields;                 // tokens begun
    MasterField field[MASTER_FIELD_MAX];
    int breaks;                 // line breaks inside a quoted token, not yet known not to end the paragraph
    char breakText[MASTER_HOST_SIZE];
    int resolveCount;
    uint8_t resolve[MASTER_RESOLVE_MAX]; // record * MASTER_HOST_ENTRIES + host entry, in the order met
};

// Master text parsed a quota of bytes at a time (a file from a master may
// hold 16 MiB of it): first the check that no zero lies inside, then the
// paragraphs, into the records and count it was started with.
struct MasterTextParse {
    const char* text;
    const char* end;            // the zero that ends the text
    const char* scan;           // where the check or the reading goes on
    int checked;                // the zero check is done
    int* count;
    MasterRecord* records;
    MasterTextReader reader;
    const char* error;          // null, or the error text of cl_parseMasterText
};

// One file being received from a master (an element of MasterState::transfers).
struct FileTransfer {
    uint32_t id;                // 0: a free element
    uint32_t plainSize;
    uint32_t sentSize;
    uint32_t blocks;            // sent size / 1024, rounded up
    uint32_t received;          // distinct data blocks accepted so far
    uint32_t startTick;         // tick of the header block
    uint8_t digest[16];         // of the sent data, seed 0
    int32_t state;              // -1 until the block that reaches the end arrived, then 1
    char name[TRANSFER_NAME_SIZE];
    uint8_t* buffer;            // sent size + 1 bytes once the first data block came
    uint8_t* seen;              // one flag per block, with the buffer
    char key[MASTER_KEY_SIZE];  // of the request its header answered; its blocks come under it
};

// The one transfer being finished, a slice per step, across background
// ticks: its digest, then zlib when it was sent compressed, then the master
// text merged or the file written.
struct TransferFinish {
    uint32_t id;                // of the element; 0: none under way
    int phase;
    uint32_t done;              // bytes of the phase behind
    SeededDigest sd;
    z_stream z;
    int inflating;              // z holds a stream to end
    uint8_t* data;              // the plain bytes when they are not the buffer
    SlicedWrite write;
    MasterTextParse parse;      // when the file is master text
    int recordCount;
    MasterRecord records[MASTER_COUNT];
    char errorText[128];        // the error, until the notice is printed
};

// A master request whose answers are taken while its window is open.
struct MasterRequest {
    char key[MASTER_KEY_SIZE];  // empty: a free slot
    uint32_t tick;              // when it went out
};

struct MasterState {
    MasterList list;
    uint32_t lastContactTick;   // of cl_contactMaster; 0 at load
    uint32_t lastNoticeTick;    // of the master-list notice
    int updateFileChecked;      // the update file was looked for in this module life
    MasterRequest requests[MASTER_REQUEST_SLOTS];
    RecordArray transfers;      // FileTransfer elements
    TransferFinish finishing;
    uint32_t filesWritten;      // files masters wrote in this module life
    int fileLimitNoticed;       // the notice that no more are written was shown
    uint32_t lastDiscrepancyTick; // of the last discrepancy notice shown
    int discrepancyShown;       // one was shown in this module life
};

extern MasterState& g_masters;

// Start values of a freshly loaded module, and the release of what it holds.
void cl_initMasters(MasterState* ms);
void cl_releaseMasters(MasterState* ms);

// Place of a role ('C', 'S', 'A') and platform ('W', 'L', 'M') letter pair in
// MasterRecord::modules, or -1 for other letters.
int cl_moduleListIndex(char role, char platform);

// Parses master text (length counts its zero) into at most four records;
// returns an error text or null.
const char* cl_parseMasterText(const char* text, int length, int* count, MasterRecord* records);
// The same parse in steps: started on text (length counts its zero), then
// continued within *quota bytes (taken off it) until it returns 1, with
// mp->error null or the error text.
void cl_startMasterText(MasterTextParse* mp, const char* text, int length, int* count, MasterRecord* records);
int cl_continueMasterText(MasterTextParse* mp, uint32_t* quota);
// The same parse fed in pieces of any size: started on the records, fed
// the text's bytes in order, then ended. A zero byte stops the reading
// (sawZero): the caller then has no master text.
void cl_startMasterReader(MasterTextReader* r, int* count, MasterRecord* records);
void cl_feedMasterReader(MasterTextReader* r, const char* text, int length);
void cl_endMasterReader(MasterTextReader* r);
// Parses the master text in the file at path as it is read, through a
// buffer of MASTER_READ_CHUNK bytes; returns an error text or null ("File Not Found" for a file that
// cannot be read, one over 1 MiB is not read).
const char* cl_parseMasterFile(const char* path, int* count, MasterRecord* records);
// Writes master text for count records to path (atomically replaced).
void cl_writeMasterFile(const char* path, int count, const MasterRecord* records);
// At every enable: the built-in list, replaced by the master file when one
// can be read; the file is written when it was missing. A file that exists
// but gives no master (unreadable, a zero inside, no record) is first kept
// as path + ".bad", over an older one; when that fails it is left alone.
void cl_loadMasterFile(const char* path);
// Fills the address of every record.
void cl_resolveMasters(int count, MasterRecord* records);
// 1 when the list changed, 0 when nothing was new, -1 on a discrepancy (the
// list is then exactly as it was).
int cl_mergeMasters(int count, const MasterRecord* updates, MasterList* list);
// Background tick: the 30-minute rotation through the list.
void cl_contactMaster(GameInterface* gi, uint32_t now);
// GV_NEXTMASTER: the next cl_contactMaster call contacts the next master.
void cl_nextMaster(uint32_t now);
// Draws a MasterKey into key (MASTER_KEY_SIZE bytes): 8 to 15 characters
// from 33 to 132, never a '"'.
void cl_makeMasterKey(char* key);
// Sends the master request to one record's address and port under a key of
// its own (the one start-up drew for the first request, a fresh one for
// each later request), counts it in g_link.sentInPass and opens that key's
// window for master answers.
void cl_sendMasterRequest(GameInterface* gi, const MasterRecord* record, uint32_t now);
// Background tick, once per module life: the update file in the folder.
void cl_checkUpdateFile(GameInterface* gi, uint32_t now);
// 1 while master answers (header kinds '1' and 'C') are accepted: within
// kMasterAnswerWindowMs of some master request.
int cl_masterAnswersOpen(uint32_t now);
// The keys of the requests still inside their windows, newest first, into
// keys (up to MASTER_REQUEST_SLOTS); returns how many.
int cl_liveMasterKeys(uint32_t now, const char** keys);
// Prints a discrepancy notice (master answer, transfer, update file) unless
// one was shown less than 10 s ago: a refusal happens every time, its notice
// does not flood the console.
void cl_discrepancyNotice(GameInterface* gi, const char* text, uint32_t now);
// Header kind '1': master text with its zero, scrambled with the key of a
// live request; the first 1400 bytes are read. An answer that reads under
// no live key is dropped without a word.
void cl_receiveMasterList(GameInterface* gi, int length, const uint8_t* body);
// The master-list notice, at most once per 10 s.
void cl_masterListNotice(GameInterface* gi, uint32_t now);

// Header kind 'C': one header or data block of a file from a master, under
// the key of a live request (a data block: its header's key).
void cl_receiveTransfer(GameInterface* gi, int length, uint8_t* body);
// Background tick: finishes every transfer whose blocks are all in.
void cl_finishTransfers(GameInterface* gi, uint32_t now);
// Releases every element's memory and empties the table.
void cl_releaseTransfers(RecordArray* transfers);
