// platform_host.cpp -- the platform services on a native build, for tests
//
// Files and folders map the module's backslash names onto the host's own
// separators; clock, calendar and name resolution can be fixed by the seams
// of host_seams.h. Libraries and the fault guard are real where the host has
// an equivalent.

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/host_seams.h"
#include "platform/platform.h"

static int s_fixedTickSet = 0;
static uint32_t s_fixedTick = 0;
static int s_fixedTimeSet = 0;
static PlatLocalTime s_fixedTime;
static int s_resolverMode = 0; // 0 real, 1 fake name, 2 fail all
static char s_resolverName[256];
static uint8_t s_resolverAddress[4];
static int s_resolverCalls = 0;
static int s_resolverHeld = 0;
static char s_cwd[512];

void host_setTick(uint32_t tick)
{
    s_fixedTickSet = 1;
    s_fixedTick = tick;
}

void host_advanceTick(uint32_t ms)
{
    s_fixedTick += ms;
}

void host_useRealTick()
{
    s_fixedTickSet = 0;
}

static int s_fakeMicroSet = 0;
static uint64_t s_fakeMicro = 0;
static uint32_t s_fakeMicroStep = 0;

void host_setMicroClock(uint64_t start, uint32_t step)
{
    s_fakeMicroSet = 1;
    s_fakeMicro = start;
    s_fakeMicroStep = step;
}

void host_useRealMicroClock()
{
    s_fakeMicroSet = 0;
}

void host_setLocalTime(const PlatLocalTime* t)
{
    s_fixedTimeSet = t != nullptr;
    if (t) s_fixedTime = *t;
}

void host_setResolver(const char* name, const uint8_t address[4])
{
    s_resolverMode = 1;
    snprintf(s_resolverName, sizeof s_resolverName, "%s", name);
    memcpy(s_resolverAddress, address, 4);
}

void host_failResolver()
{
    s_resolverMode = 2;
}

void host_holdResolver(int hold)
{
    __atomic_store_n(&s_resolverHeld, hold, __ATOMIC_SEQ_CST);
}

int host_resolverCalls()
{
    return __atomic_load_n(&s_resolverCalls, __ATOMIC_SEQ_CST);
}

void host_resetResolver()
{
    __atomic_store_n(&s_resolverHeld, 0, __ATOMIC_SEQ_CST);
    s_resolverMode = 0;
    __atomic_store_n(&s_resolverCalls, 0, __ATOMIC_SEQ_CST);
}

void host_setCurrentDirectory(const char* path)
{
    snprintf(s_cwd, sizeof s_cwd, "%s", path ? path : "");
}

uint32_t plat_tickCount()
{
    if (s_fixedTickSet) return s_fixedTick;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000u + ts.tv_nsec / 1000000);
}

