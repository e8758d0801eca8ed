// store.cpp -- the SQLite store and the screenshot files beside it

#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace gvserver {

namespace fs = std::filesystem;

// These words are stored in reports.kind, and Store::reports filters by them. Rows already written
// keep their word, so changing one here would split old reports from new ones.
const char* reportKindName(ReportKind kind)
{
    switch (kind) {
    case ReportKind::RuleViolation: return "rule_violation";
    case ReportKind::Finding: return "finding";
    case ReportKind::Identity: return "identity";
    case ReportKind::RegisteredNames: return "registered_names";
    case ReportKind::Answer: return "answer";
    case ReportKind::FailureReport: return "failure_report";
    case ReportKind::ModuleRequest: return "module_request";
    case ReportKind::Forward: return "forward";
    case ReportKind::Protocol: return "protocol";
    }
    // The switch has no default, which lets a compiler warn about an enumerator without a case. A
    // value that matches no case is stored as an answer.
    return "answer";
}

// The words stored in actions.kind. As with the reports, a changed word does not reach the rows
// already in the database.
const char* actionKindName(ActionKind kind)
{
    switch (kind) {
    case ActionKind::Say: return "say";
    case ActionKind::Kick: return "kick";
    case ActionKind::Ban: return "ban";
    case ActionKind::Unban: return "unban";
    case ActionKind::Screenshot: return "screenshot";
    }
    return "say";
}

// ---- the SQLite wrapper -------------------------------------------------

namespace sql {

// Opens the connection or throws; an object that exists has a usable handle. Calls made through it
// afterwards report SQLite's extended result codes.
Database::Database(const fs::path& file, int flags)
{
    int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and the message lives in it,
        // so the text is copied before the handle is closed. Without a handle the text comes from
        // the code alone. The destructor does not run when a constructor throws, so the close has
        // to happen here.
        std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + file.string() + ": " + why);
    }
    sqlite3_extended_result_codes(db_, 1);
}

// The _v2 form accepts a connection whose statements are not yet finalized and lets the last of
// them release it; a null handle does nothing.
Database::~Database() { sqlite3_close_v2(db_); }

// sqlite3_errmsg describes the latest call on this connection, so this must be called straight
// after the one that failed.
void Database::fail(std::string_view what) const
{
    throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

// Runs one or more statements separated by semicolons and discards their rows; the migrations rely
// on that. It takes no parameters, so values go through Statement. When a statement fails, the
// ones before it stay in effect unless a transaction surrounds them.
void Database::exec(const char* statements)
{
    char* error = nullptr;
    if (sqlite3_exec(db_, statements, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message belongs to SQLite and is copied before it is freed. Freeing null is allowed,
        // for the case where SQLite gave no text.
        std::string why = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw StoreError("the database refused a statement: " + why);
    }
}

int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
// Counts the rows of the latest INSERT, UPDATE or DELETE, so it has to be read before the next one
// runs. setLastSequence and liftBan use it to tell whether their row was there.
int Database::changes() const { return sqlite3_changes(db_); }

// The statement keeps a reference to the database for its error messages, so the Database must
// outlive it. A text that does not compile throws here and not at the first step.
Statement::Statement(Database& db, const char* text) : db_(db)
{
    if (sqlite3_prepare_v2(db.handle(), text, -1, &stmt_, nullptr) != SQLITE_OK)
        db.fail(std::string("cannot prepare \"") + text + "\"");
}

// Finalizing also ends a read that was not stepped to its end, as in the lookups that take one row
// and return.
Statement::~Statement() { sqlite3_finalize(stmt_); }

// Parameter indexes start at 1, while the columns read by integer() and text() start at 0. Each
// bind returns the statement so that calls can be chained.
Statement& Statement::bind(int index, int64_t value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        db_.fail("cannot bind a value");
    return *this;
}

// An empty text becomes NULL. Optional columns depend on it, and so do the queries with "?2 IS
// NULL OR", where an empty argument means no filter. Use bindText for a NOT NULL column.
Statement& Statement::bind(int index, std::string_view value)
{
    return value.empty() ? bindNull(index) : bindText(index, value);
}

// Keeps an empty string as text, which the NOT NULL columns need: a report with an empty detail is
// stored with "". SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away
// before the statement runs.
Statement& Statement::bindText(int index, std::string_view value)
{
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        db_.fail("cannot bind a text");
    return *this;
}

// Copies the bytes during the call, so the caller's buffer need not last until the step.
Statement& Statement::bindBlob(int index, const void* data, size_t size)
{
    if (sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT) != SQLITE_OK)
        db_.fail("cannot bind a blob");
    return *this;
}

Statement& Statement::bindNull(int index)
{
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        db_.fail("cannot bind NULL");
    return *this;
}

// True means a row is ready to read, false that the statement has finished. Anything else, a lock
// that outlasts the busy timeout included, is thrown with the statement's text.
bool Statement::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_.fail(std::string("\"") + sqlite3_sql(stmt_) + "\" failed");
}

// Steps to the end and ignores rows, which suits writes. It does not reset: a statement used again
// needs reset() first.
void Statement::run()
{
    while (step()) {
    }
}

