// script.cpp -- gvpeer's script: its words, read and checked before the game is served
//
// Every word a gvpeer script knows is listed here; main.cpp has the command
// line. Each line becomes one Step, which the core runs in order
// (peer_core.cpp), handing the words of a role to that role's file.
//
// Script lines (blank lines and lines starting with # are skipped):
//   join                    a plain packet for no client's tag (tag 0, which
//                           the client never has); waits for the client's join
//   hello FIRST SERVER CLIENT AGENT K1 K2 K3 K4 [GUID]
//                           the hello; the peer derives the key of its numbers
//                           at once and reads with it, and when CLIENT is the
//                           client's version 1016 waits for the acknowledgement,
//                           after which its own frames go out scrambled
//   request LETTER [ARG]    'B': a request; waits for the answer it calls for,
//                           or listens --quiet MS when none is due (unknown
//                           letters, values of names holding "password") or
//                           one may not come (the registered names: a player
//                           without any sends no list)
//   message TEXT            'A': a console message for the player
//   payload TEXT            any payload: its kind letter, then the text
//   patterns ENTRY|ENTRY... 'S': pattern entries
//   restart LETTER PIECE    'O': PIECE is a number or -
//   framing auto|plain|scrambled
//                           how the peer frames what follows: auto (the
//                           default) is plain until the acknowledgement and
//                           scrambled after it
//   wait MS                 listen for MS milliseconds
//   pace BLOCKS MS | off    from here on, a master file's blocks and a
//                           container's pieces (resends too) go BLOCKS at
//                           a time, MS milliseconds apart, so a game that
//                           takes a few dozen datagrams a frame loses none
//                           of a file of megabytes; off: all at once again
//
// Screenshots ('I' out, 'G' and 'H' back, 'O' to restart an upload):
//   screenshot DELAY NUMBER W H X Y RATE [key bad|KEY] [restart -|PIECE]
//                           a screenshot request: longest delay in seconds,
//                           then the request number, size, position in percent
//                           and sample rate. The key is made to pass the
//                           request key test with the third key number of the
//                           last hello; "key bad" makes one that fails it,
//                           "key KEY" sends KEY as it stands. With restart, once
//                           the upload of NUMBER is complete the peer asks once
//                           for it again from the start (-) or from PIECE, and
//                           takes the screenshot only when that has come too
//   expect-screenshot NUMBER [within MS]
//                           the upload of request NUMBER (the file the client
//                           announces as gv<NUMBER, six digits>.png) must be
//                           complete: every piece, the announced size and MD5
//                           digest; it is written to --shots DIR
//   expect-no-screenshot NUMBER within MS
//                           listens MS; any announcement of NUMBER is a fault
//   expect-signature [within MS]
//                           a signature datagram that reads with the log
//                           password must come to the log port, or have come
//                           and not been expected yet
//
// Console-variable rules ('K'). The peer keeps its own picture of what the
// client holds: the rules it took (numbered from 1; duplicates and refused
// specifications are not taken), whether it still collects them, and
// whether a value request has told it to report the values of broken rules.
// A change of server, which the client shows by introducing itself again
// with its identity report, empties that picture as it empties the client.
//   rule NAME in|out|include|exclude FIRST [SECOND]
//                           one rule; in and out take one or two bounds,
//                           include and exclude the rest of the line as their
//                           text (one pair of surrounding quotes removed)
//   rule-spec TEXT          'K' with TEXT as it stands: bad specifications, or
//                           a number alone, which is an announcement
//   rule-count [N]          announce N rules (default: as many as the client
//                           holds). While the client collects, a count no
//                           larger than the number it holds completes the
//                           exchange and a larger one makes it count its
//                           progress from 0 again; while it checks, any count
//                           but the number it holds makes it collect again
//   rule-exchange [within MS]
//                           completes the exchange: waits until the client's
//                           progress reports ('B', 'C') say it took every rule
//                           sent since its count last started from 0, then
//                           announces how many it holds; from then on it checks
//                           them. A client that already checks them is told
//                           the count again, which changes nothing
//   expect-violation NAME [VALUE] [within MS]
//                           a violation report (an 'L' value line that no
//                           request asked for) for NAME, with exactly VALUE
//                           when given, must come, or have come since the
//                           client came to its server and not been expected yet
//   expect-no-violation NAME within MS
//                           listens MS; a violation report for NAME is a fault
//   await-new-server [within MS]
//                           the client must introduce itself again (a change of
//                           server) after the peer's last 'K' payload
//
// Master servers (--master-port). The peer serves as a master on a port of
// its own: every master request that comes there is read and shown, and the
// answers go to where the last one came from, scrambled with its key; one
// that leaves after the client's answer window has closed is said to be
// late (the client drops it), and a datagram there that is no request, or a
// request with the key of an earlier one, is a fault. A FILE is read with the script, a relative one from the script's
// folder.
//   expect-master-request [N] [within MS]
//                           N master requests (default 1) must come after
//                           this line begins (one that came before it is not
//                           it); a client that reports a failure asks every
//                           master it knows at once
//   master-text FILE        header kind '1': FILE's text and a zero
//   master-file NAME FILE [compressed] [order B,B,...] [dup B] [bad-digest] [id N]
//                           header kind 'C': FILE as a transfer the client
//                           is to write as NAME (as it stands: a name may
//                           be hostile): the header block, then the data
//                           blocks of 1024 bytes, in the order given (default
//                           0, 1, 2 ...; blocks left out of it are not sent),
//                           block B twice, the data zlib-compressed, the
//                           digest made wrong, the transfer id N (default:
//                           1, 2, 3 ... for the lines without one)
//   master-test             header kind 'M'
//
// Module updates. A hello that requires versions the client does not run
// is not acknowledged: the client looks for the modules in its folders,
// and asks for a container ('E' agent, 'F' client) when it finds none. The
// peer serves one container at a time and answers every piece request
// ('O') for its role by sending it again from the piece asked for.
//   update-hello FIRST SERVER CLIENT AGENT K1 K2 K3 K4 [GUID]
//                           the hello, as hello, but nothing is awaited: the
//                           lines after it await what it brings (an
//                           acknowledgement would be an answer none waits
//                           for); plain frames are the client's right again
//                           until it acknowledges a hello, as it drops its key
//   expect-module-request E|F REQUIRED CURRENT [within MS]
//                           a module request with these versions must come,
//                           or have come since the last hello and not been
//                           expected yet
//   expect-no-module-request within MS
//                           listens MS; a module request since the last hello
//                           that no line expected is a fault
//   container NAME FILE [lose K | swap K] [bad-digest]
//                           FILE (read with the script) as the file the client
//                           is to write as htm\NAME: the announcement, then its
//                           pieces of 1024 bytes, piece K left out or sent
//                           after piece K + 1, the digest made wrong. The role
//                           of its piece requests is NAME's second character
//   expect-piece-request A|C|? PIECE [within MS]
//                           a piece request for PIECE (-1: the client has no
//                           transfer pending) must come, or have come since
//                           the last container line and not been expected yet
//   expect-failure-report TEXT [within MS]
//                           a failure report ('P') with the message TEXT (the
//                           rest of the line) must come, or have come and not
//                           been expected yet
//   agent-op OP [TEXT]      'N': the agent operation OP with TEXT
//
// Spoofed packets, which the game must not hand to the client:
//   spoof master|game plain|scrambled|master-test [TEXT]
//                           from the master port to where the last master
//                           request came from, or through the game server's
//                           relay: the console message TEXT ('A') in a plain
//                           frame with the client's tag or scrambled with the
//                           key it holds, so the client would print it; or
//                           the master test packet (header kind 'M')
//
// MS defaults to --answer-wait. A violation report is a fault unless a value
// request ('B', 'B') has been answered since the client came to its server,
// the client checks its rules (the exchange is complete), one of its rules
// names the variable, and the value breaks such a rule as the peer reads it.
// A progress report that comes more than 2 s after the announcement that
// completed the exchange is a fault too: the client did not take it.

