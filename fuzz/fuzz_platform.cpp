// fuzz_platform.cpp -- the host platform layer, fenced in for the fuzz targets
//
// The fuzz targets take the host platform layer whole and put a fence around
// the services an input could point anywhere: files and folders exist only
// inside the target's scratch home, game memory is only the buffer the target
// owns (a memory query or signature scan elsewhere would read the fuzzer's
// own heap and its sanitizer red zones), no library is ever loaded, the
// process list is a fixed one gathered at once rather than on a thread that
// would outlive the input, and the calendar follows the fixed tick. The host
// layer has no seam for these, so its functions are taken in under other
// names and the fenced ones are defined in their place.

#define plat_fopen host_plainFopen
#define plat_createFolder host_plainCreateFolder
#define plat_deleteFile host_plainDeleteFile
#define plat_replaceFile host_plainReplaceFile
#define plat_fileExists host_plainFileExists
#define plat_loadLibrary host_plainLoadLibrary
#define plat_readableLength host_plainReadableLength
#define plat_listImages host_plainListImages
#define plat_listProcesses host_plainListProcesses
#define plat_startThread host_plainStartThread
#define plat_calendarTime host_plainCalendarTime
#include "platform/host/platform_host.cpp"
#undef plat_fopen
#undef plat_createFolder
#undef plat_deleteFile
#undef plat_replaceFile
#undef plat_fileExists
#undef plat_loadLibrary
#undef plat_readableLength
#undef plat_listImages
#undef plat_listProcesses
#undef plat_startThread
#undef plat_calendarTime

#include "fuzz_platform.h"

// The declarations of platform.h went under the other names above.
FILE* plat_fopen(const char* path, const char* mode);
int plat_createFolder(const char* path);
int plat_deleteFile(const char* path);
int plat_replaceFile(const char* from, const char* to);
int plat_fileExists(const char* path);
void* plat_loadLibrary(const char* name);
uint32_t plat_readableLength(uintptr_t address, uint32_t length);
int plat_listImages(void* const procs[PLAT_CHECK_PROC_COUNT], PlatImage* out, int capacity);
int plat_listProcesses(void* const procs[PLAT_CHECK_PROC_COUNT], PlatProcess* out, int capacity);
int plat_startThread(PlatThreadFn fn, void* context);
uint32_t plat_calendarTime();

static char s_home[512];
static const uint8_t* s_memory = nullptr;
static uint32_t s_memorySize = 0;

void fuzz_setHome(const char* home)
{
    snprintf(s_home, sizeof s_home, "%s", home ? home : "");
}

void fuzz_setGameMemory(const uint8_t* base, uint32_t size)
{
    s_memory = base;
    s_memorySize = base ? size : 0;
}

// The module's name as a host path with "." and ".." taken out; 1 when it
// lies inside the scratch home.
int fuzz_insideHome(const char* path, char* out, size_t capacity)
{
    char name[1024];
    hostName(path, name, sizeof name);
    if (!s_home[0] || name[0] != '/' || capacity < 2) return 0;
    size_t used = 0;
    const char* p = name;
    while (*p) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        size_t n = static_cast<size_t>(end - p);
        if (n == 0) break;
        if (n == 1 && p[0] == '.') {
            // stays where it is
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            while (used > 0 && out[used - 1] != '/') --used;
            if (used > 0) --used;
        } else {
            if (used + 1 + n + 1 > capacity) return 0;
            out[used++] = '/';
            memcpy(out + used, p, n);
            used += n;
        }
        p = end;
    }
    out[used] = 0;
    size_t h = strlen(s_home);
    return strncmp(out, s_home, h) == 0 && (out[h] == '/' || out[h] == 0);
}

FILE* plat_fopen(const char* path, const char* mode)
{
    char name[1024];
    return fuzz_insideHome(path, name, sizeof name) ? host_plainFopen(name, mode) : nullptr;
}

int plat_createFolder(const char* path)
{
    char name[1024];
    return fuzz_insideHome(path, name, sizeof name) ? host_plainCreateFolder(name) : 0;
}

int plat_deleteFile(const char* path)
{
    char name[1024];
    return fuzz_insideHome(path, name, sizeof name) ? host_plainDeleteFile(name) : 0;
}

int plat_replaceFile(const char* from, const char* to)
{
    char a[1024], b[1024];
    if (!fuzz_insideHome(from, a, sizeof a) || !fuzz_insideHome(to, b, sizeof b)) return 0;
    return host_plainReplaceFile(a, b);
}

int plat_fileExists(const char* path)
{
    char name[1024];
    return fuzz_insideHome(path, name, sizeof name) ? host_plainFileExists(name) : 0;
}

void* plat_loadLibrary(const char*)
{
    return nullptr;
}

uint32_t plat_readableLength(uintptr_t address, uint32_t length)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(s_memory);
    if (!s_memory || address < base || address - base >= s_memorySize) return 0;
    const uintptr_t left = s_memorySize - (address - base);
    return length < left ? length : static_cast<uint32_t>(left);
}

// The owned buffer is the one program image of the game.
int plat_listImages(void* const[PLAT_CHECK_PROC_COUNT], PlatImage* out, int capacity)
{
    if (!s_memory || capacity < 1) return 0;
    out[0].base = reinterpret_cast<uintptr_t>(s_memory);
    out[0].size = s_memorySize;
    return 1;
}

int plat_listProcesses(void* const[PLAT_CHECK_PROC_COUNT], PlatProcess* out, int capacity)
{
    static const PlatProcess kProcesses[] = {
        {4, "system", ""},
        {812, "game.exe", "C:\\Games\\game\\game.exe"},
        {1300, "helper.exe", "C:\\Program Files\\Helper\\helper.exe"},
    };
    int n = 0;
    for (const PlatProcess& p : kProcesses)
        if (n < capacity) out[n++] = p;
    return n;
}

// The job runs to its end before the call returns: no thread outlives the
// input that started it.
int plat_startThread(PlatThreadFn fn, void* context)
{
    fn(context);
    return 1;
}

uint32_t plat_calendarTime()
{
    return 1700000000u + plat_tickCount() / 1000u;
}
