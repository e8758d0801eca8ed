// fake_game.h -- a game inside the test process, and the fixture around it
//
// FakeGame owns one GameInterface with the extension block behind it and
// answers every callback as a game would: console variables with values,
// defaults and flags, key bindings, server info, a server address the test
// can change, the numbered queries and a synthetic glReadPixels. The game
// state and the answers to queries 103 to 111 are the shared game model's
// (tools/game_model), taken with the fake's own options. It records what
// the module hands it (console lines, setVar requests, packets, datagrams,
// extension calls). Callbacks are plain C functions without a context, so
// the game made last is the current one until it is destroyed.
//
// FakeGameTest gives every test a freshly loaded module, a fake game whose
// fs_homepath is a new temporary folder, and a fixed tick.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game_model.h"
#include "gvcl/game_interface.h"

struct PrintedLine {
    std::string text;
    int channel;
};

struct SetVarCall {
    std::string name;
    std::string text;
};

struct SentDatagram {
    std::string address;
    int port;
    std::vector<uint8_t> bytes;
};

struct ExtCallRecord {
    std::string keyword;
    std::string text;
};

struct ReadPixelsCall {
    int x, y, width, height;
    unsigned format, type;
};

// The read-back procedure that getValue 101 hands out, shaped as glReadPixels.
typedef void (*FakeReadPixelsFn)(int x, int y, int width, int height, unsigned format,
                                 unsigned type, void* pixels);

// What getValue 104 and 105 report: GL_RGB and GL_UNSIGNED_BYTE.
enum { FAKE_GL_RGB = 0x1907, FAKE_GL_UNSIGNED_BYTE = 0x1401 };

// The game writes at most this much into a query buffer, terminator included:
// the size the public header promises every game.
enum { FAKE_QUERY_CAPACITY = GV_QUERY_BUFFER_SIZE };

class FakeGame {
public:
    // A game with a valid extension block behind its record unless told otherwise.
    explicit FakeGame(bool withExtension = true);
    ~FakeGame();
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    GameInterface* record() { return &rec_.gi; }
    GameInterfaceExtension* extension() { return &rec_.ext; }
    static FakeGame* current();

    // Console variables; names compare without case, as in the game. A new
    // variable made by setCvar has its value as default.
    void setCvar(const std::string& name, const std::string& value, int flags = 0);
    void setCvarDefault(const std::string& name, const std::string& value,
                        const std::string& defaultValue, int flags);
    void removeCvar(const std::string& name);
    std::string cvar(const std::string& name) const;
    bool hasCvar(const std::string& name) const;

    void bindKey(int number, const std::string& name, const std::string& binding);
    void setServerInfo(const std::string& key, const std::string& value);
    void setServerAddress(const std::string& address);

    // Screen of the synthetic read-back; getValue 101 answers 0 when the
    // procedure is taken away.
    void setScreen(int width, int height);
    void setReadPixelsAvailable(bool available) { readPixelsAvailable_ = available; }
    // Byte `channel` (0 red, 1 green, 2 blue) of the pixel at (x, y), y
    // counted from the bottom row as glReadPixels does.
    static uint8_t patternByte(int x, int y, int channel);

    // Answers of the numbered queries 112, 113 and 115 (the buffer is theirs
    // to read and change). Without one the query returns 0.
    std::function<intptr_t(char* buffer)> query112;
    std::function<intptr_t(char* buffer)> query113;
    std::function<intptr_t(char* buffer)> query115;
    // Runs after each print has been recorded.
    std::function<void(const std::string& text)> onPrint;
    // Runs before each query is answered, with its code and the buffer as
    // the module handed it over (a variable or key name for 103 and 104).
    std::function<void(int code, const char* buffer)> onQuery;

    // What the module handed the game, in call order.
    std::vector<PrintedLine> printed;
    int wrongChannelCalls = 0; // print calls whose second argument was not 65
    std::vector<SetVarCall> setVars;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<SentDatagram> datagrams;
    std::vector<ExtCallRecord> extCalls;
    std::vector<ReadPixelsCall> readPixelsCalls;
    std::vector<int> queryCodes; // every query code asked, in order

    // Printed texts from index `from` on.
    std::vector<std::string> printedTexts(size_t from = 0) const;
    int countPrinted(const std::string& text, size_t from = 0) const;
    int countPrintedContaining(const std::string& part, size_t from = 0) const;
    // One printed text per line, for failure messages.
    std::string printedSince(size_t from = 0) const;

private:
    friend struct FakeGameCallbacks;
    intptr_t query(int code, char* buffer);
    intptr_t getValue(int code);
    void readPixels(int x, int y, int width, int height, unsigned format, unsigned type,
                    void* pixels);

    GameInterfaceWithExtension rec_;
    GameModel model_;
    int screenWidth_ = 640;
    int screenHeight_ = 480;
    bool readPixelsAvailable_ = true;
};

// --- files of the tests (host paths) -------------------------------------------

bool readFile(const std::string& path, std::string* out);
bool writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
bool folderExists(const std::string& path);
// Names in the folder, sorted.
std::vector<std::string> folderEntries(const std::string& path);

// A text the module returned from ca or cb: empty for 0.
std::string moduleText(intptr_t result);

// Waits until every host-name look-up started so far has its answer (the
// workers run the fake resolver of the seams); false when one never came.
int waitForNameLookUps();

// --- the fixture -----------------------------------------------------------------

class FakeGameTest : public ::testing::Test {
public:
    // The fixed tick every test starts at.
    static constexpr uint32_t kStartTick = 1000000;

protected:

    void SetUp() override;
    void TearDown() override;

    FakeGame& game() { return *game_; }
    GameInterface* gi() { return game_->record(); }
    // The temporary home folder: a host path without a trailing separator.
    const std::string& home() const { return home_; }
    // The module folder as the module spells it: fs_homepath, "\", "gv\".
    std::string moduleFolderText() const { return home_ + "\\gv\\"; }
    // Host path of a file in the module folder.
    std::string moduleFile(const std::string& name) const { return home_ + "/gv/" + name; }

    // Runs start-up, which must succeed.
    void startModule();
    // Starts the module with cl_gardovar at "0".
    void startDisabled();
    // Runs one console line (depth 0) through the dispatcher.
    void command(const std::string& line);
    // Lines printed since `from`, and the index of the next line.
    std::vector<std::string> printedSince(size_t from) const { return game_->printedTexts(from); }
    size_t mark() const { return game_->printed.size(); }

    std::unique_ptr<FakeGame> game_;
    std::string home_;
};
