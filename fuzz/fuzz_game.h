// fuzz_game.h -- the game every fuzz target plays, and a fresh module per input
//
// The game keeps its console variables, bindings and server info in the
// shared game model, with the fixed tables of a real game so no input grows
// them without end. Its sinks read every byte the module hands them, so a
// length that runs past the module's own buffer is caught there. start()
// gives each input a freshly loaded module, an empty scratch home and the
// fixed tick, so nothing one input did reaches the next.
//
// Scripts: the session target (and the targets built on it) read one
// command per line, the first character naming it:
//   t MS                  the tick moves on by MS milliseconds
//   a [COUNT [STEP]]      COUNT calls of ca (budget 0), the tick moving STEP ms after each
//   c TEXT                a console line (cb 14)
//   p PAYLOAD             a server payload in a frame of the current framing (cb 13)
//   r BYTES               a packet of exactly these bytes (cb 13)
//   h K1 K2 K3 K4         a hello with these key numbers and the module's versions
//   e TYPE [TEXT]         an immediate cb event with TEXT as its data
//   v NAME [VALUE]        sets a console variable of the game
//   s [ADDRESS]           the game's server address (none: not on a server)
//   b KEY NAME [BINDING]  binds a key
//   d [W H BPP]           the DirectDraw surface the platform reads (none: no surface)
//   g [W H]               the game's screen for its read-back (none: no read-back)
//   f [0|1]               the game's window is in front, or not
//   w NAME TEXT           writes a file of the module folder (letters, digits, '.', '_')
// TEXT, PAYLOAD and BYTES take \n, \r, \t, \0, \\ and \xNN.
#pragma once

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ftw.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "fuzz_platform.h"
#include "game_model.h"
#include "gvcl/game_interface.h"
#include "link/link.h"
#include "peer_codec.h"
#include "platform/host/host_seams.h"

extern "C" intptr_t ca(GameInterface* gi, int budget);
extern "C" intptr_t cb(GameInterface* gi, int type, int length, void* data, int retries);

namespace fuzz {

constexpr uint32_t kStartTick = 1000000;
// Where the game memory of the memory queries lies, so a checked-in input
// can name addresses in it; another address is taken when this one is used.
constexpr uintptr_t kMemoryAddress = 0x20000000;
constexpr uint32_t kMemorySize = 2 * gv_shared::kMemoryQueryMax;
constexpr int kMaxScreen = 1024;

struct Game {
    GameInterfaceWithExtension rec;
    GameModel model;
    std::string home;       // host path of the scratch home, no trailing separator
    uint8_t* memory = nullptr;
    int screenWidth = 640, screenHeight = 480;
    int readBack = 1;       // getValue 101 hands out the read-back procedure
    std::vector<uint8_t> surface;
    uint32_t sunk = 0;      // what the sinks read, so the reads are not optimised away
};

inline Game g_game;

inline void sink(const void* bytes, int length)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (!p || length <= 0) return;
    for (int i = 0; i < length; ++i) g_game.sunk += p[i];
}

inline int setVar(const char* name, const char* text)
{
    if (!name) return 0;
    sink(name, static_cast<int>(strlen(name)));
    // The game carries out the enable request on its own variable.
    if (strcmp(name, "set_cl_gardovar") == 0) gm_setCvar(&g_game.model, "cl_gardovar", text ? text : "", 0);
    return 1;
}

// GV_FUZZ_VERBOSE=1 shows what the module prints and sends, to read a finding.
inline bool verbose()
{
    static const bool on = getenv("GV_FUZZ_VERBOSE") != nullptr;
    return on;
}

inline int print(const char* text, int)
{
    if (text) sink(text, static_cast<int>(strlen(text)));
    if (text && verbose()) fprintf(stderr, "[print] %s\n", text);
    return 1;
}

inline int sendPacket(int length, const void* bytes)
{
    sink(bytes, length);
    if (verbose()) fprintf(stderr, "[packet] %d bytes\n", length);
    return 1;
}

inline int sendDatagram(const char* address, int, int length, const void* bytes)
{
    if (address) sink(address, static_cast<int>(strlen(address)));
    sink(bytes, length);
    return 1;
}

inline int extCall(const char* keyword, const char* text)
{
    if (keyword) sink(keyword, static_cast<int>(strlen(keyword)));
    if (text) sink(text, static_cast<int>(strlen(text)));
    return 1;
}

inline intptr_t query(int code, char* buffer)
{
    intptr_t result = 0;
    if (gm_answerQuery(&g_game.model, code, buffer, GV_QUERY_BUFFER_SIZE, &result)) return result;
    return 0;
}

