// module_test.h -- the fixture of every scenario: a fresh module and home folder
//
// Each scenario gets its own folder under the program's folder, wiped first,
// holding the game's home path and the copies of gvcl.dll it loads, so a
// scenario never sees files or module state of another and a failed run can
// be inspected afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_game.h"

extern const char* const kBanner;          // the version banner of an enabled module
extern const char* const kInitFailure;     // what ca and cb return when start-up fails
extern const char* const kEventOverflow;   // what cb returns when the queue is full

enum { kQueueCapacity = 256 };

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a fresh copy of the module (dropping one that is loaded).
    void load();
    // Loads when needed and runs start-up through the first ca call.
    void start();
    // Unloads the module and makes a new game on the same home folder, as a
    // player does who quits and starts the game again.
    void restartGame();

    GameInterface* gi() { return game->record(); }
    intptr_t ca(int budgetMs = 0) { return module->ca(gi(), budgetMs); }
    intptr_t cb(int type, int length = 0, void* data = nullptr, int retries = 0)
    {
        return module->cb(gi(), type, length, data, retries);
    }

    // Queues one console line as the game does: length with its terminator.
    intptr_t console(const std::string& line);
    // Queues a console line and handles it with one ca call (a queued
    // console line forces the next pass). Returns the index of the first
    // line printed after it.
    size_t run(const std::string& line);
    // Number of events waiting in the module's queue, measured from outside:
    // ignored events are queued until the queue overflows and then taken
    // back out, newest first, by ca with a negative budget.
    int queuedCount();

    // The home path handed to the game (no trailing backslash) and the
    // module folder start-up is expected to make in it.
    std::string home() const { return home_; }
    std::string moduleFolder() const { return home_ + "\\gv\\"; }
    std::string scenarioFolder() const { return scenario_; }

    std::unique_ptr<TestGame> game;
    std::unique_ptr<ModuleInstance> module;

private:
    std::string scenario_;
    std::string home_;
    std::string savedCwd_;
};