#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/shared.h"
#include "peer.h"

namespace gvpeer_tool {

namespace {

enum { SCRIPT_LINE_MAX = 4000 };

std::string restOf(const std::string& line, size_t from)
{
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    return from < line.size() ? line.substr(from) : std::string();
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) w.push_back(text.substr(start, i - start));
    }
    return w;
}

} // namespace

// A version or key number as the client reads it: digits only (the client
// skips a minus sign, so a negative number would give the two sides
// different keys).
bool number(const std::string& text, int32_t* out)
{
    if (text.empty() || text.size() > 10) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 0x7FFFFFFF) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

namespace {

// "within MS" at the end of a line's words: taken off, into *ms.
bool takeWithin(std::vector<std::string>* w, int* ms, std::string* why)
{
    if (w->size() < 2 || (*w)[w->size() - 2] != "within") return true;
    int32_t v = 0;
    if (!number(w->back(), &v)) {
        *why = "within wants milliseconds";
        return false;
    }
    *ms = v;
    w->resize(w->size() - 2);
    return true;
}

// Where the k-th word of a line (from 0) ends.
size_t wordEnd(const std::string& line, size_t k)
{
    size_t i = 0;
    for (size_t n = 0;; ++n) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (n == k || i >= line.size()) return i;
    }
}

