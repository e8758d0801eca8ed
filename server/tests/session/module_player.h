// module_player.h -- the real module as a player of the tests that join it
// to gvserver's side (the session's tests, the daemon's)
//
// ModulePlayerTest starts the module in the fake game with a key file of
// its own, a server address, a "rate" of 10000 and a screen to capture,
// then leaves it asleep 20 ms per frame; the test drives its frames.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/host/host_seams.h"
#include "platform/platform.h"
#include "support/fake_game.h"

namespace gvserver::testing {

class ModulePlayerTest : public FakeGameTest {
protected:
    // The key file's line: the module's PlayerIdentity is drawn from it.
    explicit ModulePlayerTest(const char* key_line) : key_line_(key_line) {}

    void SetUp() override
    {
        FakeGameTest::SetUp();
        host_setTick(kStartTick);
        mkdir((home() + "/base").c_str(), 0755);
        ASSERT_TRUE(writeFile(home() + "/base/gvkey.dat", std::string(key_line_) + "\r\n"));
        game().setServerAddress("10.1.2.3:27960");
        game().setCvar("rate", "10000");
        game().setScreen(96, 64);
        PlatWindowPlacement front = {1, 0, 0, 95, 63};
        host_setForegroundWindow(&front);
        host_setPrimarySurface(nullptr);
        startModule();
        command("gv_Sleep 20");
    }
    void TearDown() override
    {
        host_setForegroundWindow(nullptr);
        FakeGameTest::TearDown();
    }

private:
    const char* key_line_;
};

} // namespace gvserver::testing
