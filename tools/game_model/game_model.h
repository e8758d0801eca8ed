// game_model.h -- the game state behind the record, shared by the stand-in games
//
// Three programs stand in for a game: the fake game of the unit suite
// (tests/support), the Wine test game (tests/e2e) and the reference host
// gvhost.exe (tools/host). Each keeps its own recording of what the module
// hands it (printed lines, packets, datagrams, its window and sockets); the
// state the module reads back lives here once: console variables with
// values, defaults and flags, key bindings with names, server info and the
// server address, the positions of the walks, and the answers to the query
// codes 103 to 111, written into the caller's buffer with a bounded copy.
//
// The games answer some corners differently, and tests on each side lean on
// those answers. GameModelOptions names every such corner, and each game
// takes its own preset below.
//
// Plain C++17 without calls into the operating system: the same file builds
// natively under the unit suite's sanitizers and with mingw for Windows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gvcl/game_interface.h"

struct GameCvar {
    std::string name;
    std::string value;
    std::string defaultValue;
    int flags;
};

struct GameKey {
    int number;
    std::string name;
    std::string binding;
};

struct GameInfoEntry {
    std::string key;
    std::string value;
};

// How the queries answer where the stand-in games differ. Zero everywhere is
// the Wine test game.
struct GameModelOptions {
    // Result of query 109 when its walk ends; the buffer is emptied either
    // way. The module stops on a failure and on an empty name alike. The unit
    // fake answers 1, so a walk the fake ends looks like the failing game the
    // console tests put in front of it; the Wine game and the host answer 0
    // with the empty name, so the real DLL is driven through the other way of
    // ending.
    int findCvarEndResult;
    // Query 109 starts its walk over when the search text is not the one of
    // the previous call. The host does: a person at its console types one
    // search after another and may leave one half way. The unit fake and the
    // Wine game keep only their position, which the console tests rely on to
    // see a walk that was left half way carry on.
    int findCvarRestartsOnNewText;
    // Queries 110 and 111 empty the buffer when they return 0 at the end of
    // their walks. The host does, so its /query word shows an empty buffer
    // rather than the text it was handed; the unit fake and the Wine game
    // leave the buffer as it was (the module clears it before each call).
    int walkEndClearsBuffer;
    // A key whose binding is empty never matches query 106, not even an
    // empty search text. The host holds every key in its table, bound or
    // not, and an unbound key is no binding. The unit fake and the Wine game
    // hold only the keys a test bound, and match a key bound to the empty
    // text like any other.
    int emptyBindingsNeverMatch;
    // Key numbers are read strictly: query 106 fails (result 1, buffer left
    // as it was) when its text does not begin with a number, and 107 and 108
    // fail the same way unless the whole text is the number of a key in the
    // table. The host does: its /query word hands over whatever a person
    // typed, and a refusal leaves that text in the buffer it shows. The unit
    // fake and the Wine game read the number as atoi does (106 then searches
    // from 0 for the whole text) and answer a key they do not hold with an
    // empty buffer and result 1.
    int strictKeyNumbers;
    // A call without a buffer returns 0 for 110 and 111 (no name: the walk
    // is over) and 1 for every other code. The host does, as the module
    // treats a game without a query callback. The unit fake and the Wine
    // game return 1 for every code.
    int bufferlessWalksReturnZero;
};

GameModelOptions gm_fakeGameOptions(); // tests/support/fake_game
GameModelOptions gm_testGameOptions(); // tests/e2e/test_game
GameModelOptions gm_hostOptions();     // tools/host

// Sizes of the tables. The host keeps fixed tables as a game does; the test
// games grow theirs as far as a test needs (0: no limit, no cut).
struct GameModelLimits {
    size_t maxCvars;
    size_t maxServerInfo;
    size_t nameSize; // a variable's name, a server-info key or a key's name, terminator included
    size_t textSize; // a value, a default, a binding or the server address, terminator included
};

struct GameModel {
    GameModelOptions options = {};
    GameModelLimits limits = {};
    // In the order they were made: the walks of 109, 110 and 111 follow it.
    std::vector<GameCvar> cvars;
    // In the order they were bound; 106 answers the lowest number that fits.
    std::vector<GameKey> keys;
    std::vector<GameInfoEntry> serverInfo;
    std::string serverAddress; // empty while not connected
    // Where the walks of 109, 110 and 111 go on: the game keeps its place
    // between calls and starts over after it has reported the end.
    size_t findCvarNext = 0;
    size_t nextCvarNext = 0;
    size_t nextChangedNext = 0;
    std::string findText; // the search text of the previous 109
    // The name that 110 and 111 return; valid until the next of them.
    std::string answer;
};

// Empties the model and sets how it answers.
void gm_init(GameModel* m, const GameModelOptions& options, const GameModelLimits& limits);

// Console variables; names compare without case, as in the game.
GameCvar* gm_findCvar(GameModel* m, const char* name);
const GameCvar* gm_findCvar(const GameModel* m, const char* name);
// Sets the value of a variable. A new one gets the value as its default and
// the flags; 0 when it is new and the table is full.
int gm_setCvar(GameModel* m, const char* name, const char* value, int flags);
// Sets value, default and flags; a variable of that name is replaced whole.
// 0 when it is new and the table is full.
int gm_setCvarDefault(GameModel* m, const char* name, const char* value,
                      const char* defaultValue, int flags);
void gm_removeCvar(GameModel* m, const char* name);

GameKey* gm_findKey(GameModel* m, int number);
// Names and binds a key, replacing what that number held.
void gm_bindKey(GameModel* m, int number, const char* name, const char* binding);
// Binds a key the table holds; 0 when it holds none of that number.
int gm_setBinding(GameModel* m, int number, const char* binding);

// Sets a server-info key (without case); 0 when it is new and the table is full.
int gm_setServerInfo(GameModel* m, const char* key, const char* value);
void gm_setServerAddress(GameModel* m, const char* address);

// Answers query codes 103 to 111, and a call of any code without a buffer:
// 1 and the answer in *result; 0 for every other code, which is the game's
// own. The buffer's text is read up to capacity - 1 bytes, and no more than
// capacity bytes are written into it, terminator included.
int gm_answerQuery(GameModel* m, int code, char* buffer, size_t capacity, intptr_t* result);
