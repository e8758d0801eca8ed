// test_game.h -- a small game that drives the real gvcl.dll under Wine
//
// TestGame owns one GameInterface and answers every callback the way a game
// would: console variables with values, defaults and flags, key bindings,
// server info and address, a read-back procedure, and it records everything
// the module hands it (console lines, setVar requests, packets, datagrams,
// extension calls). The game state and the answers to queries 103 to 111 are
// the shared game model's (tools/game_model), with the Wine game's options.
// The callbacks carry no context, so the game made last is the current one
// and receives them until it is destroyed.
//
// ModuleInstance copies gvcl.dll to a file name of its own before loading it:
// Windows maps a second LoadLibrary of the same file onto the loaded module,
// while a copy is a module with fresh state.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <functional>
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

class TestGame {
public:
    // A game with the extension block behind its record unless told otherwise.
    explicit TestGame(bool withExtension = true);
    ~TestGame();
    TestGame(const TestGame&) = delete;
    TestGame& operator=(const TestGame&) = delete;

    GameInterface* record() { return &rec_.gi; }
    GameInterfaceExtension* extension() { return &rec_.ext; }

    // Console variables; names compare without case, as in the game.
    void setCvar(const std::string& name, const std::string& value, int flags = 0);
    void setCvarDefault(const std::string& name, const std::string& value,
                        const std::string& defaultValue, int flags);
    std::string cvar(const std::string& name) const;
    bool hasCvar(const std::string& name) const;

    void bindKey(int number, const std::string& name, const std::string& binding);
    void setServerInfo(const std::string& key, const std::string& value);
    void setServerAddress(const std::string& address);

    // Answers of the numbered queries 112 and 113 (the buffer is theirs to
    // read and change). Without one, the query returns 0 and leaves the buffer.
    std::function<intptr_t(char* buffer)> query112;
    std::function<intptr_t(char* buffer)> query113;

    // What the module handed the game, in call order.
    std::vector<PrintedLine> printed;
    std::vector<SetVarCall> setVars;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<SentDatagram> datagrams;
    std::vector<ExtCallRecord> extCalls;
    int readPixelsCalls = 0;

    // Printed lines equal to text / containing part, from line index `from` on.
    int countPrinted(const std::string& text, size_t from = 0) const;
    int countPrintedContaining(const std::string& part, size_t from = 0) const;
    // Every printed text from index `from` on, one per line, for failure messages.
    std::string printedSince(size_t from = 0) const;

    // The game the callbacks reach.
    static TestGame* current();

private:
    friend struct GameCallbacks;
    intptr_t query(int code, char* buffer);

    GameInterfaceWithExtension rec_;
    GameModel model_;
};

// One loaded copy of gvcl.dll.
class ModuleInstance {
public:
    // Copies the module into folder under a new name and loads the copy.
    explicit ModuleInstance(const std::string& folder);
    ~ModuleInstance();
    ModuleInstance(const ModuleInstance&) = delete;
    ModuleInstance& operator=(const ModuleInstance&) = delete;

    bool loaded() const { return ca_ != nullptr && cb_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    intptr_t ca(GameInterface* gi, int budgetMs) { return ca_(gi, budgetMs); }
    intptr_t cb(GameInterface* gi, int type, int length, void* data, int retries)
    {
        return cb_(gi, type, length, data, retries);
    }

    // The file every instance is copied from: gvcl.dll beside this program
    // unless the command line named another.
    static void setSourcePath(const std::string& path);
    static std::string sourcePath();

private:
    HMODULE module_ = nullptr;
    decltype(&::ca) ca_ = nullptr;
    decltype(&::cb) cb_ = nullptr;
    std::string path_;
    std::string error_;
};

// Files and folders of the scenarios (Windows paths, backslashes).
std::string e2eProgramFolder();              // ends in a backslash
std::string joinPath(const std::string& folder, const std::string& name);
bool folderExists(const std::string& path);
bool fileExists(const std::string& path);
bool readFile(const std::string& path, std::string* out);
bool writeFile(const std::string& path, const std::string& content);
bool makeFolders(const std::string& path);   // every missing level
void removeTree(const std::string& path);    // the folder and all it holds

// Text a module call returned: empty for 0, else the module-owned text.
std::string moduleText(intptr_t result);
