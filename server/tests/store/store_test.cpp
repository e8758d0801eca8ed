// store_test.cpp -- the store: migrations, each kind of event there and
// back, bans, screenshots and what the start-up check clears away

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "store.h"
#include "store_fixture.h"
#include "test_dir.h"

namespace {

using gvserver::Store;
using gvtest::TestDir;

// Runs SQL on the database file with a connection of its own, as another
// program (or an older or newer gvserver) would.
void rawSql(const std::filesystem::path& db, const char* statements)
{
    sqlite3* handle = nullptr;
    // ASSERT_EQ returns from this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, statements, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // SQLite allocated the message, so SQLite frees it; after a success the pointer is still null,
    // which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(handle);
}

// Returns the first column of the first row as text, numbers included, so a count compares as "8".
// A query that does not prepare or gives no row yields an empty string, which then fails the
// caller's comparison.
std::string rawText(const std::filesystem::path& db, const char* query)
{
    sqlite3* handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(handle, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The statement goes before its connection: sqlite3_close refuses to close while one is still
    // unfinalized.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return out;
}

// Opens a store and closes it again at once, turning the outcome into text: the StoreError's
// message, or an empty string when the store opened. Any other exception passes through and fails
// the test.
std::string storeError(const std::filesystem::path& data, Store::Mode mode)
{
    try {
        Store store(data, mode, gvtest::quietLog());
    } catch (const gvserver::StoreError& error) {
        return error.what();
    }
    return "";
}

// Walks one database file through its states: empty, migrated, opened again, and marked with a
// version from the future. The raw helpers look at the file from outside, so the checks do not
// rest on the store's own reading of it.
TEST(StoreMigrations, AnEmptyFileIsMigratedOnceAndANewerSchemaIsRefused)
{
    TestDir dir;
    // SQLite takes a file of zero bytes as a valid empty database, so the read-only opening gets
    // as far as the schema check and reports version 0 rather than a broken file.
    gvtest::writeFile(dir / "gvserver.db", "", 0600);
    EXPECT_NE(storeError(dir.path(), Store::Mode::ReadOnly).find("schema version 0"), std::string::npos);
    {
        Store store(dir.path(), Store::Mode::Write, gvtest::quietLog());
        EXPECT_EQ(store.schemaVersion(), Store::kSchemaVersion);
    }
    { Store again(dir.path(), Store::Mode::Write, gvtest::quietLog()); }
    const std::filesystem::path db = dir / "gvserver.db";
    // One row per migration. A second opening that migrated again would have added rows or failed,
    // so the count shows that it did nothing.
    EXPECT_EQ(rawText(db, "SELECT COUNT(*) FROM schema_migrations"), std::to_string(Store::kSchemaVersion));
    // WAL mode is recorded in the database file itself, which is why a separate connection opened
    // later can see it.
    EXPECT_EQ(rawText(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(rawText(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                          "('game_servers','players','player_names','sessions','reports','actions','bans','screenshots')"),
              "8");
    // The same read-only opening that failed on the empty file succeeds now that a writer has
    // migrated it.
    EXPECT_EQ(storeError(dir.path(), Store::Mode::ReadOnly), "");

    // Versions are rows, so a single added row with a higher number is enough to make the schema
    // look newer. Both modes must then refuse it, the writer included, before touching data it
    // does not know.
    rawSql(db, "INSERT INTO schema_migrations(version, applied_ms) VALUES (99, 0)");
    for (Store::Mode mode : {Store::Mode::Write, Store::Mode::ReadOnly}) {
        std::string message = storeError(dir.path(), mode);
        EXPECT_NE(message.find("schema version 99, newer than"), std::string::npos) << message;
    }
    // A reader does not create a store: a folder that is not there is an error of its own,
    // distinct from version 0.
    EXPECT_NE(storeError(dir / "elsewhere", Store::Mode::ReadOnly).find("no store at"), std::string::npos);
}

TEST_F(StoreFixture, TheLinkSequenceIsKeptPerInstance)
{
    // The server must be known before a sequence can be set for it. "beta" is never noted, so
    // below its lookup gives 0 while setting its sequence throws.
    store->noteServer("alpha", "Alpha", 1000);
    EXPECT_EQ(store->lastSequence("alpha", 7), 0u);
    // The instance has its top bit set, beyond the range of SQLite's signed 64-bit integers. It
    // must come back as the same 64 bits, also after the reopening below.
    store->setLastSequence("alpha", 0xF00000000000000Bull, 41);
    EXPECT_EQ(store->lastSequence("alpha", 0xF00000000000000Bull), 41u);
    // A restarted game server (another instance) starts from nothing.
    EXPECT_EQ(store->lastSequence("alpha", 8), 0u);
    EXPECT_EQ(store->lastSequence("beta", 0xF00000000000000Bull), 0u);
    EXPECT_THROW(store->setLastSequence("beta", 1, 1), gvserver::StoreError);
    reopen();
    EXPECT_EQ(store->lastSequence("alpha", 0xF00000000000000Bull), 41u);
    ASSERT_EQ(store->servers().size(), 1u);
    EXPECT_EQ(store->servers()[0].name, "Alpha");
}

// Follows a player whose identity arrives only after the session has opened, then checks which
// sessions count as online as they are closed one by one or by server.
TEST_F(StoreFixture, SessionsPlayersAndNames)
{
    // No identity yet, and no noteServer call either: opening a session is enough for "alpha" to
    // appear in servers() below.
    int64_t first = store->openSession("alpha", 3, "pid-3", "10.0.0.5:27960", "Alice", "", 1000);
    // The identity comes a second later and must take in what the session already had: "Alice",
    // the name from before it, is listed among the names of ID-ALICE.
    store->setSessionIdentity(first, "ID-ALICE", 2000);
    store->renameSession(first, "Al", 3000);
    int64_t other = store->openSession("alpha", 4, "pid-4", "10.0.0.6:27960", "Bob", "ID-BOB", 1500);
    store->closeSession(first, 4000);

    std::vector<gvserver::SessionRow> online = store->sessions(true);
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].id, other);
    EXPECT_EQ(online[0].identity, "ID-BOB");
    EXPECT_EQ(store->servers()[0].online, 1);

    // The session is called "Al" by now, so this lookup can only succeed through the player's
    // earlier name.
    gvserver::History alice = store->history("Alice");
    ASSERT_EQ(alice.players.size(), 1u);
    EXPECT_EQ(alice.players[0].identity, "ID-ALICE");
    EXPECT_EQ(alice.players[0].names, (std::vector<std::string>{"Al", "Alice"}));
    ASSERT_EQ(alice.sessions.size(), 1u);
    EXPECT_EQ(alice.sessions[0].name, "Al");
    EXPECT_EQ(alice.sessions[0].address, "10.0.0.5:27960");
    EXPECT_EQ(alice.sessions[0].ended_ms, 4000);
    EXPECT_EQ(store->history("ID-ALICE").sessions.size(), 1u);

    // A server's hello ends every session it did not carry over.
    int64_t third = store->openSession("alpha", 5, "pid-5", "10.0.0.7:1", "Carol", "", 5000);
    // Of three sessions Alice's is already closed and Carol's is carried over, so Bob's is the one
    // ended and counted.
    EXPECT_EQ(store->closeServerSessions("alpha", 6000, {third}), 1);
    online = store->sessions(true);
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].id, third);
}