// Clears the bindings too, since sqlite3_reset keeps them. After this a parameter that is not
// bound again is NULL and not the value of the previous round. The result of sqlite3_reset only
// repeats an error step() has already thrown.
void Statement::reset()
{
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// A NULL column reads as 0. The row readers use this: an open session has ended_ms 0 and a ban for
// good has until_ms 0. Where 0 and NULL must differ, ask isNull.
int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const
{
    // The text is fetched before its length, because fetching may convert the value and the length
    // has to be that of the converted text. NULL gives an empty string; passing the length keeps
    // bytes after an embedded zero.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock at the start. The methods that read a row and then write from it
// cannot have another writer come in between, and a wait for the lock happens here, before any
// work is done.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

// Rolls back whatever was not committed, which is how an exception in the middle of openSession or
// migrate undoes its earlier writes. The result is ignored, as a destructor must not throw.
Transaction::~Transaction()
{
    if (open_)
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    db_.exec("COMMIT");
    // Cleared only after COMMIT succeeded; if it throws, the destructor still rolls back.
    open_ = false;
}

} // namespace sql

// ---- digests and files --------------------------------------------------

namespace {

// Gives two lowercase hex digits a byte, so 32 characters for MD5 and 64 for SHA-256. Lowercase
// matters: digests are compared as plain strings and become file names.
std::string digestHex(const EVP_MD* type, const void* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, type, nullptr) != 1)
        throw StoreError("OpenSSL could not compute a digest");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x1A becomes "1a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// True for an empty text as well; screenshot() checks the length before it asks.
bool isHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Milliseconds since the Unix epoch, the unit of the _ms columns. It follows the system clock and
// can jump when that is set, so it serves as a time stamp and not to measure durations.
int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Shared by writeWhole, which creates such names, and runStartupCheck, which deletes what it finds
// under them. Nothing worth keeping may start with this in the screenshots folder.
constexpr const char* kTemporaryPrefix = ".tmp-";

// A file descriptor that closes itself.
struct Fd {
    // Negative means no file is open, which is what a failed open or mkostemp leaves, so the
    // result can be wrapped first and tested afterwards.
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by then it could belong to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// errno is read here, so the call has to follow the failed system call with nothing in between
// that could change it.
[[noreturn]] void failErrno(const std::string& what)
{
    throw StoreError(what + ": " + std::strerror(errno));
}

// A rename or a new name is an entry in the folder, and syncing the file alone does not put that
// entry on disk. O_DIRECTORY makes the open fail if the path is something else.
void syncFolder(const fs::path& folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || ::fsync(dir.fd) != 0)
        failErrno("cannot sync the folder " + folder.string());
}

// Writes bytes to <folder>/<name> through a temporary in the same folder:
// the name shows either nothing or the whole file, even after a crash.
void writeWhole(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    // mkostemp replaces the six X in place, so the string must be writable and holds the real name
    // afterwards. The temporary sits in the target folder because rename is atomic only within one
    // file system.
    std::string pattern = (folder / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
    Fd file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.fd < 0)
        failErrno("cannot create a temporary file in " + folder.string());
    fs::path temporary(pattern);
    try {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
            // write may take fewer bytes than it was given, or be interrupted by a signal before
            // it took any; the loop goes on from what has been written.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                failErrno("cannot write " + temporary.string());
            done += static_cast<size_t>(n);
        }
        // mkostemp creates the file for its owner alone; 0640 lets the group read it. The contents
        // are synced before the rename, otherwise a crash could leave the final name on a file
        // whose bytes never reached the disk.
        if (::fchmod(file.fd, 0640) != 0 || ::fsync(file.fd) != 0)
            failErrno("cannot sync " + temporary.string());
        // Replaces a file of the same name in one step, so a reader sees the former file or the
        // new one.
        if (::rename(temporary.c_str(), (folder / name).c_str()) != 0)
            failErrno("cannot rename " + temporary.string() + " to " + name);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try block, because by now the temporary name no longer exists and there is
    // nothing to unlink.
    syncFolder(folder);
}

// Brings an address to the form in which bans are stored and looked up; addBan and activeBanFor
// must both use it or they would not match. "host:port" gives "host", "[v6]:port" gives what
// stands in the brackets.
std::string addressWithoutPort(const std::string& address)
{
    if (!address.empty() && address.front() == '[') {
        size_t end = address.find(']');
        // Without a closing bracket the text is returned as it is. Otherwise the characters
        // strictly between the brackets are taken: for "[ab]" end is 3 and the length 2.
        return end == std::string::npos ? address : address.substr(1, end - 1);
    }
    size_t colon = address.find(':');
    // Exactly one colon separates a port. Two or more mean a bare IPv6 address, where cutting at
    // the first colon would destroy it.
    if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos)
        return address.substr(0, colon);
    return address;
}

// ---- the schema ----------------------------------------------------------

struct Migration {
    // Compared with the highest version recorded in schema_migrations: migrate() skips every entry
    // at or below it.
    int version;
    const char* statements;
};

// Each migration runs once, in a transaction of its own, in this order.
// A migration is never changed once released: a new one is added instead.
const Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE game_servers (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL,
    link_instance INTEGER NOT NULL DEFAULT 0,   -- the last instance seen (u64 as its bits)
    last_seq      INTEGER NOT NULL DEFAULT 0,   -- the highest sequence handled for it
    first_seen_ms INTEGER NOT NULL,
    last_seen_ms  INTEGER NOT NULL
);
CREATE TABLE players (
    id            INTEGER PRIMARY KEY,
    identity      TEXT NOT NULL UNIQUE,
    first_seen_ms INTEGER NOT NULL,
    last_seen_ms  INTEGER NOT NULL
);
CREATE TABLE player_names (
    player_id     INTEGER NOT NULL REFERENCES players(id),
    name          TEXT NOT NULL,
    first_seen_ms INTEGER NOT NULL,
    last_seen_ms  INTEGER NOT NULL,
    PRIMARY KEY (player_id, name)
);
CREATE INDEX player_names_by_name ON player_names(name);
CREATE TABLE sessions (
    id             INTEGER PRIMARY KEY,
    server_id      TEXT NOT NULL REFERENCES game_servers(id),
    slot           INTEGER NOT NULL,
    game_player_id TEXT,
    address        TEXT,
    name           TEXT,
    identity       TEXT,
    player_id      INTEGER REFERENCES players(id),
    started_ms     INTEGER NOT NULL,
    ended_ms       INTEGER
);
CREATE INDEX sessions_open ON sessions(server_id) WHERE ended_ms IS NULL;
CREATE INDEX sessions_by_identity ON sessions(identity);
CREATE INDEX sessions_by_name ON sessions(name);
CREATE TABLE reports (
    id         INTEGER PRIMARY KEY,
    session_id INTEGER REFERENCES sessions(id),
    kind       TEXT NOT NULL,
    subject    TEXT NOT NULL,
    detail     TEXT NOT NULL,
    at_ms      INTEGER NOT NULL
);
CREATE INDEX reports_by_time ON reports(at_ms);
CREATE TABLE actions (
    id         INTEGER PRIMARY KEY,
    session_id INTEGER REFERENCES sessions(id),
    kind       TEXT NOT NULL,
    reason     TEXT NOT NULL,
    detail     TEXT NOT NULL,
    at_ms      INTEGER NOT NULL
);
CREATE INDEX actions_by_time ON actions(at_ms);
CREATE TABLE bans (
    id        INTEGER PRIMARY KEY,
    identity  TEXT,
    address   TEXT,
    from_ms   INTEGER NOT NULL,
    until_ms  INTEGER,                          -- NULL: for good
    reason    TEXT NOT NULL,
    lifted_ms INTEGER,
    CHECK (identity IS NOT NULL OR address IS NOT NULL)
);
CREATE INDEX bans_by_identity ON bans(identity);
CREATE INDEX bans_by_address ON bans(address);
CREATE TABLE screenshots (
    id             INTEGER PRIMARY KEY,
    session_id     INTEGER NOT NULL REFERENCES sessions(id),
    at_ms          INTEGER NOT NULL,
    reason         TEXT NOT NULL,
    request_number INTEGER NOT NULL,
    md5            TEXT NOT NULL,
    sha256         TEXT NOT NULL,
    size           INTEGER NOT NULL,
    file           TEXT NOT NULL                -- relative to the data folder
);
CREATE INDEX screenshots_by_time ON screenshots(at_ms);
CREATE INDEX screenshots_by_sha256 ON screenshots(sha256);
)sql"},
};