std::string unquoted(const std::string& text)
{
    if (text.size() >= 2 && text[0] == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// The words about console-variable rules.
bool parseRuleLine(std::vector<std::string> w, const std::string& line, Step* step, std::string* why)
{
    const std::string word = w[0];
    if (!takeWithin(&w, &step->ms, why)) return false;
    const bool timed = word == "rule-exchange" || word == "expect-violation" || word == "expect-no-violation" ||
                       word == "await-new-server";
    if (!timed && step->ms >= 0) {
        *why = word + " takes no time";
        return false;
    }
    if (word == "rule") {
        if (w.size() < 4) {
            *why = "rule wants NAME in|out|include|exclude FIRST [SECOND]";
            return false;
        }
        std::string keyword = w[2];
        for (char& c : keyword)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        step->kind = STEP_RULE;
        step->ruleName = w[1];
        step->keyword = w[2];
        if (keyword == "include" || keyword == "exclude") {
            // The text is the rest of the line; a quote cannot travel in it.
            step->first = unquoted(restOf(line, wordEnd(line, 2)));
            while (!step->first.empty() && (step->first.back() == ' ' || step->first.back() == '\t'))
                step->first.pop_back();
            if (step->first.find('"') != std::string::npos) {
                *why = "a rule text cannot hold a double quote";
                return false;
            }
        } else if (keyword == "in" || keyword == "out") {
            if (w.size() > 5) {
                *why = "in and out take one or two bounds";
                return false;
            }
            step->first = w[3];
            if (w.size() == 5) step->second = w[4];
        } else {
            *why = "the keyword is in, out, include or exclude (rule-spec sends any other)";
            return false;
        }
    } else if (word == "rule-spec") {
        step->kind = STEP_RULE;
        step->argument = restOf(line, wordEnd(line, 0));
        if (step->argument.empty()) {
            *why = "rule-spec wants a specification";
            return false;
        }
    } else if (word == "rule-count") {
        step->kind = STEP_RULE_COUNT;
        if (w.size() > 2 || (w.size() == 2 && !number(w[1], &step->count))) {
            *why = "rule-count takes one count at most";
            return false;
        }
    } else if (word == "rule-exchange" || word == "await-new-server") {
        step->kind = word == "rule-exchange" ? STEP_RULE_EXCHANGE : STEP_AWAIT_SERVER;
        if (w.size() != 1) {
            *why = word + " takes nothing but within MS";
            return false;
        }
    } else if (word == "expect-violation") {
        step->kind = STEP_EXPECT_VIOLATION;
        if (w.size() < 2) {
            *why = "expect-violation wants NAME [VALUE] [within MS]";
            return false;
        }
        step->name = w[1];
        for (size_t i = 2; i < w.size(); ++i) step->value += (i > 2 ? " " : "") + w[i];
        step->value = unquoted(step->value);
        step->hasValue = w.size() > 2;
    } else if (word == "expect-no-violation") {
        step->kind = STEP_EXPECT_NO_VIOLATION;
        if (w.size() != 2 || step->ms < 0) {
            *why = "expect-no-violation wants NAME within MS";
            return false;
        }
        step->name = w[1];
    } else {
        *why = "unknown word";
        return false;
    }
    return true;
}

// A request field as the client reads it: digits, a minus sign allowed
// (the client skips it; a position below 0 is drawn at random).
bool requestField(const std::string& text)
{
    if (text.empty() || text.size() > 10) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) return false;
    return true;
}

// The words about screenshots.
bool parseShotLine(std::vector<std::string> w, Step* step, std::string* why)
{
    const std::string word = w[0];
    if (!takeWithin(&w, &step->ms, why)) return false;
    if (word == "screenshot") {
        if (step->ms >= 0) {
            *why = "screenshot takes no time";
            return false;
        }
        if (w.size() < 8) {
            *why = "screenshot wants DELAY NUMBER W H X Y RATE [key bad|KEY] [restart -|PIECE]";
            return false;
        }
        if (!requestField(w[1]) || !number(w[2], &step->shot)) {
            *why = "the delay and the request number are decimal numbers";
            return false;
        }
        step->shotDelay = w[1];
        for (size_t i = 3; i < 8; ++i) {
            if (!requestField(w[i])) {
                *why = "size, position and sample rate are decimal numbers";
                return false;
            }
            step->shotFields += (i > 3 ? " " : "") + w[i];
        }
        for (size_t i = 8; i < w.size(); i += 2) {
            int32_t piece = 0;
            if (i + 1 < w.size() && w[i] == "key" && (w[i + 1] == "bad" || requestField(w[i + 1]))) {
                step->shotKey = w[i + 1];
            } else if (i + 1 < w.size() && w[i] == "restart" && (w[i + 1] == "-" || number(w[i + 1], &piece))) {
                step->shotRestart = w[i + 1];
            } else {
                *why = "after the sample rate come key bad|KEY and restart -|PIECE";
                return false;
            }
        }
        step->kind = STEP_SCREENSHOT;
    } else if (word == "expect-signature") {
        if (w.size() != 1) {
            *why = "expect-signature takes nothing but within MS";
            return false;
        }
        step->kind = STEP_EXPECT_SIGNATURE;
    } else {
        if (w.size() != 2 || !number(w[1], &step->shot)) {
            *why = word + " wants a request number";
            return false;
        }
        step->kind = word == "expect-screenshot" ? STEP_EXPECT_SHOT : STEP_EXPECT_NO_SHOT;
        if (step->kind == STEP_EXPECT_NO_SHOT && step->ms < 0) {
            *why = "expect-no-screenshot wants within MS";
            return false;
        }
    }
    return true;
}

bool readWhole(const std::string& path, Bytes* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    bool good = !ferror(f);
    fclose(f);
    return good;
}

// "2,0,1": block numbers, at least one.
bool blockList(const std::string& text, std::vector<uint32_t>* out)
{
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',') continue;
        int32_t b = 0;
        if (!number(text.substr(start, i - start), &b)) return false;
        out->push_back(static_cast<uint32_t>(b));
        start = i + 1;
    }
    return true;
}

