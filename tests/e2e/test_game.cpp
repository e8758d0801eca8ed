// test_game.cpp -- the test game's callbacks, module loading and file helpers
//
// Every callback answers in the game's own terms: query buffers are filled
// with bounded copies of at most 255 characters, as a game with 256-byte
// console buffers does, and unknown names give an empty answer and a
// failure code rather than leaving the module's buffer untouched (the game
// model's answers under the Wine game's options).

#include "test_game.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

TestGame* g_current = nullptr;
std::string g_sourcePath;
int g_instanceCounter = 0;

const int kQueryTextCapacity = 256;
const int kScreenWidth = 640;
const int kScreenHeight = 480;
const int kGlRgb = 0x1907;
const int kGlUnsignedByte = 0x1401;

void copyBounded(char* dest, const std::string& src, int capacity)
{
    size_t n = src.size() < size_t(capacity - 1) ? src.size() : size_t(capacity - 1);
    memcpy(dest, src.data(), n);
    dest[n] = 0;
}

// The game's glReadPixels: a gradient, so a capture of it is never uniform.
// OpenGL entry points use the system's stdcall convention on 32-bit Windows.
void __stdcall fakeReadPixels(int x, int y, int width, int height, unsigned format,
                              unsigned type, void* pixels)
{
    if (TestGame* game = TestGame::current()) ++game->readPixelsCalls;
    if (!pixels || width < 1 || height < 1 || format != unsigned(kGlRgb) ||
        type != unsigned(kGlUnsignedByte))
        return;
    uint8_t* out = static_cast<uint8_t*>(pixels);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            *out++ = uint8_t(x + col);
            *out++ = uint8_t(y + row);
            *out++ = uint8_t(x + col + y + row);
        }
    }
}

} // namespace

// The record's callbacks, forwarding to the current game.
struct GameCallbacks {
    static int GV_CDECL setVar(const char* name, const char* text)
    {
        TestGame* g = TestGame::current();
        if (!g) return 0;
        g->setVars.push_back({name ? name : "", text ? text : ""});
        // The game carries out its own enable request.
        if (name && _stricmp(name, "set_cl_gardovar") == 0) g->setCvar("cl_gardovar", text ? text : "");
        return 1;
    }

    static intptr_t GV_CDECL query(int code, char* buffer)
    {
        TestGame* g = TestGame::current();
        return g ? g->query(code, buffer) : 1;
    }

    static int GV_CDECL print(const char* text, int channel)
    {
        TestGame* g = TestGame::current();
        if (!g) return 0;
        g->printed.push_back({text ? text : "", channel});
        if (getenv("GV_E2E_ECHO")) printf("  | %s%s\n", g->record()->msgPrefix, text ? text : "(null)");
        return 1;
    }

    static int GV_CDECL sendPacket(int length, const void* bytes)
    {
        TestGame* g = TestGame::current();
        if (!g) return 0;
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        g->packets.emplace_back(p, p + (length > 0 && p ? length : 0));
        return 1;
    }

    static int GV_CDECL sendDatagram(const char* address, int port, int length, const void* bytes)
    {
        TestGame* g = TestGame::current();
        if (!g) return 0;
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        // Only the low half of the port carries meaning.
        g->datagrams.push_back({address ? address : "", port & 0xFFFF,
                                std::vector<uint8_t>(p, p + (length > 0 && p ? length : 0))});
        return 1;
    }

    static intptr_t GV_CDECL getValue(int code)
    {
        switch (code) {
        case GV_VALUE_READ_PIXELS: return reinterpret_cast<intptr_t>(&fakeReadPixels);
        case GV_VALUE_SCREEN_WIDTH: return kScreenWidth;
        case GV_VALUE_SCREEN_HEIGHT: return kScreenHeight;
        case GV_VALUE_PIXEL_FORMAT: return kGlRgb;
        case GV_VALUE_PIXEL_TYPE: return kGlUnsignedByte;
        default: return 0;
        }
    }

    static int GV_CDECL extCall(const char* keyword, const char* text)
    {
        TestGame* g = TestGame::current();
        if (!g) return 0;
        g->extCalls.push_back({keyword ? keyword : "", text ? text : ""});
        return 1;
    }
};

TestGame::TestGame(bool withExtension)
{
    memset(&rec_, 0, sizeof rec_);
    rec_.gi.tag = GV_INTERFACE_TAG;
    rec_.gi.setVar = &GameCallbacks::setVar;
    rec_.gi.query = &GameCallbacks::query;
    rec_.gi.print = &GameCallbacks::print;
    rec_.gi.sendPacket = &GameCallbacks::sendPacket;
    rec_.gi.sendDatagram = &GameCallbacks::sendDatagram;
    rec_.gi.getValue = &GameCallbacks::getValue;
    copyBounded(rec_.gi.gameIdentity, "E2E0123456789ABCDEF0123456789ABC", sizeof rec_.gi.gameIdentity);
    if (withExtension) {
        rec_.ext.extTag = GV_EXTENSION_TAG;
        rec_.ext.extCall = &GameCallbacks::extCall;
    }
    // Unlimited tables, as the fake game of the unit suite has.
    gm_init(&model_, gm_testGameOptions(), GameModelLimits{});

    // The variables a game of this kind has; 0x80 marks one the player made.
    setCvarDefault("cl_gardovar", "1", "0", 0x01);
    setCvarDefault("fs_homepath", "", "", 0x10);
    setCvarDefault("name", "E2EPlayer", "UnnamedPlayer", 0x03);
    setCvarDefault("version", "E2E Test Game 1.32", "E2E Test Game 1.32", 0x44);
    setCvarDefault("cg_fov", "100", "90", 0x01);
    setCvarDefault("e2e_userVar", "hello", "hello", 0x80);
    bindKey(9, "TAB", "+scores");
    bindKey(32, "SPACE", "+moveup");
    bindKey(178, "MOUSE1", "+attack");
    setServerInfo("gamename", "e2egame");
    setServerInfo("mapname", "e2e_map1");
    setServerInfo("sv_hostname", "E2E Server");

    g_current = this;
}