// Comparing the count with the version works as long as versions run 1, 2, 3 without gaps. An
// entry added without raising kSchemaVersion, or the reverse, stops the build.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == Store::kSchemaVersion,
              "kSchemaVersion is the number of the last migration");

// readSession reads these by position, so the list and the reader change together. The s. prefix
// requires each query to call the sessions table s.
const char* kSessionColumns =
    "s.id, s.server_id, s.slot, s.game_player_id, s.address, s.name, s.identity, s.started_ms, s.ended_ms";

// The parameter at is the column where the session's fields begin, for a query that puts other
// columns in front.
SessionRow readSession(const sql::Statement& row, int at = 0)
{
    SessionRow out;
    out.id = row.integer(at);
    out.server_id = row.text(at + 1);
    out.slot = static_cast<int>(row.integer(at + 2));
    // This is the game's own player id (game_player_id), not the sessions.player_id column that
    // points into players.
    out.player_id = row.text(at + 3);
    out.address = row.text(at + 4);
    out.name = row.text(at + 5);
    out.identity = row.text(at + 6);
    out.started_ms = row.integer(at + 7);
    out.ended_ms = row.integer(at + 8);
    return out;
}

// readBan takes these by position. A new column belongs at the end, or the numbers below have to
// move with it.
const char* kBanColumns = "id, identity, address, from_ms, until_ms, reason, lifted_ms";

BanRecord readBan(const sql::Statement& row)
{
    BanRecord ban;
    ban.id = row.integer(0);
    ban.identity = row.text(1);
    ban.address = row.text(2);
    ban.from_ms = row.integer(3);
    // NULL, a ban for good, comes out as 0; addBan turns 0 back into NULL.
    ban.until_ms = row.integer(4);
    ban.reason = row.text(5);
    // The record says only whether the ban was lifted; the time stays in the database.
    ban.lifted = !row.isNull(6);
    return ban;
}

// Needs the aliases r for reports and s for sessions. The four session columns are NULL for a
// report without a session where the query uses a LEFT JOIN, and read as 0 or empty text.
const char* kReportColumns =
    "r.id, r.session_id, s.server_id, s.slot, s.name, s.identity, r.at_ms, r.kind, r.subject, r.detail";

ReportRow readReport(const sql::Statement& row)
{
    ReportRow out;
    out.id = row.integer(0);
    out.session_id = row.integer(1);
    out.server_id = row.text(2);
    out.slot = static_cast<int>(row.integer(3));
    out.name = row.text(4);
    out.identity = row.text(5);
    out.at_ms = row.integer(6);
    out.kind = row.text(7);
    out.subject = row.text(8);
    out.detail = row.text(9);
    return out;
}

// Taken from the actions table alone, alias a, so a query needs no join to use readAction.
const char* kActionColumns = "a.id, a.session_id, a.at_ms, a.kind, a.reason, a.detail";

ActionRow readAction(const sql::Statement& row)
{
    ActionRow out;
    out.id = row.integer(0);
    out.session_id = row.integer(1);
    out.at_ms = row.integer(2);
    out.kind = row.text(3);
    out.reason = row.text(4);
    out.detail = row.text(5);
    return out;
}

// Screenshots are p here and their session is s; both aliases must be in the query. screenshot()
// also reads the sha256 column by its number, 9.
const char* kScreenshotColumns =
    "p.id, p.session_id, s.server_id, s.name, s.identity, p.at_ms, p.reason, p.request_number, "
    "p.md5, p.sha256, p.size, p.file";

ScreenshotRow readScreenshot(const sql::Statement& row, const fs::path& data)
{
    ScreenshotRow out;
    out.id = row.integer(0);
    out.session_id = row.integer(1);
    out.server_id = row.text(2);
    out.name = row.text(3);
    out.identity = row.text(4);
    out.at_ms = row.integer(5);
    out.reason = row.text(6);
    out.request_number = static_cast<int32_t>(row.integer(7));
    out.md5 = row.text(8);
    out.sha256 = row.text(9);
    out.size = row.integer(10);
    // The row holds a path relative to the data folder, so the folder can be moved as a whole; the
    // reader gets it joined to the current place.
    out.file = data / row.text(11);
    return out;
}

} // namespace

// The public forms of digestHex. addScreenshot checks an upload against its announced MD5 and
// names the file by its SHA-256.
std::string md5Hex(const void* data, size_t size) { return digestHex(EVP_md5(), data, size); }
std::string sha256Hex(const void* data, size_t size) { return digestHex(EVP_sha256(), data, size); }