TEST_F(StoreFixture, EachReportKindAndActionKindRoundTrips)
{
    using gvserver::ReportKind;
    using gvserver::ActionKind;
    int64_t session = store->openSession("alpha", 1, "p", "10.0.0.1:1", "Alice", "ID-A", 100);
    const std::pair<ReportKind, const char*> reports[] = {
        {ReportKind::RuleViolation, "rule_violation"}, {ReportKind::Finding, "finding"},
        {ReportKind::Identity, "identity"}, {ReportKind::RegisteredNames, "registered_names"},
        {ReportKind::Answer, "answer"}, {ReportKind::FailureReport, "failure_report"},
        {ReportKind::ModuleRequest, "module_request"}, {ReportKind::Forward, "forward"},
        {ReportKind::Protocol, "protocol"},
    };
    // Raised before each use, so the nine reports are stamped 1001 to 1009 and the five actions
    // 1010 to 1014.
    int64_t at = 1000;
    for (const auto& [kind, name] : reports) {
        gvserver::ReportEvent event;
        event.session = {"alpha", static_cast<uint64_t>(session)};
        event.at_ms = ++at;
        event.kind = kind;
        event.subject = std::string("subject of ") + name;
        // The newline, tab and single quote must come back unchanged; a quote pasted into SQL text
        // would end the string early.
        event.detail = std::string("line one\nline\ttwo of ") + name + '\'';
        store->addReport(event);
    }
    for (const auto& [kind, name] : reports) {
        SCOPED_TRACE(name);
        std::vector<gvserver::ReportRow> rows = store->reports(0, name);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].kind, name);
        EXPECT_EQ(rows[0].subject, std::string("subject of ") + name);
        EXPECT_EQ(rows[0].detail, std::string("line one\nline\ttwo of ") + name + '\'');
        EXPECT_EQ(rows[0].session_id, session);
        EXPECT_EQ(rows[0].name, "Alice");
        EXPECT_EQ(rows[0].identity, "ID-A");
    }
    // The lower bound is inclusive: 1005 to 1009 makes five.
    EXPECT_EQ(store->reports(1005).size(), 5u);

    const std::pair<ActionKind, const char*> actions[] = {
        {ActionKind::Say, "say"}, {ActionKind::Kick, "kick"}, {ActionKind::Ban, "ban"},
        {ActionKind::Unban, "unban"}, {ActionKind::Screenshot, "screenshot"},
    };
    for (const auto& [kind, name] : actions) {
        gvserver::ActionEvent event;
        // The unban belongs to no session, written as 0 and read back as 0. That is why the
        // history below holds four of the five actions.
        event.session = {"alpha", kind == ActionKind::Unban ? 0 : static_cast<uint64_t>(session)};
        event.at_ms = ++at;
        event.kind = kind;
        event.reason = std::string("because ") + name;
        event.detail = name;
        store->addAction(event);
    }
    // Rows are compared by index with the table above, so this relies on actions() returning them
    // oldest first.
    std::vector<gvserver::ActionRow> rows = store->actions(0);
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].kind, actions[i].second);
        EXPECT_EQ(rows[i].reason, std::string("because ") + actions[i].second);
        EXPECT_EQ(rows[i].session_id, actions[i].first == ActionKind::Unban ? 0 : session);
    }
    // The player's history holds the actions tied to their session.
    EXPECT_EQ(store->history("ID-A").actions.size(), 4u);
    EXPECT_EQ(store->history("ID-A").reports.size(), 9u);
}

