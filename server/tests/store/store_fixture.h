// store_fixture.h -- a store in a fresh folder, its log lines kept, and
// screenshots to feed it
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store.h"
#include "test_dir.h"

namespace gvtest {

// Gives the store tests their input and a fixture that owns a store. Each test starts with a
// writing store in a temporary folder of its own, and reopening closes it and opens another on the
// same folder, so later reads come from disk. Log lines since the last opening are kept for
// searching. Screenshots are built valid, and a test spoils the part it wants refused.
inline gvserver::Store::Log quietLog()
{
    return [](const char*, const std::string&) {};
}

inline std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A PNG's signature and `size` bytes in all drawn from `seed`, with the MD5
// its upload would announce.
inline gvserver::ScreenshotEvent screenshot(int64_t session, size_t size, int32_t request, uint32_t seed = 0)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    gvserver::ScreenshotEvent event;
    event.session = {"alpha", static_cast<uint64_t>(session)};
    event.at_ms = 100 + request;
    event.reason = "violation";
    event.request_number = request;
    // With seed 0 the request number picks the bytes: request 1 seeds 7920, so runs repeat and
    // requests differ.
    std::mt19937 draw(seed ? seed : static_cast<uint32_t>(request) * 7919u + 1u);
    event.png.resize(std::max<size_t>(size, 8));
    for (uint8_t& byte : event.png)
        byte = static_cast<uint8_t>(draw());
    // After the random fill, which would overwrite it, and before the digest, which must cover the
    // final bytes.
    std::copy(signature, signature + 8, event.png.begin());
    event.md5 = gvserver::md5Hex(event.png.data(), event.png.size());
    return event;
}

} // namespace gvtest

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    void reopen()
    {
        // Closed before the same folder is opened again.
        store.reset();
        lines.clear();
        store = std::make_unique<gvserver::Store>(dir.path(), gvserver::Store::Mode::Write,
                                                  [this](const char* level, const std::string& line) {
                                                      lines.push_back(std::string(level) + " " + line);
                                                  });
    }

    bool logged(const std::string& part) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    // Destroyed in reverse order: the store, the lines it logs to, then the folder.
    gvtest::TestDir dir;
    std::vector<std::string> lines;
    std::unique_ptr<gvserver::Store> store;
};