// ---- opening ---------------------------------------------------------------

Store::Store(const fs::path& data_dir, Mode mode, Log log)
    : data_dir_(data_dir), mode_(mode), log_(std::move(log))
{
    // Write mode creates what is missing, migrates the schema and tidies the screenshots; the
    // other mode changes nothing and accepts only a database that already has the expected schema.
    // Whichever step fails throws, so a constructed Store is ready for use.
    fs::path file = data_dir_ / "gvserver.db";
    if (mode_ == Mode::Write) {
        std::error_code error;
        // Creates the data folder too, as the parent of the screenshots folder, which must happen
        // before SQLite can create its file there. An existing folder is no error.
        fs::create_directories(screenshotsDir(), error);
        if (error)
            throw StoreError("cannot create " + screenshotsDir().string() + ": " + error.message());
        db_ = std::make_unique<sql::Database>(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    } else {
        // Tested first so that the operator reads what to do; SQLite itself would only say that it
        // cannot open the file.
        if (!fs::exists(file))
            throw StoreError("no store at " + file.string() + " (has gvserver run with this data folder?)");
        db_ = std::make_unique<sql::Database>(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
    }
    // Readers wait for the writer's checkpoints instead of failing at once.
    sqlite3_busy_timeout(db_->handle(), 5000);
    // SQLite keeps this setting per connection and has it off unless built otherwise. Without it
    // the REFERENCES clauses of the schema are not enforced.
    db_->exec("PRAGMA foreign_keys = ON");
    if (mode_ == Mode::Write) {
        {
            sql::Statement wal(*db_, "PRAGMA journal_mode = WAL");
            if (!wal.step() || lower(wal.text(0)) != "wal")
                throw StoreError("cannot switch " + file.string() + " to WAL mode");
        }
        // In WAL mode FULL syncs the log at each commit, so a committed row survives a power cut.
        db_->exec("PRAGMA synchronous = FULL");
        // Comes before the startup check, which reads the screenshots table that a new database
        // does not have until then.
        migrate();
        runStartupCheck();
    } else {
        // Reading demands the exact version, as the queries name columns directly. A newer
        // database needs a newer program; an older one needs a start in write mode, since this
        // connection cannot migrate.
        int version = schemaVersion();
        if (version > kSchemaVersion)
            throw StoreError(file.string() + " has schema version " + std::to_string(version) +
                             ", newer than this program knows (" + std::to_string(kSchemaVersion) +
                             "); use the gvctl of the gvserver that wrote it");
        if (version < kSchemaVersion)
            throw StoreError(file.string() + " has schema version " + std::to_string(version) +
                             "; start gvserver once to bring it to version " + std::to_string(kSchemaVersion));
    }
}

Store::~Store() = default;

void Store::log(const char* level, const std::string& line)
{
    // Without a log function the lines go to stderr, so warnings from the constructor are not
    // lost.
    if (log_)
        log_(level, line);
    else
        std::fprintf(stderr, "%s store: %s\n", level, line.c_str());
}

int Store::schemaVersion()
{
    // A database without the table has version 0. The table is looked for first because selecting
    // from a missing one would throw, and a read-only connection cannot create it.
    sql::Statement exists(*db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
    if (!exists.step())
        return 0;
    sql::Statement version(*db_, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    // The aggregate returns one row even from an empty table, and COALESCE makes its NULL a 0, so
    // the result of step needs no test.
    version.step();
    return static_cast<int>(version.integer(0));
}

void Store::migrate()
{
    // Made outside the migrations because it records them; IF NOT EXISTS makes this harmless on
    // later starts.
    db_->exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
              " version INTEGER PRIMARY KEY, applied_ms INTEGER NOT NULL)");
    int version = schemaVersion();
    fs::path file = data_dir_ / "gvserver.db";
    if (version > kSchemaVersion)
        throw StoreError(file.string() + " has schema version " + std::to_string(version) +
                         ", newer than this gvserver knows (" + std::to_string(kSchemaVersion) +
                         "); run the gvserver that wrote it, or restore a backup");
    for (const Migration& migration : kMigrations) {
        if (migration.version <= version)
            continue;
        // The schema change and its row in schema_migrations are committed together. If either
        // fails, both are undone and the next start tries this migration again from the beginning.
        // A new database starts at 0 and runs migration 1; the next start finds 1 and skips it.
        sql::Transaction transaction(*db_);
        db_->exec(migration.statements);
        sql::Statement done(*db_, "INSERT INTO schema_migrations(version, applied_ms) VALUES (?, ?)");
        done.bind(1, int64_t(migration.version)).bind(2, wallClockMs()).run();
        transaction.commit();
        log("info", "database " + file.string() + " migrated to schema version " + std::to_string(migration.version));
    }
}

// Brings the rows and the folder back into agreement: a row without its file is deleted, an
// unfinished temporary is removed, and a file without a row is moved aside, not deleted. What was
// done is counted in check_.
void Store::runStartupCheck()
{
    fs::path folder = screenshotsDir();
    check_ = {};
    std::set<std::string> named;
    {
        // Collected first and deleted after the query has ended, so that the table does not change
        // under the running SELECT.
        std::vector<std::pair<int64_t, std::string>> missing;
        sql::Statement rows(*db_, "SELECT id, file FROM screenshots");
        while (rows.step()) {
            std::string file = rows.text(1);
            // Names are gathered in a set because several rows may point to one file: the same
            // picture is stored once.
            if (fs::is_regular_file(data_dir_ / file))
                named.insert(fs::path(file).filename().string());
            else
                missing.emplace_back(rows.integer(0), file);
        }
        for (const auto& [id, file] : missing) {
            sql::Statement drop(*db_, "DELETE FROM screenshots WHERE id = ?");
            drop.bind(1, id).run();
            ++check_.rows_without_file;
            log("warning", "screenshot " + std::to_string(id) + " lost its file " + file + "; its row is removed");
        }
    }
    // The folder is read whole before anything in it moves.
    std::vector<fs::path> files;
    // Lists this folder only and takes regular files, so the orphans folder made by an earlier
    // start is neither entered nor moved.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    for (const fs::path& file : files) {
        std::string name = file.filename().string();
        // Tested before the rows are consulted: a temporary has no row and would otherwise be kept
        // as an orphan. rfind with position 0 is a test for the prefix.
        if (name.rfind(kTemporaryPrefix, 0) == 0) {
            fs::remove(file);
            ++check_.temporaries_removed;
            log("info", "removed the unfinished screenshot file " + file.string());
        } else if (!named.count(name)) {
            fs::path orphans = folder / "orphans";
            fs::create_directories(orphans);
            fs::rename(file, orphans / name);
            ++check_.files_without_row;
            log("warning", "screenshot file " + file.string() + " has no row; moved to " + (orphans / name).string());
        }
    }
    // Makes the removals and moves durable, and is skipped when the folder did not change.
    if (check_.temporaries_removed || check_.files_without_row)
        syncFolder(folder);
}

// ---- game servers and sessions --------------------------------------------

void Store::noteServer(const std::string& id, const std::string& name, int64_t at_ms)
{
    // Inserts the server or, when the id is known, updates its name and last_seen_ms;
    // first_seen_ms and the sequence columns stay as they were. ?3 is used twice, so a new server
    // has both times equal. An empty name is replaced by the id.
    sql::Statement upsert(*db_,
        "INSERT INTO game_servers(id, name, first_seen_ms, last_seen_ms) VALUES (?1, ?2, ?3, ?3) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, last_seen_ms = excluded.last_seen_ms");
    upsert.bindText(1, id).bindText(2, name.empty() ? id : name).bind(3, at_ms).run();
}

uint64_t Store::lastSequence(const std::string& id, uint64_t instance)
{
    sql::Statement read(*db_, "SELECT link_instance, last_seq FROM game_servers WHERE id = ?");
    read.bindText(1, id);
    // The stored sequence counts only for the instance it was recorded with. If instance 5 reached
    // 90 and the link now reports instance 6, the answer is 0, as it is for an unknown server.
    if (!read.step() || static_cast<uint64_t>(read.integer(0)) != instance)
        return 0;
    return static_cast<uint64_t>(read.integer(1));
}

void Store::setLastSequence(const std::string& id, uint64_t instance, uint64_t seq)
{
    // SQLite integers are signed, so both numbers are stored by their bits and cast back on
    // reading: the largest uint64_t is kept as -1. Compare them in C++ after the cast, not in SQL.
    sql::Statement write(*db_, "UPDATE game_servers SET link_instance = ?, last_seq = ?, last_seen_ms = ? WHERE id = ?");
    write.bind(1, static_cast<int64_t>(instance)).bind(2, static_cast<int64_t>(seq)).bind(3, wallClockMs())
        .bindText(4, id).run();
    // An UPDATE that finds no row is not an error to SQLite; without this test the sequence would
    // be lost silently.
    if (db_->changes() == 0)
        throw StoreError("no game server \"" + id + "\" in the store (noteServer first)");
}

int64_t Store::playerFor(const std::string& identity, const std::string& name, int64_t at_ms)
{
    // No identity means no player row; 0 tells the callers to leave the session's player_id NULL.
    // SQLite's own numbering of these rows starts at 1.
    if (identity.empty())
        return 0;
    // One statement both creates the player and finds an existing one, and returns the id in
    // either case. MAX keeps last_seen_ms from going back when an event with an earlier time
    // arrives late.
    sql::Statement player(*db_,
        "INSERT INTO players(identity, first_seen_ms, last_seen_ms) VALUES (?1, ?2, ?2) "
        "ON CONFLICT(identity) DO UPDATE SET last_seen_ms = MAX(last_seen_ms, excluded.last_seen_ms) "
        "RETURNING id");
    player.bindText(1, identity).bind(2, at_ms);
    player.step();
    int64_t id = player.integer(0);
    // Steps the statement to its end, so that the insert is complete before the next statement
    // uses the id.
    player.run();
    // Each name is kept once per player with its first and last time; a name used again only moves
    // last_seen_ms.
    if (!name.empty()) {
        sql::Statement seen(*db_,
            "INSERT INTO player_names(player_id, name, first_seen_ms, last_seen_ms) VALUES (?1, ?2, ?3, ?3) "
            "ON CONFLICT(player_id, name) DO UPDATE SET last_seen_ms = MAX(last_seen_ms, excluded.last_seen_ms)");
        seen.bind(1, id).bindText(2, name).bind(3, at_ms).run();
    }
    return id;
}

int64_t Store::openSession(const std::string& server_id, int slot, const std::string& player_id,
                           const std::string& address, const std::string& name,
                           const std::string& identity, int64_t at_ms)
{
    // The server, the player, the name and the session are written together or not at all.
    sql::Transaction transaction(*db_);
    sql::Statement known(*db_, "SELECT 1 FROM game_servers WHERE id = ?");
    known.bindText(1, server_id);
    // sessions.server_id must refer to an existing row. noteServer is called for an unknown server
    // only, because for a known one it would overwrite the name with the id.
    if (!known.step())
        noteServer(server_id, server_id, at_ms);
    int64_t player = playerFor(identity, name, at_ms);
    sql::Statement insert(*db_,
        "INSERT INTO sessions(server_id, slot, game_player_id, address, name, identity, player_id, started_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // These binds turn an empty string into NULL, so a missing address or identity is not stored
    // as text.
    insert.bindText(1, server_id).bind(2, int64_t(slot)).bind(3, player_id).bind(4, address).bind(5, name)
        .bind(6, identity).bind(8, at_ms);
    // A parameter that is never bound is NULL, so a session without an identity refers to no
    // player.
    if (player)
        insert.bind(7, player);
    insert.run();
    // Read before anything else is inserted; playerFor has run earlier, so this is the id of the
    // session row.
    int64_t id = db_->lastInsertId();
    transaction.commit();
    return id;
}

void Store::setSessionIdentity(int64_t session_id, const std::string& identity, int64_t at_ms)
{
    sql::Transaction transaction(*db_);
    sql::Statement read(*db_, "SELECT name FROM sessions WHERE id = ?");
    read.bind(1, session_id);
    // An unknown session throws before anything is written, and the transaction is rolled back.
    if (!read.step())
        throw StoreError("no session " + std::to_string(session_id));
    std::string name = read.text(0);
    // Also records the session's current name for this player, since the name may have come before
    // the identity did.
    int64_t player = playerFor(identity, name, at_ms);
    sql::Statement write(*db_, "UPDATE sessions SET identity = ?, player_id = ? WHERE id = ?");
    write.bind(1, identity).bind(3, session_id);
    if (player)
        write.bind(2, player);
    write.run();
    transaction.commit();
}

void Store::renameSession(int64_t session_id, const std::string& name, int64_t at_ms)
{
    sql::Transaction transaction(*db_);
    sql::Statement read(*db_, "SELECT identity FROM sessions WHERE id = ?");
    read.bind(1, session_id);
    if (!read.step())
        throw StoreError("no session " + std::to_string(session_id));
    std::string identity = read.text(0);
    // Adds the new name to the player's names; with no identity yet it does nothing, and
    // setSessionIdentity records the name later. The returned id is not needed, as the player
    // stays the same.
    playerFor(identity, name, at_ms);
    sql::Statement write(*db_, "UPDATE sessions SET name = ? WHERE id = ?");
    write.bind(1, name).bind(2, session_id).run();
    transaction.commit();
}

void Store::closeSession(int64_t session_id, int64_t at_ms)
{
    // The condition keeps the first end time: closing a session again, or one that does not exist,
    // changes nothing and raises no error.
    sql::Statement write(*db_, "UPDATE sessions SET ended_ms = ? WHERE id = ? AND ended_ms IS NULL");
    write.bind(1, at_ms).bind(2, session_id).run();
}

int Store::closeServerSessions(const std::string& server_id, int64_t at_ms, const std::vector<int64_t>& keep)
{
    sql::Transaction transaction(*db_);
    sql::Statement open(*db_, "SELECT id FROM sessions WHERE server_id = ? AND ended_ms IS NULL");
    open.bindText(1, server_id);
    // The ids are collected before the updates, because setting ended_ms takes a row out of the
    // very set the SELECT is walking. Sessions listed in keep stay open; an empty list closes all
    // of this server's open sessions.
    std::vector<int64_t> ending;
    while (open.step())
        if (std::find(keep.begin(), keep.end(), open.integer(0)) == keep.end())
            ending.push_back(open.integer(0));
    sql::Statement close(*db_, "UPDATE sessions SET ended_ms = ? WHERE id = ?");
    for (int64_t id : ending) {
        close.bind(1, at_ms).bind(2, id).run();
        // A statement that has run must be reset before its parameters can be bound again.
        close.reset();
    }
    transaction.commit();
    return static_cast<int>(ending.size());
}

// ---- events ------------------------------------------------------------------

int64_t Store::addReport(const ReportEvent& event)
{
    sql::Statement insert(*db_, "INSERT INTO reports(session_id, kind, subject, detail, at_ms) VALUES (?, ?, ?, ?, ?)");
    // Session id 0 means the event belongs to no session and is stored as NULL; a 0 would break
    // the foreign key.
    if (event.session.session_id)
        insert.bind(1, static_cast<int64_t>(event.session.session_id));
    insert.bindText(2, reportKindName(event.kind)).bindText(3, event.subject).bindText(4, event.detail)
        .bind(5, event.at_ms).run();
    return db_->lastInsertId();
}

int64_t Store::addAction(const ActionEvent& event)
{
    sql::Statement insert(*db_, "INSERT INTO actions(session_id, kind, reason, detail, at_ms) VALUES (?, ?, ?, ?, ?)");
    // Works as in addReport: an action without a session keeps session_id NULL, and kind, reason
    // and detail are stored even when empty.
    if (event.session.session_id)
        insert.bind(1, static_cast<int64_t>(event.session.session_id));
    insert.bindText(2, actionKindName(event.kind)).bindText(3, event.reason).bindText(4, event.detail)
        .bind(5, event.at_ms).run();
    return db_->lastInsertId();
}

int64_t Store::addScreenshot(const ScreenshotEvent& event)
{
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::vector<uint8_t>& png = event.png;
    // The digest is computed from the bytes received; the announced one is only compared, in
    // lowercase. What goes into the row is the computed one.
    std::string md5 = md5Hex(png.data(), png.size());
    if (md5 != lower(event.md5))
        throw ScreenshotRefused("screenshot of session " + std::to_string(event.session.session_id) +
                                " refused: its bytes have MD5 " + md5 + ", the upload announced " + event.md5);
    if (png.size() < sizeof kPngSignature || !std::equal(kPngSignature, kPngSignature + 8, png.begin()))
        throw ScreenshotRefused("screenshot of session " + std::to_string(event.session.session_id) +
                                " refused: it is not a PNG file");
    // Tested before the file is written. Reports and actions may lack a session, but
    // screenshots.session_id is NOT NULL.
    if (event.session.session_id == 0)
        throw ScreenshotRefused("a screenshot needs its session");

    std::string sha256 = sha256Hex(png.data(), png.size());
    // Named by its contents: the same picture uploaded twice gives two rows and one file, and
    // writing it again replaces it with equal bytes.
    std::string name = sha256 + ".png";
    fs::path file = screenshotsDir() / name;
    bool existed = fs::exists(file);
    // The file comes before the row. A crash in between leaves a file without a row, which the
    // startup check moves to orphans; the other order would leave a row that points to nothing.
    writeWhole(screenshotsDir(), name, png);
    try {
        sql::Statement insert(*db_,
            "INSERT INTO screenshots(session_id, at_ms, reason, request_number, md5, sha256, size, file) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, static_cast<int64_t>(event.session.session_id)).bind(2, event.at_ms)
            .bindText(3, event.reason).bind(4, int64_t(event.request_number)).bindText(5, md5)
            .bindText(6, sha256).bind(7, static_cast<int64_t>(png.size()))
            .bindText(8, (fs::path("screenshots") / name).string()).run();
    } catch (...) {
        // A file no row names would be taken for a crash's leftover.
        if (!existed)
            fs::remove(file);
        throw;
    }
    return db_->lastInsertId();
}

// ---- bans ----------------------------------------------------------------------

int64_t Store::addBan(const BanRecord& ban)
{
    // Stored without the port, since a player may return from another one. A ban may carry the
    // identity, the address or both, but the table's CHECK demands at least one.
    std::string address = addressWithoutPort(ban.address);
    if (ban.identity.empty() && address.empty())
        throw StoreError("a ban needs an identity or an address");
    sql::Statement insert(*db_, "INSERT INTO bans(identity, address, from_ms, until_ms, reason) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, ban.identity).bind(2, address).bind(3, ban.from_ms).bindText(5, ban.reason);
    // An end of 0 stays unbound and is stored as NULL, a ban without end.
    if (ban.until_ms)
        insert.bind(4, ban.until_ms);
    insert.run();
    return db_->lastInsertId();
}

bool Store::liftBan(int64_t ban_id, int64_t at_ms)
{
    // Returns true only for the call that lifts the ban. A second call or an unknown id changes no
    // row, returns false and leaves the first time in place.
    sql::Statement lift(*db_, "UPDATE bans SET lifted_ms = ? WHERE id = ? AND lifted_ms IS NULL");
    lift.bind(1, at_ms).bind(2, ban_id).run();
    return db_->changes() == 1;
}

std::optional<BanRecord> Store::activeBanFor(const std::string& identity, const std::string& address, int64_t now_ms)
{
    std::string bare = addressWithoutPort(address);
    // Either a matching identity or a matching address is enough. An empty argument arrives as
    // NULL and is left out of the comparison. Of several bans the one that lasts longest wins:
    // those without end sort first, then the latest until_ms. A ban whose until_ms equals now has
    // ended.
    sql::Statement find(*db_, (std::string("SELECT ") + kBanColumns + " FROM bans "
        "WHERE lifted_ms IS NULL AND from_ms <= ?3 AND (until_ms IS NULL OR until_ms > ?3) "
        "AND ((?1 IS NOT NULL AND identity = ?1) OR (?2 IS NOT NULL AND address = ?2)) "
        "ORDER BY until_ms IS NULL DESC, until_ms DESC LIMIT 1").c_str());
    find.bind(1, identity).bind(2, bare).bind(3, now_ms);
    if (!find.step())
        return std::nullopt;
    return readBan(find);
}

std::vector<BanRecord> Store::bans(bool active_only, int64_t now_ms)
{
    std::string text = std::string("SELECT ") + kBanColumns + " FROM bans";
    if (active_only)
        text += " WHERE lifted_ms IS NULL AND (until_ms IS NULL OR until_ms > ?1)";
    text += " ORDER BY id";
    sql::Statement list(*db_, text.c_str());
    // Bound only when the text contains ?1; binding a parameter the statement does not have is an
    // error in SQLite.
    if (active_only)
        list.bind(1, now_ms);
    std::vector<BanRecord> out;
    while (list.step())
        out.push_back(readBan(list));
    return out;
}

std::optional<BanRecord> Store::ban(int64_t ban_id)
{
    // Finds a ban by its id in whatever state it is, lifted and expired ones included.
    sql::Statement find(*db_, (std::string("SELECT ") + kBanColumns + " FROM bans WHERE id = ?").c_str());
    find.bind(1, ban_id);
    if (!find.step())
        return std::nullopt;
    return readBan(find);
}

// ---- queries -------------------------------------------------------------------

std::vector<ServerRow> Store::servers()
{
    // The count of open sessions is a subquery, so a server without any still gives a row, with 0.
    // The partial index sessions_open covers exactly the rows it counts.
    sql::Statement list(*db_,
        "SELECT g.id, g.name, g.link_instance, g.last_seq, g.last_seen_ms, "
        "(SELECT COUNT(*) FROM sessions s WHERE s.server_id = g.id AND s.ended_ms IS NULL) "
        "FROM game_servers g ORDER BY g.id");
    std::vector<ServerRow> out;
    while (list.step()) {
        ServerRow row;
        row.id = list.text(0);
        row.name = list.text(1);
        row.instance = static_cast<uint64_t>(list.integer(2));
        row.last_seq = static_cast<uint64_t>(list.integer(3));
        row.last_seen_ms = list.integer(4);
        row.online = list.integer(5);
        out.push_back(row);
    }
    return out;
}

std::vector<SessionRow> Store::sessions(bool online_only, int limit)
{
    std::string text = std::string("SELECT ") + kSessionColumns + " FROM sessions s";
    if (online_only)
        text += " WHERE s.ended_ms IS NULL ORDER BY s.server_id, s.slot";
    else
        text += " ORDER BY s.started_ms DESC, s.id DESC";
    text += " LIMIT ?";
    sql::Statement list(*db_, text.c_str());
    list.bind(1, int64_t(limit));
    std::vector<SessionRow> out;
    while (list.step())
        out.push_back(readSession(list));
    return out;
}

std::vector<PlayerRow> Store::players()
{
    sql::Statement list(*db_, "SELECT id, identity, first_seen_ms, last_seen_ms FROM players ORDER BY last_seen_ms DESC");
    // Prepared once and used for each player in turn, which is why it is reset at the end of each
    // round. A player's names come with the latest first.
    sql::Statement names(*db_, "SELECT name FROM player_names WHERE player_id = ? ORDER BY last_seen_ms DESC, name");
    std::vector<PlayerRow> out;
    while (list.step()) {
        PlayerRow row;
        row.id = list.integer(0);
        row.identity = list.text(1);
        row.first_seen_ms = list.integer(2);
        row.last_seen_ms = list.integer(3);
        names.bind(1, row.id);
        while (names.step())
            row.names.push_back(names.text(0));
        names.reset();
        out.push_back(row);
    }
    return out;
}

History Store::history(const std::string& who)
{
    History out;
    for (PlayerRow& player : players()) {
        // Compares exactly, case included, against the identity and every name the player has
        // used. A name shared by two players returns both.
        if (player.identity == who || std::find(player.names.begin(), player.names.end(), who) != player.names.end())
            out.players.push_back(player);
    }
    // Sessions by the identity or the name, and those of the players found
    // (their other names included); a session without an identity yet counts
    // by its name.
    sql::Statement sessions(*db_, (std::string("SELECT ") + kSessionColumns + " FROM sessions s "
        "WHERE s.identity = ?1 OR s.name = ?1 OR s.player_id IN "
        "(SELECT player_id FROM player_names WHERE name = ?1 UNION SELECT id FROM players WHERE identity = ?1) "
        "ORDER BY s.started_ms, s.id").c_str());
    sessions.bindText(1, who);
    while (sessions.step())
        out.sessions.push_back(readSession(sessions));
    sql::Statement reports(*db_, (std::string("SELECT ") + kReportColumns +
        " FROM reports r JOIN sessions s ON s.id = r.session_id WHERE r.session_id = ? ORDER BY r.at_ms, r.id").c_str());
    sql::Statement actions(*db_, (std::string("SELECT ") + kActionColumns +
        " FROM actions a WHERE a.session_id = ? ORDER BY a.at_ms, a.id").c_str());
    // Reports and actions are fetched session by session, so each list is ordered by session first
    // and by time within it. The two statements are prepared once and reset between sessions.
    for (const SessionRow& session : out.sessions) {
        reports.bind(1, session.id);
        while (reports.step())
            out.reports.push_back(readReport(reports));
        reports.reset();
        actions.bind(1, session.id);
        while (actions.step())
            out.actions.push_back(readAction(actions));
        actions.reset();
    }
    return out;
}

std::vector<ReportRow> Store::reports(int64_t since_ms, const std::string& kind)
{
    // The LEFT JOIN keeps reports that belong to no session. An empty kind is bound as NULL and
    // lets every kind through; since_ms itself is included.
    sql::Statement list(*db_, (std::string("SELECT ") + kReportColumns +
        " FROM reports r LEFT JOIN sessions s ON s.id = r.session_id "
        "WHERE r.at_ms >= ?1 AND (?2 IS NULL OR r.kind = ?2) ORDER BY r.at_ms, r.id").c_str());
    list.bind(1, since_ms).bind(2, kind);
    std::vector<ReportRow> out;
    while (list.step())
        out.push_back(readReport(list));
    return out;
}

std::vector<ActionRow> Store::actions(int64_t since_ms)
{
    // Without a join, so actions that have no session are listed too, with session id 0.
    sql::Statement list(*db_, (std::string("SELECT ") + kActionColumns +
        " FROM actions a WHERE a.at_ms >= ? ORDER BY a.at_ms, a.id").c_str());
    list.bind(1, since_ms);
    std::vector<ActionRow> out;
    while (list.step())
        out.push_back(readAction(list));
    return out;
}

std::vector<ScreenshotRow> Store::screenshots(int64_t since_ms, const std::string& player)
{
    // A plain join is enough because each screenshot has a session. An empty player returns all;
    // otherwise the identity, the session's name or any name the session's player ever used may
    // match, so pictures taken under another name are found as well.
    sql::Statement list(*db_, (std::string("SELECT ") + kScreenshotColumns +
        " FROM screenshots p JOIN sessions s ON s.id = p.session_id WHERE p.at_ms >= ?1 AND "
        "(?2 IS NULL OR s.identity = ?2 OR s.name = ?2 OR s.player_id IN "
        "(SELECT player_id FROM player_names WHERE name = ?2)) ORDER BY p.at_ms, p.id").c_str());
    list.bind(1, since_ms).bind(2, player);
    std::vector<ScreenshotRow> out;
    while (list.step())
        out.push_back(readScreenshot(list, data_dir_));
    return out;
}

std::optional<ScreenshotRow> Store::screenshot(const std::string& id_or_sha256)
{
    const std::string& key = id_or_sha256;
    std::string text = std::string("SELECT ") + kScreenshotColumns +
                       " FROM screenshots p JOIN sessions s ON s.id = p.session_id WHERE ";
    // Up to 18 digits are read as a row id, because the largest int64_t has 19 digits and stoll
    // therefore cannot overflow. An all-digit key this short is taken as an id even where it could
    // begin a digest: "12345678" is row 12345678.
    bool by_id = !key.empty() && key.size() <= 18 &&
                 std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); });
    if (by_id) {
        text += "p.id = ?";
    } else if (key.size() >= 8 && key.size() <= 64 && isHex(key)) {
        text += "substr(p.sha256, 1, length(?1)) = ?1 ORDER BY p.id LIMIT 2";
    } else {
        return std::nullopt;
    }
    sql::Statement find(*db_, text.c_str());
    if (by_id)
        find.bind(1, static_cast<int64_t>(std::stoll(key)));
    else
        find.bindText(1, lower(key));
    if (!find.step())
        return std::nullopt;
    ScreenshotRow row = readScreenshot(find, data_dir_);
    // A prefix that fits two different images names none of them.
    if (!by_id && find.step() && find.text(9) != row.sha256)
        return std::nullopt;
    return row;
}

void Store::exportScreenshot(const ScreenshotRow& row, const fs::path& to)
{
    std::ifstream in(row.file, std::ios::binary);
    if (!in)
        throw StoreError("cannot read " + row.file.string());
    // The whole file is read and checked against the row's SHA-256 before the target is opened, so
    // a damaged source does not cost an existing file at the target its contents.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (sha256Hex(bytes.data(), bytes.size()) != row.sha256)
        throw StoreError(row.file.string() + " no longer has SHA-256 " + row.sha256 + "; not exported");
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, and a full disk may show only then; the stream is therefore
    // tested after the close.
    out.close();
    if (!out)
        throw StoreError("cannot write " + to.string());
}

} // namespace gvserver
