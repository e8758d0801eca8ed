// config.h -- gvserver's configuration: one TOML file
//
//   [gvserver]          data folder, the game-server link's listener, TLS,
//                       the control socket, the log level
//   [[game_server]]     one per game server: id, name, policy, secret_file
//   [policy.<name>]     what a group of game servers asks of its players
//                       (policy.h; the keys are the field names)
//
// load() reads the whole file or throws ConfigError with one message that
// names the file, the line and column and the key. Unknown keys are refused:
// a misspelt security setting must not pass as its default. Secrets are
// never inline: each game server names a file only its owner may read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "policy.h"

namespace gvserver {

enum class LogLevel { Debug, Info, Warning, Error };
const char* logLevelName(LogLevel level);

// The one error load() throws: what() is "<file>:<line>:<column>: <key>: <why>"
// (line and column left out where there is no place in the file to point at).
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GameServerConfig {
    std::string id;                    // as the game server names itself in AUTH
    std::string name;                  // for operators; the id when not given
    std::string policy;                // a [policy.<name>] of the same file; "default" when not given
    std::filesystem::path secret_file; // absolute (relative ones are taken from the config's folder)
    std::string secret;                // the file's bytes without a trailing newline
};

struct Config {
    std::filesystem::path file;        // the file it was read from
    std::filesystem::path data_dir;    // the store, screenshots, the control socket
    std::string listen_address = "127.0.0.1";
    uint16_t listen_port = 0;          // GVL_DEFAULT_PORT when not given
    bool listen_loopback = true;
    std::filesystem::path tls_cert;    // required when the listener is not on loopback
    std::filesystem::path tls_key;
    std::filesystem::path control_socket; // <data>/gvserver.sock when not given
    LogLevel log_level = LogLevel::Info;
    std::vector<GameServerConfig> game_servers;
    std::map<std::string, PolicyPtr> policies;

    const GameServerConfig* findServer(std::string_view id) const;
    // The policy a configured game server plays under; null for an unknown id.
    PolicyPtr policyFor(std::string_view server_id) const;
};

struct LoadOptions {
    // --data on a command line: takes the place of [gvserver].data.
    std::filesystem::path data_override;
    // gvctl reads the file for its paths only and may not be allowed to
    // read the secrets; the daemon always reads them.
    bool read_secrets = true;
};

// Reads the whole file; throws ConfigError.
Config load(const std::filesystem::path& path, const LoadOptions& options = {});

// The configuration a running daemon holds. reload() (SIGHUP) reads the
// file again; when it does not load, the old configuration stays and the
// message says why. Readers keep the shared_ptr they took, so nothing they
// hold changes under them.
class ConfigHolder {
public:
    ConfigHolder(std::filesystem::path path, LoadOptions options);   // throws ConfigError
    std::shared_ptr<const Config> current() const;
    // True when the new file took over; otherwise *error holds the message.
    bool reload(std::string* error);

private:
    std::filesystem::path path_;
    LoadOptions options_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Config> current_;
};

namespace detail {

// Reads one TOML table and remembers which keys were taken, so that
// finish() can refuse whatever is left. Every failure throws ConfigError
// with the place and the dotted key.
class TableReader {
public:
    TableReader(const toml::table& table, std::string file, std::string key);
    ~TableReader();
    TableReader(const TableReader&) = delete;
    TableReader& operator=(const TableReader&) = delete;

    bool has(std::string_view key) const;
    std::string text(std::string_view key, std::string fallback, size_t max_length, bool required = false);
    int64_t integer(std::string_view key, int64_t fallback, int64_t low, int64_t high);
    double number(std::string_view key, double fallback);
    bool boolean(std::string_view key, bool fallback);
    // An integer of seconds or a text with a unit: "90s", "5m", "2h", "1d".
    std::chrono::seconds duration(std::string_view key, std::chrono::seconds fallback,
                                  std::chrono::seconds low, std::chrono::seconds high);
    std::vector<std::string> texts(std::string_view key, size_t max_length);
    // A sub-table (absent: an empty one), or each table of an array of tables.
    std::unique_ptr<TableReader> table(std::string_view key);
    std::vector<std::unique_ptr<TableReader>> tables(std::string_view key);
    // Every key of the table, for tables whose keys are names ([policy.*]).
    std::vector<std::string> keys() const;

    // Throws for the first key nobody asked for.
    void finish();
    [[noreturn]] void fail(std::string_view key, std::string_view why) const;
    const std::string& path() const { return key_; }
    const std::string& file() const { return file_; }

private:
    std::string dotted(std::string_view key) const;
    const void* node(std::string_view key);

    const toml::table& table_;
    std::string file_;
    std::string key_;
    std::vector<std::string> taken_;
};

} // namespace detail

// policy.cpp: fills one Policy from its [policy.<name>] table.
Policy readPolicy(detail::TableReader& table, const std::string& name);

} // namespace gvserver
