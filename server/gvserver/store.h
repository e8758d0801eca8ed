// store.h -- the record of what happened: <data>/gvserver.db (SQLite) and
// <data>/screenshots/<sha256>.png
//
// One Store object is used from one thread only: the daemon's store worker
// (never the event loop, since every write waits for the disk). Other
// processes (gvctl) read the same database at the same time through their
// own read-only Store; WAL mode lets one writer and many readers go on
// without blocking each other.
//
// Durability: synchronous=FULL. With WAL, NORMAL would only lose the last
// transactions at a power cut, not at a crash of the process; but gvserver
// acknowledges a game server's message once it is stored, and the game
// server then forgets it, so a lost commit would be lost evidence. FULL
// costs one more fsync per commit, which the worker can afford.
//
// Every event is one transaction. A screenshot's file is written to a
// temporary name in the screenshots folder, fsync'ed, renamed and the folder
// fsync'ed before its row is committed, so a row never names a file that is
// not whole. The start-up check (run when the writer opens) removes what a
// crash can leave: temporaries, rows whose file is gone, and files without a
// row (moved to screenshots/orphans/ for an operator to look at).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "evidence.h"

struct sqlite3;
struct sqlite3_stmt;

namespace gvserver {

// Every failure of the store: what() says what it tried and why.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The screenshot's bytes do not match the MD5 of its upload, or are no PNG.
// Nothing was written.
class ScreenshotRefused : public StoreError {
public:
    using StoreError::StoreError;
};

namespace sql {

// One SQLite connection; closed with the object.
class Database {
public:
    Database(const std::filesystem::path& file, int flags);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db_; }
    void exec(const char* statements);
    int64_t lastInsertId() const;
    int changes() const;
    [[noreturn]] void fail(std::string_view what) const;

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement; bind() counts its parameters from 1 as SQLite does.
class Statement {
public:
    Statement(Database& db, const char* text);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, std::string_view value);   // empty binds NULL
    Statement& bindText(int index, std::string_view value); // empty binds ''
    Statement& bindBlob(int index, const void* data, size_t size);
    Statement& bindNull(int index);
    // True while there is a row; false when done.
    bool step();
    void run();   // steps to the end
    void reset();
    int64_t integer(int column) const;
    std::string text(int column) const;   // NULL reads as ""
    bool isNull(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() was called.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

} // namespace sql

struct ServerRow {
    std::string id;
    std::string name;
    uint64_t instance = 0;
    uint64_t last_seq = 0;
    int64_t last_seen_ms = 0;
    int64_t online = 0;               // sessions without an end
};

struct SessionRow {
    int64_t id = 0;
    std::string server_id;
    int slot = 0;
    std::string player_id;            // the game's own
    std::string address;
    std::string name;
    std::string identity;
    int64_t started_ms = 0;
    int64_t ended_ms = 0;             // 0: still on
};

struct PlayerRow {
    int64_t id = 0;
    std::string identity;
    int64_t first_seen_ms = 0;
    int64_t last_seen_ms = 0;
    std::vector<std::string> names;   // every name seen, most recent first
};

struct ReportRow {
    int64_t id = 0;
    int64_t session_id = 0;
    std::string server_id;
    int slot = 0;
    std::string name;
    std::string identity;
    int64_t at_ms = 0;
    std::string kind;                 // reportKindName
    std::string subject;
    std::string detail;
};

struct ActionRow {
    int64_t id = 0;
    int64_t session_id = 0;           // 0: not tied to a session
    int64_t at_ms = 0;
    std::string kind;                 // actionKindName
    std::string reason;
    std::string detail;
};

struct ScreenshotRow {
    int64_t id = 0;
    int64_t session_id = 0;
    std::string server_id;
    std::string name;
    std::string identity;
    int64_t at_ms = 0;
    std::string reason;
    int32_t request_number = 0;
    std::string md5;
    std::string sha256;
    int64_t size = 0;
    std::filesystem::path file;
};

// A player's record for `gvctl history`.
struct History {
    std::vector<PlayerRow> players;
    std::vector<SessionRow> sessions;
    std::vector<ReportRow> reports;
    std::vector<ActionRow> actions;
};

// What the start-up check found and did (each also logged).
struct StartupCheck {
    int temporaries_removed = 0;
    int rows_without_file = 0;        // removed
    int files_without_row = 0;        // moved to screenshots/orphans/
};

class Store {
public:
    static constexpr int kSchemaVersion = 1;
    enum class Mode { Write, ReadOnly };
    // level is "info", "warning" or "error"; one line per call.
    using Log = std::function<void(const char* level, const std::string& line)>;