// The words of the master role.
bool parseMasterLine(std::vector<std::string> w, const std::string& folder, Step* step, std::string* why)
{
    const std::string word = w[0];
    if (!takeWithin(&w, &step->ms, why)) return false;
    if (word != "expect-master-request" && step->ms >= 0) {
        *why = word + " takes no time";
        return false;
    }
    if (word == "master-test") {
        step->kind = STEP_MASTER_TEST;
        if (w.size() != 1) {
            *why = "master-test takes nothing";
            return false;
        }
        return true;
    }
    if (word == "expect-master-request") {
        step->kind = STEP_EXPECT_MASTER_REQUEST;
        if (w.size() > 2 || (w.size() == 2 && (!number(w[1], &step->count) || step->count < 1))) {
            *why = "expect-master-request takes a count (above 0) and within MS";
            return false;
        }
        return true;
    }
    if (word != "master-text" && word != "master-file") {
        *why = "unknown word";
        return false;
    }
    const bool text = word == "master-text";
    if (text ? w.size() != 2 : w.size() < 3) {
        *why = text ? "master-text wants FILE" : "master-file wants NAME FILE and its options";
        return false;
    }
    const std::string& file = w[text ? 1 : 2];
    const std::string path = file[0] == '/' ? file : folder + file;
    if (!readWhole(path, &step->fileData)) {
        *why = "cannot read " + path;
        return false;
    }
    if (text) {
        step->kind = STEP_MASTER_TEXT;
        return true;
    }
    step->kind = STEP_MASTER_FILE;
    step->fileName = w[1];
    for (size_t i = 3; i < w.size(); ++i) {
        const bool valued = i + 1 < w.size();
        int32_t v = 0;
        if (w[i] == "compressed") {
            step->compressed = true;
        } else if (w[i] == "bad-digest") {
            step->badDigest = true;
        } else if (w[i] == "order" && valued && blockList(w[i + 1], &step->order)) {
            ++i;
        } else if (w[i] == "dup" && valued && number(w[i + 1], &step->duplicate)) {
            ++i;
        } else if (w[i] == "id" && valued && number(w[i + 1], &v) && v > 0) {
            step->transferId = static_cast<uint32_t>(v);
            ++i;
        } else {
            *why = "after NAME FILE come compressed, order B,B,..., dup B, bad-digest and id N (above 0)";
            return false;
        }
    }
    return prepareMasterFile(step, why);
}