TEST_F(StoreFixture, BansByIdentityAndAddressExpireAndAreLifted)
{
    const int64_t now = 1'000'000;
    // The fields run: id, identity, address, start, end, reason, lifted. The id is 0 because
    // addBan assigns it, and an end of 0 means the ban has no end.
    gvserver::BanRecord by_identity{0, "ID-CHEAT", "", now - 1000, now + 60'000, "aimbot", false};
    gvserver::BanRecord by_address{0, "", "10.0.0.9:27960", now - 1000, 0, "for good", false};
    gvserver::BanRecord expired{0, "ID-OLD", "", now - 10'000, now - 1, "old", false};
    int64_t identity_id = store->addBan(by_identity);
    int64_t address_id = store->addBan(by_address);
    store->addBan(expired);
    // A ban that names neither an identity nor an address could match nobody and is refused.
    EXPECT_THROW(store->addBan(gvserver::BanRecord{}), gvserver::StoreError);

    struct Case {
        const char* identity;
        const char* address;
        int64_t at;
        int64_t ban;                  // 0: none
    } cases[] = {
        {"ID-CHEAT", "", now, identity_id},
        {"ID-CHEAT", "192.168.1.1:5", now, identity_id},
        {"ID-CHEAT", "", now + 60'000, 0},               // its time is up
        {"ID-CHEAT", "", now - 2000, 0},                 // not begun yet
        {"", "10.0.0.9", now, address_id},
        {"", "10.0.0.9:1234", now + 1'000'000'000, address_id},  // the port does not matter; for good
        {"ID-OTHER", "10.0.0.9:1", now, address_id},
        {"", "10.0.0.90", now, 0},
        {"ID-OLD", "", now, 0},
        {"", "", now, 0},                                // nothing matches nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.identity) + " / " + c.address + " at " + std::to_string(c.at));
        std::optional<gvserver::BanRecord> ban = store->activeBanFor(c.identity, c.address, c.at);
        EXPECT_EQ(ban ? ban->id : 0, c.ban);
    }
    // Both match: the one that lasts longer wins.
    std::optional<gvserver::BanRecord> both = store->activeBanFor("ID-CHEAT", "10.0.0.9", now);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->id, address_id);
    EXPECT_EQ(both->address, "10.0.0.9");
    // An end of 0 ranks as longer than now + 60'000, although it is the smaller number.
    EXPECT_EQ(both->until_ms, 0);

    // The expired ban is left out here. After the lift one active ban remains, while the
    // unfiltered list still has all three: lifting marks a ban and keeps its row.
    EXPECT_EQ(store->bans(true, now).size(), 2u);
    EXPECT_TRUE(store->liftBan(address_id, now));
    // True is returned only when this call lifted the ban; one already lifted and an unknown id
    // both give false.
    EXPECT_FALSE(store->liftBan(address_id, now));
    EXPECT_FALSE(store->liftBan(999, now));
    EXPECT_FALSE(store->activeBanFor("", "10.0.0.9", now));
    EXPECT_TRUE(store->ban(address_id)->lifted);
    EXPECT_EQ(store->bans(true, now).size(), 1u);
    EXPECT_EQ(store->bans(false, now).size(), 3u);
}

TEST_F(StoreFixture, AScreenshotIsStoredUnderItsDigestAndExported)
{
    int64_t session = store->openSession("alpha", 2, "p", "10.0.0.2:1", "Alice", "ID-A", 100);
    gvserver::ScreenshotEvent event = gvtest::screenshot(session, 4096, 7);
    event.md5 = gvtest::upper(event.md5);   // announced in capitals: still the same digest
    int64_t id = store->addScreenshot(event);

    std::string sha256 = gvserver::sha256Hex(event.png.data(), event.png.size());
    // The name comes from the SHA-256 of the bytes, not from the MD5 that the upload announced.
    std::filesystem::path file = dir / "screenshots" / (sha256 + ".png");
    EXPECT_EQ(gvtest::readBytes(file), event.png);
    std::vector<gvserver::ScreenshotRow> rows = store->screenshots(0, "Alice");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].file, file);
    EXPECT_EQ(rows[0].sha256, sha256);
    // The row holds the digest as md5Hex spells it, not the capitals of the announcement.
    EXPECT_EQ(rows[0].md5, gvserver::md5Hex(event.png.data(), event.png.size()));
    EXPECT_EQ(rows[0].size, 4096);
    EXPECT_EQ(rows[0].reason, "violation");
    EXPECT_EQ(rows[0].request_number, 7);
    EXPECT_TRUE(store->screenshots(0, "Bob").empty());
    // The event's time is 100 + 7 = 107, so a lower bound of 107 still includes it and 108 does
    // not.
    EXPECT_EQ(store->screenshots(107, "").size(), 1u);
    EXPECT_TRUE(store->screenshots(108, "").empty());

    // A screenshot can be named by its row id, by the full SHA-256 in either case, or by its
    // leading digits. Eight digits are enough and seven are too few; an unknown id or text that is
    // no digest finds nothing.
    ASSERT_TRUE(store->screenshot(std::to_string(id)));
    ASSERT_TRUE(store->screenshot(sha256.substr(0, 8)));
    EXPECT_EQ(store->screenshot(gvtest::upper(sha256))->id, id);
    EXPECT_FALSE(store->screenshot(sha256.substr(0, 7)));
    EXPECT_FALSE(store->screenshot("999"));
    EXPECT_FALSE(store->screenshot("not-a-digest"));

    store->exportScreenshot(rows[0], dir / "out.png");
    EXPECT_EQ(gvtest::readBytes(dir / "out.png"), event.png);
    // A file changed behind the store's back is not passed on as evidence.
    gvtest::writeFile(file, "tampered", 0640);
    EXPECT_THROW(store->exportScreenshot(rows[0], dir / "out2.png"), gvserver::StoreError);
    EXPECT_FALSE(std::filesystem::exists(dir / "out2.png"));
}

// Each of the three events breaks one rule and keeps the others, so a refusal can be traced to the
// check it is meant for.
TEST_F(StoreFixture, AScreenshotThatFailsItsChecksWritesNothing)
{
    int64_t session = store->openSession("alpha", 2, "p", "10.0.0.2:1", "Alice", "ID-A", 100);
    gvserver::ScreenshotEvent wrong_md5 = gvtest::screenshot(session, 2048, 1);
    // Flips one bit after the digest was taken, so the bytes no longer match the announced MD5.
    wrong_md5.png[100] ^= 1;
    gvserver::ScreenshotEvent not_png = gvtest::screenshot(session, 2048, 2);
    not_png.png[1] = 'X';
    // Taken again after the signature was spoiled; otherwise the MD5 check could refuse the event
    // and the signature would go untested.
    not_png.md5 = gvserver::md5Hex(not_png.png.data(), not_png.png.size());
    // The image itself is valid, but session 0 is no stored session.
    gvserver::ScreenshotEvent no_session = gvtest::screenshot(0, 2048, 3);
    for (const gvserver::ScreenshotEvent* event : {&wrong_md5, &not_png, &no_session})
        EXPECT_THROW(store->addScreenshot(*event), gvserver::ScreenshotRefused);
    // An empty folder also rules out a temporary file left behind by a refused upload.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "screenshots"));
    EXPECT_TRUE(store->screenshots(0).empty());
}

// Sets up three kinds of leftovers, one of each, beside a good screenshot, and lets the next
// opening sort them out.
TEST_F(StoreFixture, TheStartUpCheckClearsWhatACrashLeaves)
{
    int64_t session = store->openSession("alpha", 2, "p", "10.0.0.2:1", "Alice", "ID-A", 100);
    gvserver::ScreenshotEvent kept = gvtest::screenshot(session, 1024, 1);
    gvserver::ScreenshotEvent lost = gvtest::screenshot(session, 1024, 2);
    store->addScreenshot(kept);
    int64_t lost_id = store->addScreenshot(lost);
    // Leaves a row whose file is gone; the path is looked up through the store because the name
    // depends on the digest.
    std::filesystem::remove(store->screenshot(std::to_string(lost_id))->file);
    const std::filesystem::path shots = dir / "screenshots";
    gvtest::writeFile(shots / ".tmp-abc123", "half a file", 0600);
    gvtest::writeFile(shots / "0000orphan.png", "no row", 0640);

    // The check runs as the store opens, so the leftovers planted above are found only now.
    reopen();
    EXPECT_EQ(store->startupCheck().temporaries_removed, 1);
    EXPECT_EQ(store->startupCheck().rows_without_file, 1);
    EXPECT_EQ(store->startupCheck().files_without_row, 1);
    EXPECT_FALSE(std::filesystem::exists(shots / ".tmp-abc123"));
    EXPECT_FALSE(std::filesystem::exists(shots / "0000orphan.png"));
    // An image without a row is moved aside, not deleted; only the temporary file is thrown away.
    EXPECT_TRUE(std::filesystem::exists(shots / "orphans" / "0000orphan.png"));
    std::vector<gvserver::ScreenshotRow> rows = store->screenshots(0);
    ASSERT_EQ(rows.size(), 1u);
    // The row that lost its file is removed, and request 1, whose file is still there, stays.
    EXPECT_EQ(rows[0].request_number, 1);
    EXPECT_TRUE(std::filesystem::exists(rows[0].file));
    EXPECT_TRUE(logged("lost its file"));
    EXPECT_TRUE(logged("has no row; moved to"));

    // A second opening finds nothing to do, so the first one finished its work and the file now in
    // "orphans" is not counted again.
    reopen();
    EXPECT_EQ(store->startupCheck().temporaries_removed + store->startupCheck().rows_without_file +
                  store->startupCheck().files_without_row, 0);
}

TEST_F(StoreFixture, AReaderSeesWhatTheWriterCommitsWhileBothAreOpen)
{
    // Opened before the session exists, so the row seen below must come through a connection that
    // was already open.
    Store reader(dir.path(), Store::Mode::ReadOnly, gvtest::quietLog());
    EXPECT_TRUE(reader.sessions(true).empty());
    int64_t session = store->openSession("alpha", 2, "p", "10.0.0.2:1", "Alice", "ID-A", 100);
    ASSERT_EQ(reader.sessions(true).size(), 1u);
    EXPECT_EQ(reader.sessions(true)[0].id, session);
    // This ban names an identity and would be acceptable to a writer; the refusal comes from the
    // read-only mode.
    EXPECT_THROW(reader.addBan(gvserver::BanRecord{0, "ID-A", "", 0, 0, "x", false}), gvserver::StoreError);
}

} // namespace