    // Write: creates <data> and the database when missing, migrates it and
    // runs the start-up check. ReadOnly: the database must exist at the
    // current version. A database of a newer gvserver is refused either way.
    Store(const std::filesystem::path& data_dir, Mode mode, Log log = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& dataDir() const { return data_dir_; }
    std::filesystem::path screenshotsDir() const { return data_dir_ / "screenshots"; }
    int schemaVersion();
    const StartupCheck& startupCheck() const { return check_; }

    // Game servers and their link: the highest sequence handled for an
    // instance (0 for an instance other than the last one seen).
    void noteServer(const std::string& id, const std::string& name, int64_t at_ms);
    uint64_t lastSequence(const std::string& id, uint64_t instance);
    void setLastSequence(const std::string& id, uint64_t instance, uint64_t seq);

    // Sessions. openSession returns the id a SessionKey carries.
    int64_t openSession(const std::string& server_id, int slot, const std::string& player_id,
                        const std::string& address, const std::string& name,
                        const std::string& identity, int64_t at_ms);
    void setSessionIdentity(int64_t session_id, const std::string& identity, int64_t at_ms);
    void renameSession(int64_t session_id, const std::string& name, int64_t at_ms);
    void closeSession(int64_t session_id, int64_t at_ms);
    // Ends every session of a server still open (its SERVER_HELLO, or a
    // start of gvserver for every server), except those listed.
    int closeServerSessions(const std::string& server_id, int64_t at_ms, const std::vector<int64_t>& keep = {});

    int64_t addReport(const ReportEvent& event);
    int64_t addAction(const ActionEvent& event);
    // Throws ScreenshotRefused (nothing written) when the bytes do not match
    // event.md5 or are no PNG.
    int64_t addScreenshot(const ScreenshotEvent& event);

    int64_t addBan(const BanRecord& ban);
    // False when there is no such ban or it was lifted already.
    bool liftBan(int64_t ban_id, int64_t at_ms);
    // The ban in force at now for this identity or this address (either may
    // be empty), the one that lasts longest when several match.
    std::optional<BanRecord> activeBanFor(const std::string& identity, const std::string& address, int64_t now_ms);
    std::vector<BanRecord> bans(bool active_only, int64_t now_ms);
    std::optional<BanRecord> ban(int64_t ban_id);

    std::vector<ServerRow> servers();
    std::vector<SessionRow> sessions(bool online_only, int limit = 1000);
    std::vector<PlayerRow> players();
    // Every player whose identity is `who` or who was seen with the name `who`.
    History history(const std::string& who);
    std::vector<ReportRow> reports(int64_t since_ms, const std::string& kind = "");
    std::vector<ActionRow> actions(int64_t since_ms);
    // player: an identity or a name seen in the screenshot's session.
    std::vector<ScreenshotRow> screenshots(int64_t since_ms, const std::string& player = "");
    // By row id (all digits) or by sha256 (64 hex digits, or a unique prefix of 8 or more).
    std::optional<ScreenshotRow> screenshot(const std::string& id_or_sha256);
    // Copies the screenshot's file to `to` after checking its SHA-256 again.
    void exportScreenshot(const ScreenshotRow& row, const std::filesystem::path& to);

private:
    void migrate();
    void runStartupCheck();
    void log(const char* level, const std::string& line);
    int64_t playerFor(const std::string& identity, const std::string& name, int64_t at_ms);

    std::filesystem::path data_dir_;
    Mode mode_;
    Log log_;
    std::unique_ptr<sql::Database> db_;
    StartupCheck check_;
};

// Hex digests of OpenSSL's MD5 and SHA-256.
std::string md5Hex(const void* data, size_t size);
std::string sha256Hex(const void* data, size_t size);

} // namespace gvserver
