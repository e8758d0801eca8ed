// gvserver_session_fuzz.cpp -- gvserver's session fed arbitrary client frames
//
// A session under a policy with rules, questions, admins and small budgets
// is walked to scrambled frames by a codec client (server/tests/session);
// then the input is a script of records, each an operation byte, a length
// (two bytes, most significant first) and that many bytes:
//   0 the bytes as a scrambled payload with the session's key
//   1 the bytes as a plain payload with the client's tag
//   2 the bytes as a whole frame, as they stand
//   3 time passes: the first byte times 100 ms, then a tick
//   4 the operator asks for a screenshot
// Whatever the client sends, the session must not crash, overrun or grow
// without bound; the budgets end it when the input floods.

#include <cstddef>
#include <cstdint>

#include "codec_client.h"
#include "recording_host.h"
#include "session.h"

using namespace gvserver;

namespace {

PolicyPtr fuzzPolicy()
{
    auto p = std::make_shared<Policy>();
    p->name = "fuzz";
    p->required_agent = 0;
    p->rules = {{"rate", "in", 8000, 25000, ""}, {"cg_fov", "out", 100, 200, ""}, {"name", "exclude", 0, 0, "BAD"}};
    p->questions = {{'A', "rate"}, {'E', "attack"}, {'F', "cl_"}, {'G', ""}, {'H', ""}, {'I', ""}, {'Q', ""}};
    p->patterns = {"cheat.exe", "#DEADBEEF"};
    p->on_violation.say = "rule %rule% broken by %value%";
    p->on_violation.kick_after = 3;
    p->on_violation.ban_after_kicks = 2;
    p->on_finding.kick_after = 2;
    p->screenshots.max_upload_bytes = 64 * 1024;
    p->kick_vote_threshold = 3;
    p->admins = {"CODECCLIENT"};
    p->session_bytes_per_minute = 256 * 1024;
    p->session_messages_per_minute = 2000;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    testing::RecordingHost host;
    host.playerList = {{1, "one", "10.0.0.1:27960", "p1", "ID1"}, {2, "two", "10.0.0.2:27960", "p2", ""}};
    host.rconAnswer = "line one\nline two";
    Clock::time_point now{std::chrono::hours(1)};
    Session session(host, fuzzPolicy(), {3, "fuzzer", "10.0.0.3:27960", "p3", ""}, {"fuzz", 1});
    testing::CodecClient client;
    testing::handshake(session, host, client, now);
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t op = data[at];
        const size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        const size_t take = length < size - at ? length : size - at;
        const Bytes bytes(data + at, data + at + take);
        at += take;
        switch (op % 5) {
        case 0:
            session.moduleData(client.scrambled(bytes), now);
            break;
        case 1:
            session.moduleData(client.plain(bytes), now);
            break;
        case 2:
            session.moduleData(bytes, now);
            break;
        case 3:
            now += std::chrono::milliseconds(100 * (bytes.empty() ? 1 : bytes[0]));
            session.tick(now);
            break;
        default:
            session.requestScreenshot("gvctl", now);
            break;
        }
        // What the session keeps is bounded by the policy, never by the input.
        if (host.sent.size() > 4096) host.sent.clear();
        if (host.reports.size() > 4096) host.reports.clear();
    }
    return 0;
}
