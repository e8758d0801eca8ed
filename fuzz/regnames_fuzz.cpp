// regnames_fuzz.cpp -- the registered-names file: load, save, load again
//
// The first input line is the gv_RegNamePw key (may be empty). With the
// first byte of the input '!' the lines after it are console lines (adding,
// deleting and listing names, changing the key or the file) and the names
// file is what they leave; otherwise the rest of the input is the content
// of the names file, loaded into an empty list. Whenever the module takes
// the list in and then writes it, loading that file again must give back
// the same list: a difference stops the run.

#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "console/reg_names.h"
#include "fuzz_game.h"

namespace {

// The records that count: deleted slots are not written.
std::vector<RegNameRecord> heldRecords()
{
    std::vector<RegNameRecord> held;
    for (int i = 0; i < g_regNames.list.count; ++i) {
        const RegNameRecord* r = static_cast<const RegNameRecord*>(ra_record(&g_regNames.list, i));
        if (r->match[0]) held.push_back(*r);
    }
    return held;
}

bool sameRecords(const std::vector<RegNameRecord>& a, const std::vector<RegNameRecord>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (strncmp(a[i].match, b[i].match, REGNAME_TEXT_SIZE) != 0 ||
            strncmp(a[i].password, b[i].password, REGNAME_TEXT_SIZE) != 0 ||
            strncmp(a[i].digest, b[i].digest, REGNAME_TEXT_SIZE) != 0 || a[i].kind != b[i].kind)
            return false;
    return true;
}

// A field as C text, so a finding reads plainly.
std::string shown(const char* field)
{
    std::string out;
    for (int i = 0; i < REGNAME_TEXT_SIZE && field[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        char escaped[8];
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

void showRecords(const char* what, const std::vector<RegNameRecord>& records)
{
    for (const RegNameRecord& r : records)
        fprintf(stderr, "  %s [%s] [%s] kind %d\n", what, shown(r.match).c_str(), shown(r.password).c_str(), r.kind);
}

void runCommand(GameInterface* gi, const std::string& text)
{
    std::vector<char> line(text.begin(), text.end());
    line.push_back(0);
    cl_processCommand(gi, static_cast<int>(text.size()), line.data(), 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    GameInterface* gi = fuzz::start();
    const bool commands = size > 0 && data[0] == '!';
    const uint8_t* p = data + (commands ? 1 : 0);
    const uint8_t* end = data + size;
    const uint8_t* eol = static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    std::string key(reinterpret_cast<const char*>(p), eol ? static_cast<size_t>(eol - p) : static_cast<size_t>(end - p));
    const uint8_t* body = eol ? eol + 1 : end;
    cl_copyText(g_console.regNamePw, key.c_str(), sizeof g_console.regNamePw);

    char path[REGNAME_PATH_SIZE];
    if (commands) {
        for (const std::string& line : fuzz::linesOf(body, static_cast<size_t>(end - body))) runCommand(gi, line);
    } else {
        cl_copyText(path, cl_path(g_console.regNameFn), sizeof path);
        char host[1024];
        if (!fuzz_insideHome(path, host, sizeof host)) return 0;
        fuzz::writeHostFile(host, body, static_cast<size_t>(end - body));
        if (!cl_loadRegNames(gi, path, 1)) return 0;
    }

    // The list as the module holds it, written where its setting says.
    cl_copyText(path, cl_path(g_console.regNameFn), sizeof path);
    if (!cl_saveRegNames(gi, path)) return 0;
    const std::vector<RegNameRecord> saved = heldRecords();
    if (!cl_loadRegNames(gi, path, 1)) {
        fprintf(stderr, "the names file just written is refused\n");
        abort();
    }
    // A long file would go on loading in the frames after this one.
    cl_finishRegNames(gi);
    if (!sameRecords(saved, heldRecords())) {
        fprintf(stderr, "the names file gives back %zu records where %zu were written\n", heldRecords().size(),
                saved.size());
        showRecords("written:", saved);
        showRecords("read:   ", heldRecords());
        abort();
    }
    return 0;
}
