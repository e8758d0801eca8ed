// master_text_fuzz.cpp -- master text, as masters, files and update files
// bring it
//
// The input is master text. It is parsed (with its zero, and once more with
// a length that misses it), merged twice into the list that start-up built
// from a master file, written as the master file and loaded back.
// A merge that is refused must leave the list exactly as it was, and no
// merge may leave a count beyond its table.

#include <stdlib.h>
#include <string.h>

#include "fuzz_game.h"
#include "link/masters.h"

namespace {

void checkBounds(const MasterList& list)
{
    if (list.count < 0 || list.count > MASTER_COUNT) abort();
    for (int i = 0; i < list.count; ++i) {
        const MasterRecord& r = list.records[i];
        if (r.hostCount < 0 || r.hostCount > MASTER_HOST_ENTRIES) abort();
        if (strnlen(r.host, MASTER_HOST_SIZE) >= MASTER_HOST_SIZE) abort();
        for (const ModuleList& m : r.modules) {
            if (m.count < 0 || m.count > MODULE_ENTRY_COUNT) abort();
            for (int k = 0; k < m.count; ++k)
                if (strnlen(m.entries[k].digestA, MODULE_DIGEST_SIZE) >= MODULE_DIGEST_SIZE ||
                    strnlen(m.entries[k].digestB, MODULE_DIGEST_SIZE) >= MODULE_DIGEST_SIZE)
                    abort();
        }
    }
}

void mergeChecked(int count, const MasterRecord* updates)
{
    static MasterList before;
    before = g_masters.list;
    const int r = cl_mergeMasters(count, updates, &g_masters.list);
    if (r < -1 || r > 1) abort();
    if (r == -1 && memcmp(&before, &g_masters.list, sizeof before) != 0) abort();
    checkBounds(g_masters.list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    // A master file with entries for the input to match or contradict.
    GameInterface* gi = fuzz::prepare();
    static const char kFile[] = "<p> S 2 10.0.0.2 24305 3\r\n<p> M 10.0.0.9 1\r\n"
                                "<p> F A W 7 1F40 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\r\n"
                                "<p> F C W 1016 2000 CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD\r\n"
                                "<p> S 3 localhost 24306 1\r\n<p> S 0\r\n";
    fuzz::writeHostFile(fuzz::moduleFile("gvcl.db"), kFile, sizeof kFile - 1);
    if (!cl_startup(gi)) abort();
    // The text as a buffer of exactly its bytes and a zero.
    char* text = static_cast<char*>(malloc(size + 1));
    if (size) memcpy(text, data, size);
    text[size] = 0;

    static MasterRecord updates[MASTER_COUNT];
    memset(updates, 0, sizeof updates);
    int count = 0;
    // The length must name the place of the first zero exactly.
    const size_t zeroAt = strnlen(text, size);
    if ((cl_parseMasterText(text, static_cast<int>(size), &count, updates) == nullptr) != (zeroAt + 1 == size)) abort();
    const char* error = cl_parseMasterText(text, static_cast<int>(size) + 1, &count, updates);
    free(text);
    if ((error == nullptr) != (zeroAt == size)) abort();
    if (error) return 0;
    if (count < 0 || count > MASTER_COUNT) abort();

    mergeChecked(count, updates);
    mergeChecked(count, updates);
    char path[PATH_BUFFER_SIZE];
    cl_copyText(path, cl_path("gvcl.db"), sizeof path);
    cl_writeMasterFile(path, g_masters.list.count, g_masters.list.records);
    cl_loadMasterFile(path);
    checkBounds(g_masters.list);
    return 0;
}