TestGame::~TestGame()
{
    if (g_current == this) g_current = nullptr;
}

TestGame* TestGame::current()
{
    return g_current;
}

void TestGame::setCvar(const std::string& name, const std::string& value, int flags)
{
    gm_setCvar(&model_, name.c_str(), value.c_str(), flags);
}

void TestGame::setCvarDefault(const std::string& name, const std::string& value,
                              const std::string& defaultValue, int flags)
{
    gm_setCvarDefault(&model_, name.c_str(), value.c_str(), defaultValue.c_str(), flags);
}

std::string TestGame::cvar(const std::string& name) const
{
    const GameCvar* c = gm_findCvar(&model_, name.c_str());
    return c ? c->value : std::string();
}

bool TestGame::hasCvar(const std::string& name) const
{
    return gm_findCvar(&model_, name.c_str()) != nullptr;
}

void TestGame::bindKey(int number, const std::string& name, const std::string& binding)
{
    gm_bindKey(&model_, number, name.c_str(), binding.c_str());
}

void TestGame::setServerInfo(const std::string& key, const std::string& value)
{
    gm_setServerInfo(&model_, key.c_str(), value.c_str());
}

void TestGame::setServerAddress(const std::string& address)
{
    gm_setServerAddress(&model_, address.c_str());
}

intptr_t TestGame::query(int code, char* buffer)
{
    intptr_t result = 0;
    if (gm_answerQuery(&model_, code, buffer, kQueryTextCapacity, &result)) return result;
    switch (code) {
    case GV_QUERY_VALUE_112:
        return query112 ? query112(buffer) : 0;
    case GV_QUERY_VALUE_113:
        return query113 ? query113(buffer) : 0;
    default:
        return 0;
    }
}

int TestGame::countPrinted(const std::string& text, size_t from) const
{
    int n = 0;
    for (size_t i = from; i < printed.size(); ++i)
        if (printed[i].text == text) ++n;
    return n;
}

int TestGame::countPrintedContaining(const std::string& part, size_t from) const
{
    int n = 0;
    for (size_t i = from; i < printed.size(); ++i)
        if (printed[i].text.find(part) != std::string::npos) ++n;
    return n;
}

std::string TestGame::printedSince(size_t from) const
{
    std::string all;
    for (size_t i = from; i < printed.size(); ++i) {
        all += "  [";
        all += std::to_string(printed[i].channel);
        all += "] ";
        all += printed[i].text;
        all += "\n";
    }
    return all.empty() ? "  (nothing printed)\n" : all;
}

void ModuleInstance::setSourcePath(const std::string& path)
{
    g_sourcePath = path;
}

std::string ModuleInstance::sourcePath()
{
    return g_sourcePath.empty() ? e2eProgramFolder() + "gvcl.dll" : g_sourcePath;
}

ModuleInstance::ModuleInstance(const std::string& folder)
{
    path_ = joinPath(folder, "gvcl_e2e_" + std::to_string(++g_instanceCounter) + ".dll");
    std::string source = sourcePath();
    if (!CopyFileA(source.c_str(), path_.c_str(), FALSE)) {
        error_ = "cannot copy " + source + " to " + path_ + " (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    module_ = LoadLibraryA(path_.c_str());
    if (!module_) {
        error_ = "LoadLibrary " + path_ + " failed (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    ca_ = reinterpret_cast<decltype(ca_)>(reinterpret_cast<void*>(GetProcAddress(module_, "ca")));
    cb_ = reinterpret_cast<decltype(cb_)>(reinterpret_cast<void*>(GetProcAddress(module_, "cb")));
    if (!ca_ || !cb_) error_ = path_ + " lacks the export ca or cb";
}

ModuleInstance::~ModuleInstance()
{
    if (module_) FreeLibrary(module_);
}

std::string e2eProgramFolder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return ".\\";
    std::string folder(path, n);
    size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? ".\\" : folder.substr(0, slash + 1);
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    char last = folder.back();
    return (last == '\\' || last == '/') ? folder + name : folder + "\\" + name;
}

bool folderExists(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool fileExists(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool readFile(const std::string& path, std::string* out)
{
    out->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
    fclose(f);
    return true;
}

bool writeFile(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

bool makeFolders(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    if (p.empty() || folderExists(p)) return true;
    size_t slash = p.find_last_of("\\/");
    if (slash != std::string::npos && slash > 2 && !makeFolders(p.substr(0, slash))) return false;
    return CreateDirectoryA(p.c_str(), nullptr) || folderExists(p);
}

void removeTree(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    if (!folderExists(p)) return;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((p + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..") continue;
            std::string child = p + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryA(p.c_str());
}

std::string moduleText(intptr_t result)
{
    return result ? std::string(reinterpret_cast<const char*>(result)) : std::string();
}
