// recording_host.h -- a SessionHost that keeps everything a session does
//
// The tests and the fuzz target stand in for the daemon with it: frames
// towards the player are queued for whoever plays the client, and every
// line, kick, ban, report, action and screenshot is kept in order. The
// game server's side (players, kick votes, the remote console, the store's
// kick count) answers from fields the test sets.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace gvserver::testing {

class RecordingHost : public SessionHost {
public:
    void sendToPlayer(const Bytes& frame) override { sent.push_back(frame); }
    void say(const std::string& line) override { says.push_back(line); }
    void kick(const std::string& reason) override { kicks.push_back(reason); }
    void ban(const BanRecord& record) override { bans.push_back(record); }
    void report(const ReportEvent& event) override { reports.push_back(event); }
    void action(const ActionEvent& event) override { actions.push_back(event); }
    void screenshot(ScreenshotEvent&& event) override { screenshots.push_back(std::move(event)); }
    std::vector<PlayerInfo> players() const override { return playerList; }
    std::string kickVote(uint16_t target_slot) override
    {
        votes.push_back(target_slot);
        return voteAnswer;
    }
    void rcon(const std::string& line, std::function<void(bool ok, const std::string& answer)> done) override
    {
        rconLines.push_back(line);
        if (answerRconAtOnce) done(true, rconAnswer);
        else pendingRcon.push_back(std::move(done));
    }
    int64_t wallClockMs() const override { return 1767225600000; } // 2026-01-01 00:00 UTC
    int recentKicks(const std::string& identity, const std::string& address,
                    std::chrono::seconds window) const override
    {
        kickQueries.push_back({identity, address, window});
        return priorKicks;
    }

    std::vector<ReportEvent> reportsOf(ReportKind kind) const
    {
        std::vector<ReportEvent> out;
        std::copy_if(reports.begin(), reports.end(), std::back_inserter(out),
                     [kind](const ReportEvent& e) { return e.kind == kind; });
        return out;
    }
    std::vector<ActionEvent> actionsOf(ActionKind kind) const
    {
        std::vector<ActionEvent> out;
        std::copy_if(actions.begin(), actions.end(), std::back_inserter(out),
                     [kind](const ActionEvent& e) { return e.kind == kind; });
        return out;
    }

    struct KickQuery {
        std::string identity, address;
        std::chrono::seconds window;
    };

    std::vector<Bytes> sent;
    std::vector<std::string> says, kicks;
    std::vector<BanRecord> bans;
    std::vector<ReportEvent> reports;
    std::vector<ActionEvent> actions;
    std::vector<ScreenshotEvent> screenshots;
    std::vector<PlayerInfo> playerList;
    std::vector<uint16_t> votes;
    std::string voteAnswer = "vote counted";
    std::vector<std::string> rconLines;
    std::string rconAnswer;
    bool answerRconAtOnce = true;
    std::vector<std::function<void(bool, const std::string&)>> pendingRcon;
    int priorKicks = 0;
    mutable std::vector<KickQuery> kickQueries;
};

} // namespace gvserver::testing
