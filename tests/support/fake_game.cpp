// fake_game.cpp -- the fake game's callbacks, its answers and the fixture
//
// The callbacks reach the current FakeGame; with none alive they answer as a
// game without that service would (0, empty buffers), so a stray call after
// a test never touches freed memory.

#include "fake_game.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/name_lookup.h"
#include "frame/frame.h"
#include "frame/main_state.h"
#include "platform/host/host_seams.h"

namespace {

FakeGame* s_current = nullptr;

void copyBounded(char* buffer, const std::string& text, size_t capacity)
{
    size_t n = std::min(text.size(), capacity - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

} // namespace

struct FakeGameCallbacks {
    static int setVar(const char* name, const char* text)
    {
        FakeGame* g = s_current;
        if (!g) return 0;
        g->setVars.push_back({name ? name : "", text ? text : ""});
        // The game carries out the enable request on its own variable.
        if (name && strcmp(name, "set_cl_gardovar") == 0) g->setCvar("cl_gardovar", text ? text : "");
        return 1;
    }

    static intptr_t query(int code, char* buffer)
    {
        FakeGame* g = s_current;
        if (!g) {
            if (buffer) buffer[0] = 0;
            return 1;
        }
        g->queryCodes.push_back(code);
        if (g->onQuery) g->onQuery(code, buffer);
        return g->query(code, buffer);
    }

    static int print(const char* text, int channel)
    {
        FakeGame* g = s_current;
        if (!g) return 0;
        if (channel != GV_PRINT_CHANNEL) ++g->wrongChannelCalls;
        g->printed.push_back({text ? text : "", channel});
        if (g->onPrint) g->onPrint(g->printed.back().text);
        return 1;
    }

    static int sendPacket(int length, const void* bytes)
    {
        FakeGame* g = s_current;
        if (!g) return 0;
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        g->packets.emplace_back(p, p + (length > 0 && p ? length : 0));
        return 1;
    }

    static int sendDatagram(const char* address, int port, int length, const void* bytes)
    {
        FakeGame* g = s_current;
        if (!g) return 0;
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        // Only the low 16 bits of the port carry meaning.
        g->datagrams.push_back({address ? address : "", port & 0xFFFF,
                                std::vector<uint8_t>(p, p + (length > 0 && p ? length : 0))});
        return 1;
    }

    static intptr_t getValue(int code)
    {
        FakeGame* g = s_current;
        return g ? g->getValue(code) : 0;
    }

    static void readPixels(int x, int y, int width, int height, unsigned format, unsigned type,
                           void* pixels)
    {
        FakeGame* g = s_current;
        if (g) g->readPixels(x, y, width, height, format, type, pixels);
    }

    static int extCall(const char* keyword, const char* text)
    {
        FakeGame* g = s_current;
        if (!g) return 0;
        g->extCalls.push_back({keyword ? keyword : "", text ? text : ""});
        return 1;
    }
};

FakeGame::FakeGame(bool withExtension)
{
    memset(&rec_, 0, sizeof rec_);
    rec_.gi.tag = GV_INTERFACE_TAG;
    copyBounded(rec_.gi.gameIdentity, "0123456789ABCDEF0123456789ABCDEF", sizeof rec_.gi.gameIdentity);
    rec_.gi.setVar = FakeGameCallbacks::setVar;
    rec_.gi.query = FakeGameCallbacks::query;
    rec_.gi.print = FakeGameCallbacks::print;
    rec_.gi.sendPacket = FakeGameCallbacks::sendPacket;
    rec_.gi.sendDatagram = FakeGameCallbacks::sendDatagram;
    rec_.gi.getValue = FakeGameCallbacks::getValue;
    rec_.ext.extTag = withExtension ? GV_EXTENSION_TAG : 0;
    rec_.ext.extCall = FakeGameCallbacks::extCall;
    // Unlimited tables: a test adds as many variables and keys as it needs.
    gm_init(&model_, gm_fakeGameOptions(), GameModelLimits{});
    s_current = this;
}

FakeGame::~FakeGame()
{
    if (s_current == this) s_current = nullptr;
}

FakeGame* FakeGame::current()
{
    return s_current;
}

void FakeGame::setCvar(const std::string& name, const std::string& value, int flags)
{
    gm_setCvar(&model_, name.c_str(), value.c_str(), flags);
}

void FakeGame::setCvarDefault(const std::string& name, const std::string& value,
                              const std::string& defaultValue, int flags)
{
    gm_setCvarDefault(&model_, name.c_str(), value.c_str(), defaultValue.c_str(), flags);
}

void FakeGame::removeCvar(const std::string& name)
{
    gm_removeCvar(&model_, name.c_str());
}

std::string FakeGame::cvar(const std::string& name) const
{
    const GameCvar* c = gm_findCvar(&model_, name.c_str());
    return c ? c->value : std::string();
}

bool FakeGame::hasCvar(const std::string& name) const
{
    return gm_findCvar(&model_, name.c_str()) != nullptr;
}

void FakeGame::bindKey(int number, const std::string& name, const std::string& binding)
{
    gm_bindKey(&model_, number, name.c_str(), binding.c_str());
}

void FakeGame::setServerInfo(const std::string& key, const std::string& value)
{
    gm_setServerInfo(&model_, key.c_str(), value.c_str());
}

void FakeGame::setServerAddress(const std::string& address)
{
    gm_setServerAddress(&model_, address.c_str());
}

void FakeGame::setScreen(int width, int height)
{
    screenWidth_ = width;
    screenHeight_ = height;
}

uint8_t FakeGame::patternByte(int x, int y, int channel)
{
    switch (channel) {
    case 0: return static_cast<uint8_t>(x * 7 + y * 3);
    case 1: return static_cast<uint8_t>(x + y * 5 + 17);
    default: return static_cast<uint8_t>((x ^ y) + 101);
    }
}

intptr_t FakeGame::query(int code, char* buffer)
{
    intptr_t result = 0;
    if (gm_answerQuery(&model_, code, buffer, FAKE_QUERY_CAPACITY, &result)) return result;
    switch (code) {
    case GV_QUERY_VALUE_112:
        return query112 ? query112(buffer) : 0;
    case GV_QUERY_VALUE_113:
        return query113 ? query113(buffer) : 0;
    case GV_QUERY_CHECK_115:
        return query115 ? query115(buffer) : 0;
    default:
        return 0;
    }
}

intptr_t FakeGame::getValue(int code)
{
    switch (code) {
    case GV_VALUE_READ_PIXELS: {
        if (!readPixelsAvailable_) return 0;
        FakeReadPixelsFn fn = FakeGameCallbacks::readPixels;
        return reinterpret_cast<intptr_t>(fn);
    }
    case GV_VALUE_SCREEN_WIDTH: return screenWidth_;
    case GV_VALUE_SCREEN_HEIGHT: return screenHeight_;
    case GV_VALUE_PIXEL_FORMAT: return FAKE_GL_RGB;
    case GV_VALUE_PIXEL_TYPE: return FAKE_GL_UNSIGNED_BYTE;
    default: return 0;
    }
}

// Three bytes per pixel, red, green, blue; rows packed, bottom row first.
void FakeGame::readPixels(int x, int y, int width, int height, unsigned format, unsigned type,
                          void* pixels)
{
    readPixelsCalls.push_back({x, y, width, height, format, type});
    if (!pixels || width <= 0 || height <= 0) return;
    uint8_t* out = static_cast<uint8_t*>(pixels);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            for (int ch = 0; ch < 3; ++ch) *out++ = patternByte(x + col, y + row, ch);
}

std::vector<std::string> FakeGame::printedTexts(size_t from) const
{
    std::vector<std::string> texts;
    for (size_t i = from; i < printed.size(); ++i) texts.push_back(printed[i].text);
    return texts;
}

int FakeGame::countPrinted(const std::string& text, size_t from) const
{
    int n = 0;
    for (size_t i = from; i < printed.size(); ++i)
        if (printed[i].text == text) ++n;
    return n;
}

int FakeGame::countPrintedContaining(const std::string& part, size_t from) const
{
    int n = 0;
    for (size_t i = from; i < printed.size(); ++i)
        if (printed[i].text.find(part) != std::string::npos) ++n;
    return n;
}

std::string FakeGame::printedSince(size_t from) const
{
    std::string all;
    for (size_t i = from; i < printed.size(); ++i) all += "  [" + printed[i].text + "]\n";
    return all;
}

// --- files ---------------------------------------------------------------------------

bool readFile(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool writeFile(const std::string& path, const std::string& content)
{
    std::ofstream outFile(path, std::ios::binary | std::ios::trunc);
    if (!outFile) return false;
    outFile.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(outFile);
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folderExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string moduleText(intptr_t result)
{
    return result ? std::string(reinterpret_cast<const char*>(result)) : std::string();
}

// --- the fixture -----------------------------------------------------------------------

namespace {

// A test may have taken rights away to make writes fail; give them back so
// the folder can go.
void removeTree(const std::string& path)
{
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
    chmod(path.c_str(), 0755);
    std::filesystem::remove_all(path, ec);
}

} // namespace

int waitForNameLookUps()
{
    // The fake resolver answers at once; this only waits for the workers to
    // be scheduled. Ten seconds is far beyond any of them.
    for (int i = 0; i < 10000 && cl_pendingLookUps() > 0; ++i) usleep(1000);
    return cl_pendingLookUps() == 0;
}

namespace {

void resetSeams()
{
    host_setTick(FakeGameTest::kStartTick);
    host_setLocalTime(nullptr);
    // No test reaches the real resolver; those that need answers install them.
    // Look-ups of the last test finish first, and the new test remembers none.
    host_resetResolver();
    waitForNameLookUps();
    cl_forgetLookUps();
    host_resetResolver();
    host_failResolver();
    host_setCurrentDirectory("");
    host_clearCodeRanges();
    host_failSecureRandom(0);
    host_clearLibraries();
}

} // namespace

void FakeGameTest::SetUp()
{
    cl_releaseState();
    cl_initState();
    resetSeams();

    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/gvcl-unit-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr) << "cannot make a temporary home folder";
    home_ = name.data();

    game_ = std::make_unique<FakeGame>();
    game_->setCvar("fs_homepath", home_);
    game_->setCvar("cl_gardovar", "1");
    game_->setCvar("name", "Player");
}

void FakeGameTest::TearDown()
{
    if (game_) EXPECT_EQ(game_->wrongChannelCalls, 0) << "print was called with a channel other than 65";
    // The module is unloaded before the game goes away.
    cl_releaseState();
    cl_initState();
    game_.reset();
    host_useRealTick();
    host_setLocalTime(nullptr);
    host_resetResolver();
    host_setCurrentDirectory("");
    removeTree(home_);
}

void FakeGameTest::startModule()
{
    ASSERT_EQ(cl_startup(gi()), 1) << game_->printedSince();
}

void FakeGameTest::startDisabled()
{
    game_->setCvar("cl_gardovar", "0");
    startModule();
}

void FakeGameTest::command(const std::string& line)
{
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    // Every line is consumed, whatever it held.
    EXPECT_EQ(cl_processCommand(gi(), static_cast<int>(line.size()), buffer.data(), 0), 1) << line;
}
