// shared.h -- values the module and the server side must agree on
//
// Everything here is part of the contract with the server-side counterpart:
// the reference peer includes this header too. Change a value only together
// with the service that speaks to deployed clients.
#pragma once

#include <stdint.h>

#include "base/hidden_text.h"

namespace gv_shared {

// Packet key: the base text (at most 32 characters) and the constants of
//   key[i] = low8(k1*b + k2*k2 + k3*(i + P) + b*(i + Q)*(k4 + R)), 0 -> i + 1
inline auto packetKeyBase() { return GV_HIDDEN("Vq7#kD2^pZ9!xR4@mW8&cN1*hT6$bL3%"); }
constexpr int32_t kPacketKeyP = 7;
constexpr int32_t kPacketKeyQ = 13;
constexpr int32_t kPacketKeyR = 29;

// Seeded digest: chaining word j starts at RFC 1321's value + seed * M[j].
constexpr uint32_t kDigestMultiplier[4] = {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu};

// Seeds of the module's own digests.
constexpr int32_t kSeedIdentity = 0x1B873593;
constexpr int32_t kSeedDerivedIdentity = 0x3C6EF372;
constexpr int32_t kSeedLogPassword = 0x5BD1E995;
constexpr int32_t kSeedRegName = -0x2E4D7A1F;

// Registered-names list ('R', client to server): 'R', then for each record in
// list order "\"<match>\" \"<digest>\" <kind> " -- the match text (at most
// 32 characters), the upper-case hex of the password's seeded digest under
// kSeedRegName, kind 1 (Full) or 2 (Partial) -- and the zero. An entry goes
// in only while the text so far plus its match text plus its digest plus 6
// stays below kRegNameListLimit; one that does not fit is left out and later,
// shorter ones are still tried. A list without an entry is not sent.
constexpr int kRegNameListLimit = 1024;

// Checksum of a scrambled frame, the same in both directions: starting from
// kChecksumStart, every payload byte i taken as a signed 8-bit c adds
//   (c + kChecksumAddend) * kChecksumMultiplier + i   (mod 2^32).
constexpr uint32_t kChecksumStart = 0x6A09E667u;
constexpr uint32_t kChecksumAddend = 0x3B;
constexpr uint32_t kChecksumMultiplier = 0x01000193u;

// Framing.
constexpr int kMaxPayload = 1100;       // longer payloads are cut
constexpr int kFrameCapacity = 1200;
constexpr int kPlainHeader = 8;         // "GV_P", ClientTag least significant byte first
constexpr int kScrambledHeader = 10;    // "GV_E", checksum and length most significant first

// Versions the hello compares with.
constexpr int kClientVersion = 1016;
constexpr char kPlatformLetter = 'w';

// Client payloads built from run-time formats. Each format's placeholders are
// filled in the order given; the payload is the text and its zero.
//   hello acknowledgement: 'D', platform letter
inline auto helloAckFormat() { return GV_HIDDEN("%c%c1016"); }
//   identity report: 'B', 'M', PlayerIdentity. Answers to an identity request
//   append a blank and the first identity of the run.
inline auto identityReportFormat() { return GV_HIDDEN("%c%c%s"); }
//   finding status, after 'B' and the request letter: the status, -1 unknown
inline auto findingStatusFormat() { return GV_HIDDEN("#%d"); }
//   check acknowledgement: 'B', 'K', request letter ('L' or 'O'), number of
//   parameter tokens the request carried (0 to 3)
inline auto checkAckFormat() { return GV_HIDDEN("%c%c%c%d"); }
//   memory answer: 'B', 'P', request letter, address, bytes digested (both
//   upper-case hexadecimal), the memory digest in upper-case hex or "-" when
//   nothing at the address was readable
inline auto memoryAnswerFormat() { return GV_HIDDEN("%c%c%c %lX %X %s"); }
//   rule progress report: 'B', 'C', RuleSync (the rules taken so far in this
//   exchange; sent only while the client is still collecting)
inline auto ruleProgressFormat() { return GV_HIDDEN("%c%cR%d"); }

// Memory query ('P', 'T', 'Y', 'd'): the argument holds two tokens, address
// and length, both hexadecimal with an optional 0x. The length is cut to
// kMemoryQueryMax; only the readable run from the address is digested, with
// the seeded digest and kSeedMemoryQuery.
constexpr uint32_t kMemoryQueryMax = 0x10000;
constexpr int32_t kSeedMemoryQuery = 0x2545F491;

// Entries of a pattern payload ('S'): texts separated by kPatternSeparator,
// each stored as one zero-padded record of kPatternRecordSize bytes (cut to
// 63 characters); empty entries are skipped. The separator cannot occur in a
// Windows file or process name.
constexpr char kPatternSeparator = '|';
constexpr int kPatternRecordSize = 64;

// What a pattern entry names. An entry that begins with kSignatureMarker is a
// byte signature for the memory signature checks: two hexadecimal digits per
// byte (either case), nothing else, 1 to kSignatureMaxBytes bytes, e.g.
// "#8B45FC33C0". An entry with the marker that does not read so is skipped by
// every check. Any other entry is a process name for the process scans:
// GV_SYSTEM 0 compares it with the image file name of every other running
// process ("cheat.exe"), GV_SYSTEM 1 looks for it anywhere in the image's
// full path ("trainer" also finds C:\Games\Trainer\run.exe); both ignore
// letter case. Only the first kSignatureMax signatures of the list are
// looked for.
constexpr char kSignatureMarker = '#';
constexpr int kSignatureMaxBytes = 31;
constexpr int kSignatureMax = 32;

// Finding keys the link itself registers.
constexpr int32_t kFindingScrambledSeen = 1;  // a scrambled packet passed its checksum
constexpr int32_t kFindingMasterList = 10;    // a master list answer ('1') was read
constexpr int32_t kFindingCounters = 41;     // the module's own counters disagree;
                                             // the status is the identity request
                                             // letter whose check found it

// Finding keys of the background checks; start-up registers them with
// status 0, and a change of server puts every status back to 0.
constexpr int32_t kFindingSignature = 50;    // a byte signature was found in a program
                                             // image; status: 1 + its pattern list index
                                             // (the last one found)
constexpr int32_t kFindingAgent = 51;        // the agent module is not in working
                                             // order; status kAgentNoEntry
constexpr int32_t kFindingProcess = 52;      // a process matched a pattern entry;
                                             // status: 1 + the entry's index (the last)
constexpr int32_t kFindingGameQuery = 53;    // the game answered query 115 positively;
                                             // status: that answer (cut to 31 bits)
constexpr int32_t kFindingSummary = 54;      // bit (key - 50) set for each key 50 to 53
                                             // whose status is not 0
constexpr int32_t kAgentNoEntry = 1;         // the agent handle has no entry 'a'
constexpr int32_t kFindingAgentCommand = 999; // the server drove the agent module (payload N)

// The agent module's entry 'a' (gi, operation, 0, argument). Operations the
// client itself uses; the server's payload N names any other, whose result
// is 0 when done or the address of an error text. kAgentUnload never reaches
// the agent: the client unloads it.
constexpr int kAgentVersionOp = 77;      // result: the agent's version
constexpr int kAgentStartOp = 1;         // starts the agent; result: its version
constexpr int kAgentUnloadOp = 78;
constexpr int kAgentPatternsOp = 79;     // argument: the PatternList (a RecordArray)
constexpr int kAgentCheckListOp = 81;    // argument: the FindingTable (a RecordArray)
// Agents above this version take the two lists before their first operation.
constexpr int kAgentListsVersion = 1284;

// Finding report ('T', client to server): findingReportFormat filled with
// 'T' and the value findingReportValue(key, detail) -- the finding key in the
// upper half, the detail cut to 0..65535 in the lower: for kFindingProcess
// the entry's index + 1, for kFindingGameQuery the game's answer.
inline auto findingReportFormat() { return GV_HIDDEN("%c%d"); }
constexpr int32_t findingReportValue(int32_t key, int32_t detail)
{
    return key * 0x10000 + (detail < 0 ? 0 : detail > 0xFFFF ? 0xFFFF : detail);
}

// Screenshot request key ('I'): the key token, read as digits, combined by
// exclusive-or with the third hello number, taken as an unsigned 32-bit
// value. A request is genuine when the top 8 bits of value * multiplier are
// kRequestKeyTag. The multiplier is odd, so a peer picks any product with
// that top byte and multiplies it by kRequestKeyInverse to get the value.
constexpr uint32_t kRequestKeyMultiplier = 0x2C1B3C6Du;
constexpr uint32_t kRequestKeyInverse = 0x64EA2D65u;
constexpr uint32_t kRequestKeyTag = 0xA7u;
static_assert(kRequestKeyMultiplier * kRequestKeyInverse == 1u, "inverse of the multiplier");
constexpr bool requestKeyAccepted(uint32_t combined)
{
    return ((combined * kRequestKeyMultiplier) >> 24) == kRequestKeyTag;
}

// The identity file: the module folder, then these three components joined
// with backslashes. It is the game's key file one level above the module
// folder, in the game's base folder.
inline auto identityFolderUp() { return GV_HIDDEN(".."); }
inline auto identityFolder() { return GV_HIDDEN("base"); }
inline auto identityFileName() { return GV_HIDDEN("gvkey.dat"); }
// The PlayerIdentity that stands in when the identity file is missing.
inline auto identityFallback() { return GV_HIDDEN("nokeyfile"); }

// Screenshot upload ('G' header, then 'H' pieces, client to server). The
// header is uploadHeaderFormat filled with 'G', the file size in decimal, the
// 16 bytes of the file's plain MD5 digest in upper-case hex, the upload
// letter and the file name ("gv%06d.png" with the request number); payload:
// the text and its zero. A piece is 'H', the piece number (high byte, low
// byte), the letter, then up to kUploadPieceSize bytes of the file from
// kUploadPieceSize * number on. Letters run 'A'..'Z' and then start again;
// all pieces of one upload, restarts included, carry the same letter. The
// client sends a piece at most every kUploadPieceSpacingMs and keeps the
// upload open for kUploadRestartWindowMs after its last piece, so a restart
// ('O') that arrives within that window still rewinds it.
inline auto uploadHeaderFormat()
{
    return GV_HIDDEN("%c%lu %02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X %c%s");
}
constexpr int kUploadPieceSize = 1024;
constexpr int kUploadPieceHeader = 4;
constexpr uint32_t kUploadPieceSpacingMs = 500;
constexpr uint32_t kUploadRestartWindowMs = 10000;

// Signature of an uploaded screenshot for the player's remote screenshot log
// (a datagram to gv_LogAddr:gv_LogPort). The line is signatureLineFormat
// filled with the log user, the log user again, hour and minute of the
// capture (local time), the player's name, the last four characters of the
// game's identity text ("????" when shorter), the server address, the server
// name, the request number, the file size and the file's MD5 in upper-case
// hex. In the datagram the blank after the first user name becomes a zero
// and everything from the second user name on, its terminating zero
// included, with the blank after that name also made a zero, is combined by
// exclusive-or with the key: byte k of that part with byte (k mod p) mod 16
// of the seeded digest (kSeedLogPassword) of the log password of length p.
// The datagram is the line's length plus one bytes long.
inline auto signatureLineFormat()
{
    return GV_HIDDEN("%s RXLC%s GVSIG%02u:%02u \"%s\" (%s) Server=%s %s %06d.png (%u bytes) "
                     "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X");
}
constexpr char kSignatureTag[] = "RXLC";
constexpr int kSignatureTagLength = 4;

// --- master servers ---------------------------------------------------------

// The built-in list: four masters, ids 2 to 5, this port, no contacts yet.
// The names lie in the reserved .invalid domain: a deployment names its own
// masters through gvcl.db, and no built-in name ever reaches a real host.
constexpr int32_t kMasterPort = 24305;
inline auto builtInMasterText()
{
    return GV_HIDDEN("<p> S 2 master1.gvnet.invalid 24305 0\r\n"
                     "<p> S 3 master2.gvnet.invalid 24305 0\r\n"
                     "<p> S 4 master3.gvnet.invalid 24305 0\r\n"
                     "<p> S 5 master4.gvnet.invalid 24305 0\r\n");
}
// Master request (client to master, a datagram): this format filled with the
// MasterKey and the role letter 'C', sent with its zero. A master answers
// through the game's connection with header kind '1' (master text, byte i
// combined by exclusive-or with key character i mod key length) or 'C'
// (file blocks; bytes from 4 on with key character (i + 8) mod key length).
inline auto masterRequestFormat() { return GV_HIDDEN("GVMASTERREQ \"%s\" %c"); }
// Master answers are taken only this long after a master request went out.
constexpr uint32_t kMasterAnswerWindowMs = 60000;
// Files from masters: a name holding the master-text marker is master text
// (merged into the list, never written); one holding the skip marker is
// checked and then dropped. Both are compared without regard to case.
inline auto masterTextMarker() { return GV_HIDDEN("gvmaster"); }
inline auto transferSkipMarker() { return GV_HIDDEN("gvskip"); }
// Files from masters larger than this (plain or as sent) are refused at
// their header.
constexpr uint32_t kTransferSizeCap = 16u * 1024u * 1024u;
constexpr int kTransferBlockSize = 1024;

// --- module containers and module entries -------------------------------------

// A module container ("<p>S<C hex> <U hex> <D1> <D2>", then "<p>" paragraphs
// of upper-case hexadecimal byte pairs, the last one followed by a '<')
// carries a module file compressed with zlib's compress: C bytes that
// uncompress to U. Its two digest texts prove only that it arrived whole:
//   D1 = seeded digest, seed 0 (plain MD5), of the C compressed bytes;
//   D2 = seeded digest, seed kSeedContainer, of the same C bytes;
// each as 32 hexadecimal digits (written upper case, read in either case).
// A master list's module entry ("F" line: role, platform, version, size,
// digest A, digest B) vouches for the module file itself:
//   size     = the module file's size in bytes (U);
//   digest A = seeded digest, seed 0, of the module file;
//   digest B = seeded digest, seed kSeedModule, of the module file;
// so a file found in dll\ can be checked as well as an unpacked one.
// What a reader of containers takes, and so what a packer must write:
//   - a paragraph begins at "<p>" (either case) and ends just before the
//     next '<'; it is at most kContainerParagraphMax characters from its '<'
//     on, or the unpacking fails. Text outside "<p>" paragraphs (other tags,
//     anything before the first '<') is skipped;
//   - the header's four fields are separated by blanks, tabs or line breaks
//     and nothing else may follow them in the paragraph; 'S' is upper case;
//     C and U have 1 to 8 hexadecimal digits (either case); both are above 0
//     and at most kModuleSizeCap, U at most C * 1040 + 1024 (more than
//     deflate can give) and C at most zlib's compressBound(U) (more than
//     compress ever writes); when a master entry vouches for the module, U
//     is the entry's size;
//   - the file is at least 2 * C characters long (the digits alone) and at
//     most 16 * C + 4096 (a paragraph for every byte, with its tags and line
//     breaks, and the page around them);
//   - in data paragraphs only '0'-'9' and 'A'-'F' count: line breaks,
//     blanks and lower-case letters are ignored. The digits pair up inside
//     their paragraph (an odd one left at its end fails), bytes follow in
//     order across paragraphs, and there are exactly C of them;
//   - the data inflate as uncompress would take them to exactly U bytes.
constexpr int kContainerParagraphMax = 2048;
constexpr int32_t kSeedContainer = 0x61C88647;
constexpr int32_t kSeedModule = 0x2F6B3A19;
// Containers, and files sent in pieces (payload G), larger than this are
// refused, and so is a container whose U is larger.
constexpr uint32_t kModuleSizeCap = 16u * 1024u * 1024u;
// Module requests (client to server), each the text and its zero:
//   agent container: 'E', platform letter, required agent version, current agent version
//   client container: 'F', platform letter, required client version, running version
inline auto moduleRequestFormat() { return GV_HIDDEN("%c%c %d %d"); }
//   piece request: 'O', role letter ('A' or 'C'), the piece to send again from
inline auto pieceRequestFormat() { return GV_HIDDEN("%cUPD%c%d"); }
//   nothing pending: 'O', role letter ('A', 'C', or '?' when no transfer
//   was ever announced)
// The role letter is that of the last announced transfer (the second
// character of its name, upper case), kept after the transfer ends. A piece
// that finds nothing pending draws the "nothing pending" request only while
// no request at all has been sent (since load, or since an idle transfer was
// given up), and at most every 3000 ms while an announcement whose buffer
// could not be had is still set.
inline auto noTransferFormat() { return GV_HIDDEN("%cUPD%c-1"); }
// Payload G (server to client): "<size in decimal> <digest> <name>", the
// digest 32 hexadecimal digits (MD5, seed 0, of the whole file), the name
// that of the container the client asked for last ('E' or 'F': "wa000005.htm"
// for agent 5, "wc001017.htm" for client 1017, either letter case), sent
// while that request is open: until the file has come in or failed its
// digest, until the client's next hello that needs an update, or for 20 s
// after the request or the latest piece of its file. Any other announcement
// is ignored; the file goes to htm\<name> as the client spells it. Payload H: the piece number k (two bytes, most significant
// first), then the bytes from offset k * kPieceSize.
constexpr int kPieceSize = 1024;

} // namespace gv_shared