// The fields of hello and update-hello (w[0] is the word) into the step's
// hello and payload.
bool parseHello(const std::vector<std::string>& w, Step* step, std::string* why)
{
    gvpeer::Hello& h = step->hello;
    if (w.size() != 9 && w.size() != 10) {
        *why = w[0] + " wants FIRST SERVER CLIENT AGENT K1 K2 K3 K4 [GUID]";
        return false;
    }
    int32_t* fields[] = {&h.serverVersion, &h.requiredClient, &h.requiredAgent, &h.keys[0], &h.keys[1], &h.keys[2], &h.keys[3]};
    for (int i = 0; i < 7; ++i)
        if (!number(w[2 + i], fields[i])) {
            *why = "versions and key numbers are decimal numbers from 0 to 2147483647";
            return false;
        }
    h.first = w[1][0];
    h.guid = w.size() == 10 ? w[9] : "";
    step->payload = gvpeer::helloPayload(h);
    return true;
}

// A piece number as a piece request carries it: -1 or a number.
bool pieceNumber(const std::string& text, int32_t* out)
{
    if (text == "-1") {
        *out = -1;
        return true;
    }
    return number(text, out);
}

// The words of the module role.
bool parseModuleLine(std::vector<std::string> w, const std::string& line, const std::string& folder, Step* step,
                     std::string* why)
{
    const std::string word = w[0];
    if (!takeWithin(&w, &step->ms, why)) return false;
    const bool timed = word.compare(0, 7, "expect-") == 0;
    if (!timed && step->ms >= 0) {
        *why = word + " takes no time";
        return false;
    }
    if (word == "update-hello") {
        if (!parseHello(w, step, why)) return false;
        step->kind = STEP_UPDATE_HELLO;
    } else if (word == "expect-module-request") {
        if (w.size() != 4 || (w[1] != "E" && w[1] != "F") || !number(w[2], &step->required) ||
            !number(w[3], &step->current)) {
            *why = "expect-module-request wants E|F REQUIRED CURRENT [within MS]";
            return false;
        }
        step->kind = STEP_EXPECT_MODULE_REQUEST;
        step->letter = w[1][0];
    } else if (word == "expect-no-module-request") {
        if (w.size() != 1 || step->ms < 0) {
            *why = "expect-no-module-request wants within MS";
            return false;
        }
        step->kind = STEP_EXPECT_NO_MODULE_REQUEST;
    } else if (word == "container") {
        if (w.size() < 3) {
            *why = "container wants NAME FILE [lose K | swap K] [bad-digest]";
            return false;
        }
        step->kind = STEP_CONTAINER;
        step->fileName = w[1];
        const std::string path = w[2][0] == '/' ? w[2] : folder + w[2];
        if (!readWhole(path, &step->fileData)) {
            *why = "cannot read " + path;
            return false;
        }
        for (size_t i = 3; i < w.size(); ++i) {
            const bool valued = i + 1 < w.size();
            if (w[i] == "bad-digest") {
                step->badDigest = true;
            } else if (w[i] == "lose" && valued && number(w[i + 1], &step->lose)) {
                ++i;
            } else if (w[i] == "swap" && valued && number(w[i + 1], &step->swap)) {
                ++i;
            } else {
                *why = "after NAME FILE come lose K or swap K, and bad-digest";
                return false;
            }
        }
        return prepareContainer(step, why);
    } else if (word == "expect-piece-request") {
        if (w.size() != 3 || w[1].size() != 1 || !pieceNumber(w[2], &step->piece)) {
            *why = "expect-piece-request wants A|C|? PIECE [within MS]";
            return false;
        }
        step->kind = STEP_EXPECT_PIECE_REQUEST;
        step->letter = w[1][0];
    } else if (word == "expect-failure-report") {
        step->kind = STEP_EXPECT_FAILURE_REPORT;
        // The message is the rest of the line, up to a trailing "within MS".
        for (size_t i = 1; i < w.size(); ++i) step->argument += (i > 1 ? " " : "") + w[i];
        if (step->argument.empty()) {
            *why = "expect-failure-report wants TEXT [within MS]";
            return false;
        }
    } else if (word == "agent-op") {
        int32_t op = 0;
        if (w.size() < 2 || !number(w[1], &op)) {
            *why = "agent-op wants OP [TEXT]";
            return false;
        }
        step->kind = STEP_AGENT_OP;
        step->payload = gvpeer::agentCommandPayload(op, restOf(line, wordEnd(line, 1)));
    } else {
        *why = "unknown word";
        return false;
    }
    return true;
}