// Three bytes per pixel, rows packed, as the game's read-back writes them.
inline void readPixels(int x, int y, int width, int height, unsigned, unsigned, void* pixels)
{
    if (!pixels || width <= 0 || height <= 0) return;
    uint8_t* out = static_cast<uint8_t*>(pixels);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            *out++ = static_cast<uint8_t>(x + col);
            *out++ = static_cast<uint8_t>(y + row);
            *out++ = static_cast<uint8_t>((x + col) ^ (y + row));
        }
}

typedef void (*ReadPixelsFn)(int, int, int, int, unsigned, unsigned, void*);

inline intptr_t getValue(int code)
{
    switch (code) {
    case GV_VALUE_READ_PIXELS: {
        ReadPixelsFn fn = readPixels;
        return g_game.readBack ? reinterpret_cast<intptr_t>(fn) : 0;
    }
    case GV_VALUE_SCREEN_WIDTH: return g_game.screenWidth;
    case GV_VALUE_SCREEN_HEIGHT: return g_game.screenHeight;
    case GV_VALUE_PIXEL_FORMAT: return 0x1907; // GL_RGB
    case GV_VALUE_PIXEL_TYPE: return 0x1401;   // GL_UNSIGNED_BYTE
    default: return 0;
    }
}

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

inline void removeHome()
{
    if (!g_game.home.empty()) nftw(g_game.home.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The scratch home and the game memory, made once per process.
inline void setUpProcess()
{
    if (!g_game.home.empty()) return;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/gvcl-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) abort();
    g_game.home = name.data();
    atexit(removeHome);

    void* p = mmap(reinterpret_cast<void*>(kMemoryAddress), kMemorySize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) p = mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    g_game.memory = static_cast<uint8_t*>(p);
    for (uint32_t i = 0; i < kMemorySize; ++i) g_game.memory[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
}

// Host path of a file in the module folder.
inline std::string moduleFile(const char* name)
{
    return g_game.home + "/gv/" + name;
}

inline void writeHostFile(const std::string& path, const void* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

// A freshly loaded module and a fresh game with an empty home folder (only
// its module folder "gv" made); start-up has not run yet.
inline GameInterface* prepare()
{
    setUpProcess();
    cl_releaseState();
    cl_initState();

    host_setTick(kStartTick);
    static const PlatLocalTime kTime = {2024, 5, 17, 13, 45, 30};
    host_setLocalTime(&kTime);
    host_resetResolver();
    host_failResolver();
    host_setCurrentDirectory(g_game.home.c_str());
    host_setPrimarySurface(nullptr);
    host_setForegroundWindow(nullptr);
    fuzz_setHome(g_game.home.c_str());
    fuzz_setGameMemory(g_game.memory, kMemorySize);

    removeHome();
    mkdir(g_game.home.c_str(), 0700);
    mkdir(moduleFile("").c_str(), 0700);

    // A game's fixed tables: 1024 variables, 64 server-info keys.
    gm_init(&g_game.model, gm_hostOptions(), GameModelLimits{1024, 64, 64, 256});
    GameModel* m = &g_game.model;
    gm_setCvar(m, "fs_homepath", g_game.home.c_str(), 0);
    gm_setCvar(m, "cl_gardovar", "1", 0);
    gm_setCvar(m, "name", "Player", 0);
    gm_setCvarDefault(m, "sensitivity", "5", "5", 1);
    gm_setCvarDefault(m, "cg_fov", "90", "90", 1);
    gm_setCvarDefault(m, "r_fullbright", "0", "0", 0);
    gm_setCvarDefault(m, "rate", "25000", "3000", 1);
    gm_setCvar(m, "my_own", "x y", 0x80);
    gm_bindKey(m, 13, "ENTER", "+attack");
    gm_bindKey(m, 119, "w", "+forward; say \"hi\"");
    gm_setServerInfo(m, "gamename", "fuzzgame");
    gm_setServerInfo(m, "mapname", "q3dm17");
    g_game.screenWidth = 640;
    g_game.screenHeight = 480;
    g_game.readBack = 1;
    g_game.surface.clear();

    GameInterfaceWithExtension& r = g_game.rec;
    memset(&r, 0, sizeof r);
    r.gi.tag = GV_INTERFACE_TAG;
    memcpy(r.gi.gameIdentity, "0123456789ABCDEF0123456789ABCDEF", 32);
    r.gi.setVar = setVar;
    r.gi.query = query;
    r.gi.print = print;
    r.gi.sendPacket = sendPacket;
    r.gi.sendDatagram = sendDatagram;
    r.gi.getValue = getValue;
    r.ext.extTag = GV_EXTENSION_TAG;
    r.ext.extCall = extCall;
    return &r.gi;
}

// prepare() and a start-up that must succeed.
inline GameInterface* start()
{
    GameInterface* gi = prepare();
    if (!cl_startup(gi)) abort();
    return gi;
}

// --- helpers of the targets ------------------------------------------------------------

// Hands the module one packet event's data in a buffer of exactly its length.
inline int deliverPacket(GameInterface* gi, const gvpeer::Bytes& frame)
{
    uint8_t* exact = static_cast<uint8_t*>(malloc(frame.empty() ? 1 : frame.size()));
    if (!frame.empty()) memcpy(exact, frame.data(), frame.size());
    int handled = cl_receivePacket(gi, static_cast<int>(frame.size()), exact);
    free(exact);
    return handled;
}

// A server payload in the framing the module expects now.
inline gvpeer::Bytes frameOf(const gvpeer::Bytes& payload)
{
    if (g_link.packetKey[0]) return gvpeer::scrambledFrame(g_link.packetKey, payload);
    return gvpeer::plainFrame(g_link.clientTag, payload);
}

// A hello the module takes: its own versions, these key numbers.
inline gvpeer::Bytes helloOf(int32_t k1, int32_t k2, int32_t k3, int32_t k4)
{
    gvpeer::Hello h;
    h.requiredAgent = g_link.agentVersion;
    h.keys[0] = k1;
    h.keys[1] = k2;
    h.keys[2] = k3;
    h.keys[3] = k4;
    h.guid = "0123456789abcdef0123456789abcdef";
    return gvpeer::helloPayload(h);
}

// A server's screenshot request ('I') with a key the module takes after a
// hello with key numbers k3 in third place.
inline gvpeer::Bytes screenshotRequest(int32_t k3, const std::string& delay, int32_t requestNumber,
                                       const std::string& fields)
{
    return gvpeer::screenshotRequestPayload(delay, std::to_string(gvpeer::requestKey(k3, requestNumber)),
                                            requestNumber, fields);
}

// A DirectDraw surface of the given shape with a pattern in it.
inline void setSurface(int width, int height, int bitsPerPixel)
{
    static uint8_t palette[256][3];
    for (int i = 0; i < 256; ++i) {
        palette[i][0] = static_cast<uint8_t>(i);
        palette[i][1] = static_cast<uint8_t>(255 - i);
        palette[i][2] = static_cast<uint8_t>(i * 7);
    }
    if (width < 1 || height < 1 || width > kMaxScreen || height > kMaxScreen ||
        (bitsPerPixel != 8 && bitsPerPixel != 15 && bitsPerPixel != 16 && bitsPerPixel != 24 &&
         bitsPerPixel != 32)) {
        host_setPrimarySurface(nullptr);
        return;
    }
    const int pitch = (width * ((bitsPerPixel + 7) / 8) + 3) & ~3;
    g_game.surface.assign(static_cast<size_t>(pitch) * height, 0);
    for (size_t i = 0; i < g_game.surface.size(); ++i) g_game.surface[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    HostSurface s = {g_game.surface.data(), width, height, pitch, bitsPerPixel, palette, nullptr};
    host_setPrimarySurface(&s);
}

inline void setForeground(int inFront)
{
    static const PlatWindowPlacement kPlacement = {1, 0, 0, 640, 480};
    host_setForegroundWindow(inFront ? &kPlacement : nullptr);
}

// The text with its escapes taken out.
inline std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            if (i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                out += 'x';
            }
            break;
        default: out += e; break;
        }
    }
    return out;
}

inline std::vector<std::string> linesOf(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(data[i]);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The words of a script line after its command letter.
inline std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 1;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// What follows the command letter and one blank.
inline std::string restOf(const std::string& line)
{
    return line.size() > 2 ? line.substr(2) : std::string();
}

// What follows the first `words` words of a line (after its command letter)
// and one blank.
inline std::string tailOf(const std::string& line, int words)
{
    size_t i = 1;
    for (int w = 0; w < words; ++w) {
        while (i < line.size() && line[i] == ' ') ++i;
        while (i < line.size() && line[i] != ' ') ++i;
    }
    return i + 1 < line.size() ? line.substr(i + 1) : std::string();
}

// Word i read as an unsigned number in any C base; 0 when it is missing.
inline uint32_t unsignedAt(const std::vector<std::string>& words, size_t i)
{
    return i < words.size() ? static_cast<uint32_t>(strtoul(words[i].c_str(), nullptr, 0)) : 0;
}

inline int number(const std::vector<std::string>& words, size_t i, int otherwise)
{
    return i < words.size() ? atoi(words[i].c_str()) : otherwise;
}

inline int clamp(int value, int low, int high)
{
    return value < low ? low : value > high ? high : value;
}

// An event of cb with a private copy of text as its data, in a buffer of
// exactly its length (and room for a completed command name for type 51,
// as the game's own line has).
inline intptr_t event(GameInterface* gi, int type, const std::string& text)
{
    size_t size = text.size() + 1;
    if (type == GV_EVENT_COMPLETE && size < 32) size = 32;
    char* data = static_cast<char*>(calloc(size, 1));
    memcpy(data, text.data(), text.size());
    intptr_t result = cb(gi, type, static_cast<int>(text.size()) + 1, data, 2);
    if (type > GV_EVENT_QUEUE_LAST && result) {
        // A returned text is read as the game would show it.
        const char* shown = reinterpret_cast<const char*>(result);
        if (type == GV_EVENT_PACKET_KEY || type == GV_EVENT_INFO_TEXT || type == GV_EVENT_EMPTY_TEXT)
            sink(shown, static_cast<int>(strlen(shown)));
    }
    free(data);
    return result;
}

inline void packetEvent(GameInterface* gi, const gvpeer::Bytes& frame)
{
    uint8_t* exact = static_cast<uint8_t*>(malloc(frame.empty() ? 1 : frame.size()));
    if (!frame.empty()) memcpy(exact, frame.data(), frame.size());
    cb(gi, GV_EVENT_PACKET, static_cast<int>(frame.size()), exact, 2);
    free(exact);
}

// Runs one script line; see the top of this file.
inline void runLine(GameInterface* gi, const std::string& line)
{
    if (line.empty()) return;
    const std::vector<std::string> w = wordsOf(line);
    switch (line[0]) {
    case 't':
        host_advanceTick(static_cast<uint32_t>(clamp(number(w, 0, 0), 0, 3600000)));
        break;
    case 'a': {
        int count = clamp(number(w, 0, 1), 0, 64);
        uint32_t step = static_cast<uint32_t>(clamp(number(w, 1, 0), 0, 600000));
        for (int i = 0; i < count; ++i) {
            intptr_t result = ca(gi, 0);
            if (result) sink(reinterpret_cast<const char*>(result), static_cast<int>(strlen(reinterpret_cast<const char*>(result))));
            host_advanceTick(step);
        }
        break;
    }
    case 'c': event(gi, GV_EVENT_CONSOLE, unescape(restOf(line))); break;
    case 'p': {
        std::string payload = unescape(restOf(line));
        packetEvent(gi, frameOf(gvpeer::Bytes(payload.begin(), payload.end())));
        break;
    }
    case 'r': {
        std::string bytes = unescape(restOf(line));
        packetEvent(gi, gvpeer::Bytes(bytes.begin(), bytes.end()));
        break;
    }
    case 'h':
        packetEvent(gi, frameOf(helloOf(number(w, 0, 1), number(w, 1, 2), number(w, 2, 3), number(w, 3, 4))));
        break;
    case 'e': {
        std::string rest = restOf(line);
        size_t blank = rest.find(' ');
        int type = atoi(rest.c_str());
        // Queued types have lines of their own.
        if (type <= GV_EVENT_QUEUE_LAST) break;
        event(gi, type, blank == std::string::npos ? std::string() : unescape(rest.substr(blank + 1)));
        break;
    }
    case 'v':
        if (!w.empty()) gm_setCvar(&g_game.model, w[0].c_str(), w.size() > 1 ? unescape(w[1]).c_str() : "", 0);
        break;
    case 's': gm_setServerAddress(&g_game.model, w.empty() ? "" : w[0].c_str()); break;
    case 'b':
        if (w.size() >= 2) {
            std::string rest = restOf(line);
            size_t at = rest.find(w[1]);
            std::string binding = at + w[1].size() + 1 < rest.size() ? rest.substr(at + w[1].size() + 1) : "";
            gm_bindKey(&g_game.model, clamp(number(w, 0, 0), 0, 1023), w[1].c_str(), unescape(binding).c_str());
        }
        break;
    case 'd':
        if (w.size() >= 3) setSurface(number(w, 0, 0), number(w, 1, 0), number(w, 2, 0));
        else host_setPrimarySurface(nullptr);
        break;
    case 'g':
        g_game.readBack = w.size() >= 2;
        g_game.screenWidth = clamp(number(w, 0, 0), -1, kMaxScreen);
        g_game.screenHeight = clamp(number(w, 1, 0), -1, kMaxScreen);
        break;
    case 'f': setForeground(number(w, 0, 1)); break;
    case 'w':
        if (!w.empty()) {
            for (char c : w[0])
                if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return;
            std::string rest = restOf(line);
            std::string text = rest.size() > w[0].size() + 1 ? unescape(rest.substr(w[0].size() + 1)) : "";
            writeHostFile(moduleFile(w[0].c_str()), text.data(), text.size());
        }
        break;
    default: break;
    }
}

inline void runScript(GameInterface* gi, const uint8_t* data, size_t size)
{
    for (const std::string& line : linesOf(data, size)) runLine(gi, line);
}

} // namespace fuzz