uint64_t plat_microCount()
{
    if (s_fakeMicroSet) {
        const uint64_t now = s_fakeMicro;
        s_fakeMicro += s_fakeMicroStep;
        return now;
    }
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void plat_localTime(PlatLocalTime* out)
{
    if (s_fixedTimeSet) {
        *out = s_fixedTime;
        return;
    }
    plat_localTimeOf(plat_calendarTime(), out);
}

uint32_t plat_calendarTime()
{
    return static_cast<uint32_t>(time(nullptr));
}

void plat_localTimeOf(uint32_t seconds, PlatLocalTime* out)
{
    memset(out, 0, sizeof *out);
    time_t t = static_cast<time_t>(seconds);
    tm local;
    if (!localtime_r(&t, &local)) return;
    out->year = local.tm_year + 1900;
    out->month = local.tm_mon + 1;
    out->day = local.tm_mday;
    out->hour = local.tm_hour;
    out->minute = local.tm_min;
    out->second = local.tm_sec;
}

// Backslashes of module names become the host's separator.
static void hostName(const char* path, char* out, size_t capacity)
{
    snprintf(out, capacity, "%s", path ? path : "");
    for (char* p = out; *p; ++p)
        if (*p == '\\') *p = '/';
}

static int s_fileOpens = 0;

int host_fileOpens()
{
    return s_fileOpens;
}

FILE* plat_fopen(const char* path, const char* mode)
{
    ++s_fileOpens;
    char name[1024];
    char hostMode[16];
    size_t n = 0;
    hostName(path, name, sizeof name);
    for (const char* m = mode; *m && n + 1 < sizeof hostMode; ++m)
        if (*m != 'c') hostMode[n++] = *m; // commit-on-flush is a Windows runtime flag
    hostMode[n] = 0;
    if (!name[0]) return nullptr;
    return fopen(name, hostMode);
}

int plat_createFolder(const char* path)
{
    char name[1024];
    hostName(path, name, sizeof name);
    return mkdir(name, 0777) == 0 || errno == EEXIST;
}

int plat_deleteFile(const char* path)
{
    char name[1024];
    hostName(path, name, sizeof name);
    return unlink(name) == 0;
}

int plat_replaceFile(const char* from, const char* to)
{
    char a[1024], b[1024];
    hostName(from, a, sizeof a);
    hostName(to, b, sizeof b);
    return rename(a, b) == 0;
}

static int s_linksFail = 0;

void host_failFileLinks(int fail)
{
    s_linksFail = fail;
}

int plat_linkFile(const char* path, const char* link)
{
    char a[1024], b[1024];
    hostName(path, a, sizeof a);
    hostName(link, b, sizeof b);
    return !s_linksFail && ::link(a, b) == 0;
}

int plat_fileLinks(const char* path)
{
    char name[1024];
    struct stat st;
    hostName(path, name, sizeof name);
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int>(st.st_nlink);
}

int plat_cutFile(FILE* file, int64_t size)
{
    return file && size >= 0 && fflush(file) == 0 && ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

// The host commits nothing to disk (plat_fopen drops "c" too); a commit
// ends at once unless a test holds commits, which then stay under way
// until released.
static int s_commitsUnderWay[4];
static int s_commitsHeld = 0;
static int s_commitsStarted = 0;

void host_holdCommits(int hold)
{
    s_commitsHeld = hold;
}

int host_commitsStarted()
{
    return s_commitsStarted;
}

int plat_startCommit(FILE* file)
{
    if (!file || fflush(file) != 0) return -1;
    ++s_commitsStarted;
    for (int i = 0; i < 4; ++i) {
        if (s_commitsUnderWay[i]) continue;
        s_commitsUnderWay[i] = 1;
        return i + 1;
    }
    return 0;
}

int plat_endCommit(int commit, int wait)
{
    if (commit < 1 || commit > 4 || !s_commitsUnderWay[commit - 1]) return -1;
    if (s_commitsHeld && !wait) return 0;
    s_commitsUnderWay[commit - 1] = 0;
    return 1;
}

int plat_fileExists(const char* path)
{
    char name[1024];
    struct stat st;
    hostName(path, name, sizeof name);
    return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

void plat_currentDirectory(char* out, int capacity)
{
    if (capacity <= 0) return;
    out[0] = 0;
    if (s_cwd[0]) {
        snprintf(out, static_cast<size_t>(capacity), "%s", s_cwd);
        return;
    }
    if (!getcwd(out, static_cast<size_t>(capacity))) out[0] = 0;
}

int64_t plat_fileSize(const char* path)
{
    char name[1024];
    struct stat st;
    hostName(path, name, sizeof name);
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

uint64_t plat_fileStamp(const char* path)
{
    char name[1024];
    struct stat st;
    hostName(path, name, sizeof name);
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

int plat_makeWritable(const char* path)
{
    char name[1024];
    struct stat st;
    hostName(path, name, sizeof name);
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (st.st_mode & S_IWUSR) return 1;
    return chmod(name, st.st_mode | S_IWUSR) == 0;
}

// --- libraries: the host's loader, and the fakes of the seams ------------------

enum { FAKE_LIBRARIES = 8, FAKE_PROCS = 8, LOAD_LOG = 256 };

struct FakeLibrary {
    char suffix[256];           // host spelling, '/' for '\'
    int procCount;
    char names[FAKE_PROCS][64];
    void* procs[FAKE_PROCS];
    int open;                   // handles given out and not released
};

static FakeLibrary s_fakes[FAKE_LIBRARIES];
static int s_fakeCount = 0;
static char s_loadLog[LOAD_LOG][1024];
static int s_loadCount = 0;

static int endsWithNoCase(const char* text, const char* suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    return m > 0 && n >= m && strcasecmp(text + n - m, suffix) == 0;
}

void host_registerLibrary(const char* suffix, const HostProc* procs, int count)
{
    char name[256];
    hostName(suffix, name, sizeof name);
    FakeLibrary* f = nullptr;
    for (int i = 0; i < s_fakeCount && !f; ++i)
        if (strcasecmp(s_fakes[i].suffix, name) == 0) f = &s_fakes[i];
    if (!f) {
        if (s_fakeCount >= FAKE_LIBRARIES) return;
        f = &s_fakes[s_fakeCount++];
        memset(f, 0, sizeof *f);
        snprintf(f->suffix, sizeof f->suffix, "%s", name);
    }
    f->procCount = 0;
    for (int i = 0; i < count && f->procCount < FAKE_PROCS; ++i) {
        snprintf(f->names[f->procCount], sizeof f->names[0], "%s", procs[i].name);
        f->procs[f->procCount++] = procs[i].proc;
    }
}

void host_clearLibraries()
{
    memset(s_fakes, 0, sizeof s_fakes);
    s_fakeCount = 0;
    s_loadCount = 0;
}

int host_libraryLoads(const char* suffix)
{
    char name[256];
    hostName(suffix, name, sizeof name);
    int n = 0;
    for (int i = 0; i < s_loadCount && i < LOAD_LOG; ++i) n += endsWithNoCase(s_loadLog[i], name);
    return n;
}

int host_openLibraries()
{
    int n = 0;
    for (int i = 0; i < s_fakeCount; ++i) n += s_fakes[i].open;
    return n;
}

static FakeLibrary* fakeOf(void* library)
{
    for (int i = 0; i < s_fakeCount; ++i)
        if (library == &s_fakes[i]) return &s_fakes[i];
    return nullptr;
}

void* plat_loadLibrary(const char* name)
{
    char path[1024];
    hostName(name, path, sizeof path);
    if (s_loadCount < LOAD_LOG) snprintf(s_loadLog[s_loadCount], sizeof s_loadLog[0], "%s", path);
    ++s_loadCount;
    for (int i = 0; i < s_fakeCount; ++i) {
        if (!endsWithNoCase(path, s_fakes[i].suffix)) continue;
        if (!plat_fileExists(name)) return nullptr;
        ++s_fakes[i].open;
        return &s_fakes[i];
    }
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* plat_findProc(void* library, const char* name)
{
    if (!library || !name) return nullptr;
    if (FakeLibrary* f = fakeOf(library)) {
        for (int i = 0; i < f->procCount; ++i)
            if (strcmp(f->names[i], name) == 0) return f->procs[i];
        return nullptr;
    }
    return dlsym(library, name);
}

void plat_freeLibrary(void* library)
{
    if (!library) return;
    if (FakeLibrary* f = fakeOf(library)) {
        if (f->open > 0) --f->open;
        return;
    }
    dlclose(library);
}

void plat_systemInfo(PlatSystemInfo* out)
{
    long page = sysconf(_SC_PAGESIZE);
    out->processId = static_cast<uint32_t>(getpid());
    out->pageSize = page > 0 ? static_cast<uint32_t>(page) : 4096u;
    out->minAddress = 0x10000;
    out->maxAddress = static_cast<uintptr_t>(0x7FFFFFFFFFFFull);
    out->allocationGranularity = out->pageSize;
}

int plat_parseDotted(const char* text, uint8_t out[4])
{
    in_addr a;
    if (!text || inet_aton(text, &a) == 0) return 0;
    memcpy(out, &a.s_addr, 4);
    return 1;
}

int plat_resolveName(const char* name, uint8_t out[4])
{
    // Look-ups run on worker threads: the seams' counters and the hold are
    // shared with the test's thread.
    __atomic_add_fetch(&s_resolverCalls, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&s_resolverHeld, __ATOMIC_SEQ_CST)) usleep(1000);
    if (s_resolverMode == 2) return 0;
    if (s_resolverMode == 1) {
        if (strcmp(name, s_resolverName) != 0) return 0;
        memcpy(out, s_resolverAddress, 4);
        return 1;
    }
    // The tests' machine has no name service to ask, and a look-up that waits
    // for one outlives the test that started it (its resolver's memory is
    // then still held at exit). Dotted addresses and this machine's own name
    // are answered; every other name fails at once, as an unknown host does.
    if (strcasecmp(name, "localhost") == 0) {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        memcpy(out, loopback, 4);
        return 1;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
    memcpy(out, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr, 4);
    freeaddrinfo(res);
    return 1;
}

// The kernel's list of this process's mappings says what is readable; runs
// of adjacent readable mappings count as one.
uint32_t plat_readableLength(uintptr_t address, uint32_t length)
{
    uintptr_t end = address + length;
    if (end < address) end = UINTPTR_MAX;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return 0;
    uintptr_t p = address;
    char line[4096 + 128]; // a mapping's file name may be a full path
    while (p < end && fgets(line, sizeof line, maps)) {
        unsigned long long from = 0, to = 0;
        char perms[8] = {0};
        if (sscanf(line, "%llx-%llx %7s", &from, &to, perms) != 3) continue;
        if (to <= p) continue;        // the list is sorted by address
        if (from > p || perms[0] != 'r') break;
        p = static_cast<uintptr_t>(to);
    }
    fclose(maps);
    if (p > end) p = end;
    return static_cast<uint32_t>(p - address);
}

// The guard turns SIGSEGV, SIGBUS, SIGFPE and SIGILL raised inside fn into a
// jump back to the guard, as structured exception handling does on Windows.
// The jump target is the thread's own, like the SEH chain of a Windows
// thread. The handlers are process-wide: the first guard to begin installs
// them and the last to end puts the old ones back, so two threads inside
// guards never restore each other's handlers from under them.
static thread_local sigjmp_buf* s_guardJump = nullptr;
static const int kGuardSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
static pthread_mutex_t s_guardLock = PTHREAD_MUTEX_INITIALIZER;
static int s_guardsActive = 0;
static struct sigaction s_guardOld[4];

static void guardSignal(int sig)
{
    if (s_guardJump) siglongjmp(*s_guardJump, sig);
    signal(sig, SIG_DFL);
    raise(sig);
}

static void enterGuard()
{
    pthread_mutex_lock(&s_guardLock);
    if (s_guardsActive++ == 0) {
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_handler = guardSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_NODEFER;
        for (int i = 0; i < 4; ++i) sigaction(kGuardSignals[i], &act, &s_guardOld[i]);
    }
    pthread_mutex_unlock(&s_guardLock);
}

static void leaveGuard()
{
    pthread_mutex_lock(&s_guardLock);
    if (--s_guardsActive == 0)
        for (int i = 0; i < 4; ++i) sigaction(kGuardSignals[i], &s_guardOld[i], nullptr);
    pthread_mutex_unlock(&s_guardLock);
}

int plat_guard(PlatGuardedFn fn, void* context)
{
    enterGuard();
    sigjmp_buf jump;
    sigjmp_buf* outer = s_guardJump;
    volatile int completed = 0;
    if (sigsetjmp(jump, 1) == 0) {
        s_guardJump = &jump;
        fn(context);
        completed = 1;
    }
    s_guardJump = outer;
    leaveGuard();
    return completed;
}

// --- services of the detection checks ----------------------------------------
//
// The host has no module snapshot: the images of the process are its
// readable mappings of files, adjacent ones of the same file joined. Device
// files are left out, since reading their mappings may have effects.
int plat_listImages(void* const[PLAT_CHECK_PROC_COUNT], PlatImage* out, int capacity)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return 0;
    int n = 0;
    char line[4096 + 128];
    char lastPath[4096] = "";
    while (n < capacity && fgets(line, sizeof line, maps)) {
        unsigned long long from = 0, to = 0;
        char perms[8] = {0};
        int pathAt = 0;
        if (sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &from, &to, perms, &pathAt) != 3 || pathAt <= 0)
            continue;
        char* path = line + pathAt;
        path[strcspn(path, "\n")] = 0;
        if (perms[0] != 'r' || path[0] != '/' || strncmp(path, "/dev/", 5) == 0) {
            lastPath[0] = 0;
            continue;
        }
        if (to - from > 0xFFFFFFFFull) to = from + 0xFFFFFFFFull;
        if (n > 0 && !strcmp(path, lastPath) && out[n - 1].base + out[n - 1].size == from &&
            to - out[n - 1].base <= 0xFFFFFFFFull) {
            out[n - 1].size = static_cast<uint32_t>(to - out[n - 1].base);
            continue;
        }
        out[n].base = static_cast<uintptr_t>(from);
        out[n].size = static_cast<uint32_t>(to - from);
        ++n;
        snprintf(lastPath, sizeof lastPath, "%s", path);
    }
    fclose(maps);
    return n;
}

// Declared code sections stand in for the section headers of the images; the
// protection and the module's own image are the kernel's mappings. The
// module's own image is every mapping of the file that holds this function
// (the test program, which links the module).
enum { HOST_CODE_RANGE_MAX = 8 };
static struct {
    uintptr_t base;
    size_t size;
} s_codeRanges[HOST_CODE_RANGE_MAX];
static int s_codeRangeCount = 0;

void host_declareCodeRange(const void* base, size_t size)
{
    if (s_codeRangeCount >= HOST_CODE_RANGE_MAX) return;
    s_codeRanges[s_codeRangeCount].base = reinterpret_cast<uintptr_t>(base);
    s_codeRanges[s_codeRangeCount].size = size;
    ++s_codeRangeCount;
}

void host_clearCodeRanges()
{
    s_codeRangeCount = 0;
}

struct HostMapping {
    uintptr_t from, to;
    char perms[8];
    char path[4096];
};

static int readMapping(FILE* maps, HostMapping* m)
{
    char line[4096 + 128];
    while (fgets(line, sizeof line, maps)) {
        unsigned long long from = 0, to = 0;
        int pathAt = 0;
        memset(m->perms, 0, sizeof m->perms);
        if (sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &from, &to, m->perms, &pathAt) < 3) continue;
        m->from = static_cast<uintptr_t>(from);
        m->to = static_cast<uintptr_t>(to);
        m->path[0] = 0;
        if (pathAt > 0) snprintf(m->path, sizeof m->path, "%s", line + pathAt);
        m->path[strcspn(m->path, "\n")] = 0;
        return 1;
    }
    return 0;
}

int plat_isForeignCodeRange(uintptr_t address, uint32_t length)
{
    const uintptr_t end = address + length;
    if (length == 0 || end < address) return 0;
    int declared = 0;
    for (int i = 0; i < s_codeRangeCount && !declared; ++i)
        declared = address >= s_codeRanges[i].base && end - s_codeRanges[i].base <= s_codeRanges[i].size;
    if (!declared) return 0;

    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return 0;
    HostMapping m;
    const uintptr_t self = reinterpret_cast<uintptr_t>(&plat_isForeignCodeRange);
    char ownPath[sizeof m.path];
    ownPath[0] = 0;
    while (readMapping(maps, &m))
        if (self >= m.from && self < m.to) {
            snprintf(ownPath, sizeof ownPath, "%s", m.path);
            break;
        }
    rewind(maps);
    // Every byte of the range in readable, unwritable mappings, none of
    // them the module's own.
    uintptr_t p = address;
    int fine = ownPath[0] != 0;
    while (fine && readMapping(maps, &m)) {
        if (m.path[0] && strcmp(m.path, ownPath) == 0 && m.from < end && m.to > address) fine = 0;
        if (p >= end || m.to <= p) continue;
        if (m.from > p || m.perms[0] != 'r' || m.perms[1] == 'w') {
            fine = 0;
            break;
        }
        p = m.to;
    }
    fclose(maps);
    return fine && p >= end;
}

// Processes are the numbered folders of /proc; the image is what the exe link
// names, or the short command name when the link cannot be read.
static void (*s_processListHook)() = nullptr;

void host_setProcessListHook(void (*hook)())
{
    s_processListHook = hook;
}

int plat_listProcesses(void* const[PLAT_CHECK_PROC_COUNT], PlatProcess* out, int capacity)
{
    if (s_processListHook) s_processListHook();
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int n = 0;
    while (n < capacity) {
        dirent* e = readdir(proc);
        if (!e) break;
        char* end = nullptr;
        unsigned long pid = strtoul(e->d_name, &end, 10);
        if (!e->d_name[0] || *end || pid == 0) continue;
        PlatProcess& p = out[n];
        memset(&p, 0, sizeof p);
        p.pid = static_cast<uint32_t>(pid);
        char link[64];
        snprintf(link, sizeof link, "/proc/%lu/exe", pid);
        ssize_t length = readlink(link, p.path, sizeof p.path - 1);
        p.path[length > 0 ? length : 0] = 0;
        if (p.path[0]) {
            const char* base = strrchr(p.path, '/');
            base = base ? base + 1 : p.path;
            size_t n = strnlen(base, sizeof p.name - 1);
            memcpy(p.name, base, n);
            p.name[n] = 0;
        } else {
            snprintf(link, sizeof link, "/proc/%lu/comm", pid);
            FILE* comm = fopen(link, "r");
            if (!comm) continue; // gone in the meantime
            if (!fgets(p.name, sizeof p.name, comm)) p.name[0] = 0;
            fclose(comm);
            p.name[strcspn(p.name, "\n")] = 0;
        }
        ++n;
    }
    closedir(proc);
    return n;
}

struct ThreadStart {
    PlatThreadFn fn;
    void* context;
};

static void* threadMain(void* start)
{
    ThreadStart s = *static_cast<ThreadStart*>(start);
    free(start);
    s.fn(s.context);
    return nullptr;
}

int plat_startThread(PlatThreadFn fn, void* context)
{
    ThreadStart* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (!start) return 0;
    start->fn = fn;
    start->context = context;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, threadMain, start) != 0) {
        free(start);
        return 0;
    }
    pthread_detach(thread);
    return 1;
}

// --- screen capture ----------------------------------------------------------

static int s_windowSet = 0;
static PlatWindowPlacement s_window;
static int s_surfaceSet = 0;
static HostSurface s_surface;
static int s_surfaceReads = 0;
static int s_rowsHeld = 0; // the rows of the last read, until released

void host_setForegroundWindow(const PlatWindowPlacement* placement)
{
    s_windowSet = placement != nullptr;
    if (placement) s_window = *placement;
}

void host_setPrimarySurface(const HostSurface* surface)
{
    s_surfaceSet = surface != nullptr;
    if (surface) s_surface = *surface;
    s_surfaceReads = 0;
    s_rowsHeld = 0;
}

static int s_surfacePending = 0;

void host_setSurfacePending(int pending)
{
    s_surfacePending = pending;
}

int host_surfaceReads()
{
    return s_surfaceReads;
}

int plat_foregroundWindow(PlatWindowPlacement* out)
{
    if (!s_windowSet) return 0;
    *out = s_window;
    return 1;
}

static PlatSurfaceRead s_lastRead;

void host_lastSurfaceRectangle(int32_t* left, int32_t* top, int32_t* width, int32_t* height)
{
    *left = s_lastRead.left;
    *top = s_lastRead.top;
    *width = s_lastRead.width;
    *height = s_lastRead.height;
}

// The host reads at once into staging memory of its own, as the worker of
// the real build would, or finds the read under way as long as a test says
// or the rows of the last read are held.
static uint8_t* s_staging = nullptr;
static size_t s_stagingCapacity = 0;
int host_surfaceRowsHeld()
{
    return s_rowsHeld;
}

void plat_releaseSurfaceRows()
{
    s_rowsHeld = 0;
}

const char* plat_readPrimarySurface(PlatSurfacePrepareFn prepare, void* context,
                                    PlatSurfaceRead* read, int* pending)
{
    *pending = 0;
    if (s_surfacePending || s_rowsHeld) {
        prepare(context, read);
        s_lastRead = *read;
        *pending = 1;
        return nullptr;
    }
    ++s_surfaceReads;
    if (!s_surfaceSet) return "Unable to Initialize DDraw";
    prepare(context, read);
    if (s_surface.failure) return s_surface.failure;
    if (read->width < 1 || read->height < 1 || read->destPitch < 1) return "Unable to Lock DDraw Surface";

    const HostSurface& s = s_surface;
    read->bitsPerPixel = s.bitsPerPixel;
    read->pitch = s.pitch;
    memset(read->palette, 0, sizeof read->palette);
    if (s.bitsPerPixel == 8 && s.palette) memcpy(read->palette, s.palette, sizeof read->palette);

    const size_t size = static_cast<size_t>(read->height) * static_cast<size_t>(read->destPitch);
    if (size > s_stagingCapacity) {
        // Filled with a pattern, as the real build's fresh memory may hold
        // anything: a byte the copy did not write shows in the picture.
        uint8_t* grown = static_cast<uint8_t*>(realloc(s_staging, size));
        if (!grown) return "Unable to Lock DDraw Surface";
        memset(grown, 0xA5, size);
        s_staging = grown;
        s_stagingCapacity = size;
    }
    read->dest = s_staging;
    plat_copySurfaceRect(s.pixels, s.width, s.height, read);
    read->rows = s_staging;
    s_rowsHeld = 1;
    return nullptr;
}

// --- memory ------------------------------------------------------------------

static long s_allocations = 0;
static long s_failCountdown = 0;

long host_allocations()
{
    return __atomic_load_n(&s_allocations, __ATOMIC_SEQ_CST);
}

void host_failAllocation(long countdown)
{
    __atomic_store_n(&s_failCountdown, countdown, __ATOMIC_SEQ_CST);
}

// Counts one allocation; 1 when it is the one armed to fail.
static int allocationFails()
{
    __atomic_add_fetch(&s_allocations, 1, __ATOMIC_SEQ_CST);
    long left = __atomic_load_n(&s_failCountdown, __ATOMIC_SEQ_CST);
    while (left > 0) {
        if (__atomic_compare_exchange_n(&s_failCountdown, &left, left - 1, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return left == 1;
    }
    return 0;
}

void* plat_alloc(size_t size)
{
    if (allocationFails()) return nullptr;
    return malloc(size ? size : 1);
}

void* plat_allocZero(size_t size)
{
    if (allocationFails()) return nullptr;
    return calloc(size ? size : 1, 1);
}

void plat_free(void* block)
{
    free(block);
}

static int s_secureRandomFails = 0;

void host_failSecureRandom(int fail)
{
    s_secureRandomFails = fail;
}

int plat_secureRandom(void* out, size_t length)
{
    if (s_secureRandomFails) return 0;
    FILE* f = fopen("/dev/urandom", "rb");
    if (!f) return 0;
    size_t got = fread(out, 1, length, f);
    fclose(f);
    return got == length;
}