// One script line; false with `why` filled for a line the peer cannot run.
// Files named in it are read from `folder` (with its slash) unless absolute.
bool parseLine(const std::string& line, const std::string& folder, Step* step, bool* skip, std::string* why)
{
    std::vector<std::string> w = words(line);
    *skip = w.empty() || w[0][0] == '#';
    if (*skip) return true;
    step->text = line;
    const std::string& word = w[0];
    std::string rest = restOf(line, line.find(word) + word.size());
    if (word == "join") {
        step->kind = STEP_JOIN;
        // Harmless if a client ever took it: the player would read it.
        step->payload = gvpeer::messagePayload("gvpeer: this packet is for no client");
    } else if (word == "hello") {
        if (!parseHello(w, step, why)) return false;
        step->kind = STEP_HELLO;
    } else if (word == "request") {
        if (rest.empty()) {
            *why = "request wants a letter";
            return false;
        }
        step->kind = STEP_REQUEST;
        step->letter = rest[0];
        step->argument = restOf(rest, 1);
        step->payload = gvpeer::requestPayload(step->letter, step->argument);
    } else if (word == "message") {
        step->payload = gvpeer::messagePayload(rest);
    } else if (word == "payload") {
        if (rest.empty()) {
            *why = "payload wants a kind letter";
            return false;
        }
        step->payload = gvpeer::bytesOf(rest);
    } else if (word == "patterns") {
        std::vector<std::string> entries;
        size_t start = 0;
        for (size_t i = 0; i <= rest.size(); ++i)
            if (i == rest.size() || rest[i] == gv_shared::kPatternSeparator) {
                entries.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
        step->payload = gvpeer::patternPayload(entries);
    } else if (word == "restart") {
        int32_t piece = 0;
        if (w.size() != 3 || w[1].size() != 1 || (w[2] != "-" && !number(w[2], &piece))) {
            *why = "restart wants LETTER PIECE, PIECE a number or -";
            return false;
        }
        step->payload = gvpeer::restartPayload(w[1][0], w[2] == "-" ? -1 : piece);
    } else if (word == "framing") {
        step->kind = STEP_FRAMING;
        if (rest == "auto") step->framing = FRAMING_AUTO;
        else if (rest == "plain") step->framing = FRAMING_PLAIN;
        else if (rest == "scrambled") step->framing = FRAMING_SCRAMBLED;
        else {
            *why = "framing is auto, plain or scrambled";
            return false;
        }
    } else if (word == "spoof") {
        const std::string text = restOf(line, wordEnd(line, 2));
        const bool test = w.size() >= 3 && w[2] == "master-test";
        if (w.size() < 3 || (w[1] != "master" && w[1] != "game") ||
            (!test && w[2] != "plain" && w[2] != "scrambled") || test != text.empty()) {
            *why = "spoof wants master|game, then plain|scrambled TEXT or master-test";
            return false;
        }
        step->kind = STEP_SPOOF;
        step->fromMaster = w[1] == "master";
        step->framing = test ? FRAMING_AUTO : w[2] == "plain" ? FRAMING_PLAIN : FRAMING_SCRAMBLED;
        step->payload = test ? gvpeer::masterTestPacket() : gvpeer::messagePayload(text);
    } else if (word == "pace") {
        step->kind = STEP_PACE;
        step->count = 0;
        step->ms = 0;
        if (w.size() == 2 && w[1] == "off") return true;
        if (w.size() != 3 || !number(w[1], &step->count) || !number(w[2], &step->ms) || step->count < 1) {
            *why = "pace wants BLOCKS (above 0) and MS, or off";
            return false;
        }
    } else if (word == "wait") {
        int32_t ms = 0;
        if (w.size() != 2 || !number(w[1], &ms)) {
            *why = "wait wants milliseconds";
            return false;
        }
        step->kind = STEP_WAIT;
        step->ms = ms;
    } else if (word == "screenshot" || word == "expect-screenshot" || word == "expect-no-screenshot" ||
               word == "expect-signature") {
        return parseShotLine(w, step, why);
    } else if (word == "expect-master-request" || word.compare(0, 7, "master-") == 0) {
        return parseMasterLine(w, folder, step, why);
    } else if (word == "update-hello" || word == "expect-module-request" || word == "expect-no-module-request" ||
               word == "container" || word == "expect-piece-request" || word == "expect-failure-report" ||
               word == "agent-op") {
        return parseModuleLine(w, line, folder, step, why);
    } else if (word.compare(0, 4, "rule") == 0 || word.compare(0, 7, "expect-") == 0 ||
               word == "await-new-server") {
        return parseRuleLine(w, line, step, why);
    } else {
        *why = "unknown word";
        return false;
    }
    return true;
}

} // namespace

// The whole script, read before anything is sent: a mistake in it shows
// before the game is kept waiting.
bool readScript(const char* path, std::vector<Step>* steps)
{
    FILE* script = fopen(path, "r");
    if (!script) {
        fprintf(stderr, "gvpeer: cannot open the script %s\n", path);
        return false;
    }
    std::string folder = path;
    const size_t slash = folder.find_last_of('/');
    folder.erase(slash == std::string::npos ? 0 : slash + 1);
    bool good = true;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    int number = 0;
    while ((n = getline(&line, &capacity, script)) >= 0) {
        ++number;
        std::string text(line, static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        Step step;
        bool skip = false;
        std::string why;
        if (text.size() > SCRIPT_LINE_MAX) {
            why = "longer than 4000 characters";
        } else if (parseLine(text, folder, &step, &skip, &why)) {
            if (!skip) steps->push_back(step);
            continue;
        }
        fprintf(stderr, "gvpeer: %s:%d: %s\n", path, number, why.c_str());
        good = false;
    }
    free(line);
    fclose(script);
    return good;
}

} // namespace gvpeer_tool
