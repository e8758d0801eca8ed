// config.cpp -- reads gvserver's TOML file into a Config
//
// Every value goes through TableReader, which knows where it stands in the
// file, so each refusal can point at the line and the key; what no reader
// asked for is refused at the end of its table.

#include "config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "gvlink/link_proto.h"

namespace gvserver {

namespace fs = std::filesystem;

const char* logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    }
    // Reached only for a value that is none of the enumerators.
    return "info";
}

namespace detail {

namespace {

std::string place(const std::string& file, const toml::source_region& where)
{
    std::ostringstream out;
    out << file;
    if (where.begin.line != 0)
        out << ':' << where.begin.line << ':' << where.begin.column;
    return out.str();
}

// The words are chosen to end a sentence of the form "must be X, not ...".
const char* typeName(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a text";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "true or false";
    default: return "a date or time";
    }
}

} // namespace

// The reader keeps a reference to the table, not a copy, so the parsed file must outlive every
// reader made from it. In load() the root table does.
TableReader::TableReader(const toml::table& table, std::string file, std::string key)
    : table_(table), file_(std::move(file)), key_(std::move(key)) {}

TableReader::~TableReader() = default;

// The reader of the whole file has an empty key_, so its keys stand bare. A reader for
// "policy.default" turns "x" into "policy.default.x", and an empty key names the table itself.
std::string TableReader::dotted(std::string_view key) const
{
    if (key_.empty())
        return std::string(key);
    if (key.empty())
        return key_;
    return key_ + "." + std::string(key);
}

void TableReader::fail(std::string_view key, std::string_view why) const
{
    // A key that is empty or absent has no place of its own, so the message points at the table
    // instead.
    const toml::node* at = key.empty() ? nullptr : table_.get(key);
    const toml::source_region& where = at ? at->source() : table_.source();
    std::string name = dotted(key);
    throw ConfigError(place(file_, where) + ": " + (name.empty() ? "" : name + ": ") + std::string(why));
}

// Asking does not mark the key as taken; finish() still refuses it unless one of the reading
// methods is called for it.
bool TableReader::has(std::string_view key) const { return table_.contains(key); }

const void* TableReader::node(std::string_view key)
{
    // The key is noted even when it is absent, and before its type is checked. Every reading
    // method comes through here, which is what lets finish() tell known keys from unknown ones.
    taken_.emplace_back(key);
    return table_.get(key);
}

std::string TableReader::text(std::string_view key, std::string fallback, size_t max_length, bool required)
{
    auto* at = static_cast<const toml::node*>(node(key));
    if (!at) {
        // The missing key cannot be pointed at, so the message takes the table's place and name
        // and mentions the key in its text.
        if (required)
            fail("", "the key " + std::string(key) + " is required");
        // The fallback goes back as given; the length and zero-byte checks apply to values from
        // the file only.
        return fallback;
    }
    if (!at->is_string())
        fail(key, std::string("must be a text, not ") + typeName(*at));
    std::string value = at->as_string()->get();
    if (value.size() > max_length)
        fail(key, "is longer than " + std::to_string(max_length) + " bytes");
    if (value.find('\0') != std::string::npos)
        fail(key, "holds a zero byte");
    return value;
}

int64_t TableReader::integer(std::string_view key, int64_t fallback, int64_t low, int64_t high)
{
    auto* at = static_cast<const toml::node*>(node(key));
    if (!at)
        return fallback;
    if (!at->is_integer())
        fail(key, std::string("must be an integer, not ") + typeName(*at));
    int64_t value = at->as_integer()->get();
    // Both bounds are allowed values.
    if (value < low || value > high)
        fail(key, "must be between " + std::to_string(low) + " and " + std::to_string(high) +
                      " (is " + std::to_string(value) + ")");
    return value;
}

double TableReader::number(std::string_view key, double fallback)
{
    auto* at = static_cast<const toml::node*>(node(key));
    if (!at)
        return fallback;
    // TOML tells 3 from 3.0, so a whole number is accepted here and widened.
    if (at->is_integer())
        return static_cast<double>(at->as_integer()->get());
    if (!at->is_floating_point())
        fail(key, std::string("must be a number, not ") + typeName(*at));
    double value = at->as_floating_point()->get();
    // TOML allows inf and nan. A nan compares false with everything, so it would slip through a
    // later check of the form value < low || value > high.
    if (!std::isfinite(value))
        fail(key, "must be a finite number");
    return value;
}

bool TableReader::boolean(std::string_view key, bool fallback)
{
    auto* at = static_cast<const toml::node*>(node(key));
    if (!at)
        return fallback;
    if (!at->is_boolean())
        fail(key, std::string("must be true or false, not ") + typeName(*at));
    return at->as_boolean()->get();
}

std::chrono::seconds TableReader::duration(std::string_view key, std::chrono::seconds fallback,
                                           std::chrono::seconds low, std::chrono::seconds high)
{
    auto* at = static_cast<const toml::node*>(node(key));
    if (!at)
        return fallback;
    int64_t seconds = 0;
    if (at->is_integer()) {
        seconds = at->as_integer()->get();
    } else if (at->is_string()) {
        const std::string& value = at->as_string()->get();
        // Splits the text after its leading digits: "5m" becomes 5 and "m", giving 5 * 60 = 300
        // seconds. What follows the digits must be a unit exactly, so "90", "5 m" and "1h30m" are
        // refused.
        size_t digits = 0;
        while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
            ++digits;
        static const std::map<std::string, int64_t> units = {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
        auto unit = units.find(value.substr(digits));
        // Nine digits at most keep std::stoll from throwing and the product in range: 999999999
        // days is about 8.6e13 seconds.
        if (digits == 0 || digits > 9 || unit == units.end())
            fail(key, "must be seconds or a count with a unit (\"90s\", \"5m\", \"2h\", \"1d\"), not \"" + value + "\"");
        seconds = std::stoll(value.substr(0, digits)) * unit->second;
    } else {
        fail(key, std::string("must be seconds or a text such as \"5m\", not ") + typeName(*at));
    }
    // The bounds are compared in seconds, after the unit is applied, so both ways of writing a
    // duration meet the same limits.
    if (seconds < low.count() || seconds > high.count())
        fail(key, "must be between " + std::to_string(low.count()) + " and " + std::to_string(high.count()) +
                      " seconds (is " + std::to_string(seconds) + ")");
    return std::chrono::seconds(seconds);
}

std::vector<std::string> TableReader::texts(std::string_view key, size_t max_length)
{
    auto* at = static_cast<const toml::node*>(node(key));
    std::vector<std::string> out;
    // An absent key and an empty array give the same result, an empty vector.
    if (!at)
        return out;
    if (!at->is_array())
        fail(key, std::string("must be an array of texts, not ") + typeName(*at));
    const toml::array& items = *at->as_array();
    for (size_t i = 0; i < items.size(); ++i) {
        const toml::node& item = items[i];
        std::string where = dotted(key) + "[" + std::to_string(i) + "]";
        // Thrown directly, as fail() can only point at a key; this way the message carries the
        // line of the item itself and a name such as "key[2]", counted from 0.
        if (!item.is_string())
            throw ConfigError(place(file_, item.source()) + ": " + where + ": must be a text, not " + typeName(item));
        const std::string& value = item.as_string()->get();
        if (value.empty() || value.size() > max_length || value.find('\0') != std::string::npos)
            throw ConfigError(place(file_, item.source()) + ": " + where + ": must be 1 to " +
                              std::to_string(max_length) + " bytes without a zero byte");
        out.push_back(value);
    }
    return out;
}

std::unique_ptr<TableReader> TableReader::table(std::string_view key)
{
    // Static because the reader returned for an absent table refers to it after this call ends.
    // Reading from it yields the fallbacks, or an error for a required key.
    static const toml::table empty;
    auto* at = static_cast<const toml::node*>(node(key));
    if (!at)
        return std::make_unique<TableReader>(empty, file_, dotted(key));
    if (!at->is_table())
        fail(key, std::string("must be a table, not ") + typeName(*at));
    return std::make_unique<TableReader>(*at->as_table(), file_, dotted(key));
}

std::vector<std::unique_ptr<TableReader>> TableReader::tables(std::string_view key)
{
    auto* at = static_cast<const toml::node*>(node(key));
    std::vector<std::unique_ptr<TableReader>> out;
    if (!at)
        return out;
    if (!at->is_array_of_tables())
        fail(key, std::string("must be an array of tables ([[") + dotted(key) + "]]), not " + typeName(*at));
    const toml::array& items = *at->as_array();
    // as_table() cannot be null here, since the check above let through only arrays whose items
    // are all tables. The readers are named "game_server[0]", "game_server[1]" and so on.
    for (size_t i = 0; i < items.size(); ++i)
        out.push_back(std::make_unique<TableReader>(*items[i].as_table(), file_,
                                                    dotted(key) + "[" + std::to_string(i) + "]"));
    return out;
}

// Listing the keys does not take them. The caller has to read each one, as load() does with
// table(name), before it calls finish().
std::vector<std::string> TableReader::keys() const
{
    std::vector<std::string> out;
    for (auto&& [key, value] : table_)
        out.emplace_back(key.str());
    return out;
}

// Call it after the last read, or keys still to be read count as unknown. It looks at this table's
// own keys only; a sub-table needs finish() on its own reader.
void TableReader::finish()
{
    for (auto&& [key, value] : table_) {
        if (std::find(taken_.begin(), taken_.end(), key.str()) == taken_.end())
            throw ConfigError(place(file_, key.source()) + ": " + dotted(key.str()) + ": unknown key");
    }
}

} // namespace detail

namespace {

using detail::TableReader;

// Takes numeric addresses only and looks up no names, so "localhost" sets *valid to false. The
// result means something only when *valid is true.
bool isLoopback(const std::string& address, bool* valid)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        *valid = true;
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        *valid = true;
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    *valid = false;
    return false;
}

// Relative paths start at the config file's folder, not the working directory: "../keys/a" in
// /etc/gv/gv.toml becomes /etc/keys/a. The ".." is resolved in the text alone, without looking at
// the disk or at symbolic links.
fs::path besideConfig(const fs::path& config, const std::string& value)
{
    fs::path path(value);
    if (path.is_relative())
        path = config.parent_path() / path;
    return path.lexically_normal();
}

// A file that holds a secret (a game server's, TLS's key) must be a regular
// file that only its owner can read: anyone else on the machine who can
// read it could pose as that game server.
void checkPrivateFile(TableReader& table, std::string_view key, const fs::path& path)
{
    // stat follows symbolic links, so the type and mode checked are those of the file a link leads
    // to.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        table.fail(key, "cannot read " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        table.fail(key, path.string() + " is not a regular file");
    // Any permission bit for group or others is refused, not just reading: 640 fails, and so does
    // 610. 600 and 400 pass.
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
        table.fail(key, path.string() + " may be read by its group or by others (mode " + mode +
                            "); allow its owner only: chmod 600 " + path.string());
    }
}

std::string readSecret(TableReader& table, std::string_view key, const fs::path& path)
{
    checkPrivateFile(table, key, path);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        table.fail(key, "cannot read " + path.string());
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Editors tend to end a file with a newline, which would otherwise become part of the secret.
    // Spaces are kept and count towards the length.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
        secret.pop_back();
    // The HMAC is only as strong as the secret; a short one is a mistake.
    if (secret.size() < 16 || secret.size() > 1024)
        table.fail(key, path.string() + " must hold 16 to 1024 bytes of secret (holds " +
                            std::to_string(secret.size()) + ")");
    return secret;
}

bool validServerId(const std::string& id)
{
    // all_of is true for an empty text, hence the separate check. The parameter is unsigned char
    // because std::isalnum is undefined for negative values. Length is left to the callers.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

void readDaemon(TableReader& table, const fs::path& file, const LoadOptions& options, Config& config)
{
    // Read even when an override replaces it, so that finish() does not refuse the key; it is
    // required only without an override.
    std::string data = table.text("data", "", 4096, options.data_override.empty());
    config.data_dir = options.data_override.empty() ? fs::path(data) : options.data_override;
    config.data_dir = config.data_dir.lexically_normal();

    config.listen_address = table.text("listen_address", "127.0.0.1", 64);
    bool valid = false;
    config.listen_loopback = isLoopback(config.listen_address, &valid);
    if (!valid)
        table.fail("listen_address", "must be an IPv4 or IPv6 address, not \"" + config.listen_address + "\"");
    // The range is checked before the cast, so the port always fits 16 bits and is never 0.
    config.listen_port = static_cast<uint16_t>(table.integer("listen_port", GVL_DEFAULT_PORT, 1, 65535));

    std::string cert = table.text("tls_cert", "", 4096);
    std::string key = table.text("tls_key", "", 4096);
    // Exactly one of the two is given, and the message points at that one, since the missing one
    // has no line.
    if (cert.empty() != key.empty())
        table.fail(cert.empty() ? "tls_key" : "tls_cert", "tls_cert and tls_key go together");
    // Only a loopback listener may run without TLS. From here on, a non-empty cert also means that
    // a key was given.
    if (!config.listen_loopback && cert.empty())
        table.fail("listen_address", "listens beyond this machine, so tls_cert and tls_key are required");
    if (!cert.empty()) {
        config.tls_cert = besideConfig(file, cert);
        config.tls_key = besideConfig(file, key);
        if (!fs::is_regular_file(config.tls_cert))
            table.fail("tls_cert", "no such file: " + config.tls_cert.string());
        // Skipped when secrets are not to be read, so a caller without access to the key file can
        // still load the configuration.
        if (options.read_secrets)
            checkPrivateFile(table, "tls_key", config.tls_key);
    }

    std::string socket = table.text("control_socket", "", 107);
    config.control_socket = socket.empty() ? config.data_dir / "gvserver.sock" : fs::path(socket);
    // Checked again because the default is built from data_dir, which the limit on the key's text
    // does not cover. On Linux sun_path has 108 bytes, one of them for the closing zero.
    if (config.control_socket.string().size() > 107)
        table.fail("control_socket", "the path " + config.control_socket.string() +
                                         " is longer than a Unix socket allows (107 bytes)");

    static const std::map<std::string, LogLevel> levels = {
        {"debug", LogLevel::Debug}, {"info", LogLevel::Info}, {"warning", LogLevel::Warning}, {"error", LogLevel::Error}};
    std::string level = table.text("log_level", "info", 16);
    auto found = levels.find(level);
    if (found == levels.end())
        table.fail("log_level", "must be debug, info, warning or error, not \"" + level + "\"");
    config.log_level = found->second;
    table.finish();
}

} // namespace

// The pointer leads into game_servers, so it lasts only as long as this Config and until that
// vector changes.
const GameServerConfig* Config::findServer(std::string_view id) const
{
    for (const GameServerConfig& server : game_servers)
        if (server.id == id)
            return &server;
    return nullptr;
}

PolicyPtr Config::policyFor(std::string_view server_id) const
{
    const GameServerConfig* server = findServer(server_id);
    if (!server)
        return nullptr;
    auto found = policies.find(server->policy);
    // load() refuses a game server whose policy has no table, so for a Config it returned a known
    // id always finds its policy.
    return found == policies.end() ? nullptr : found->second;
}

Config load(const fs::path& path, const LoadOptions& options)
{
    std::string file = path.string();
    toml::table root;
    try {
        root = toml::parse_file(file);
    } catch (const toml::parse_error& error) {
        const toml::source_region& where = error.source();
        std::ostringstream out;
        out << file;
        if (where.begin.line != 0)
            out << ':' << where.begin.line << ':' << where.begin.column;
        out << ": " << error.description();
        throw ConfigError(out.str());
    }

    Config config;
    config.file = path;
    TableReader top(root, file, "");
    // table() would hand back an empty reader for a missing table, and the error would then be
    // about one of its keys.
    if (!top.has("gvserver"))
        top.fail("", "the table [gvserver] is required");
    readDaemon(*top.table("gvserver"), path, options, config);

    // Policies are read before the game servers, because each server's policy name is looked up
    // among them below.
    auto policies = top.table("policy");
    for (const std::string& name : policies->keys()) {
        // This also takes the name, which is why finish() below finds nothing left over in
        // [policy].
        auto table = policies->table(name);
        if (!validServerId(name) || name.size() > 64)
            policies->fail(name, "a policy's name is 1 to 64 letters, digits, '-', '_' or '.'");
        config.policies[name] = std::make_shared<const Policy>(readPolicy(*table, name));
    }
    policies->finish();

    for (auto& table : top.tables("game_server")) {
        GameServerConfig server;
        server.id = table->text("id", "", GVL_MAX_ID, true);
        if (!validServerId(server.id))
            table->fail("id", "is 1 to 64 letters, digits, '-', '_' or '.'");
        // Looks among the servers already added, so it is the second of two equal ids that is
        // reported.
        if (config.findServer(server.id))
            table->fail("id", "\"" + server.id + "\" is configured twice");
        server.name = table->text("name", server.id, GVL_MAX_NAME);
        server.policy = table->text("policy", "default", 64);
        // "default" is only a name: a server that leaves the key out still needs a
        // [policy.default] table. In that case the message points at the server's table, as there
        // is no key to show.
        if (!config.policies.count(server.policy))
            table->fail(table->has("policy") ? "policy" : "", "names no [policy." + server.policy + "] table");
        // finish() would refuse this key as unknown; checking first lets the message say where a
        // secret belongs.
        if (table->has("secret"))
            table->fail("secret", "a secret is never written in the configuration; name a file with secret_file");
        server.secret_file = besideConfig(path, table->text("secret_file", "", 4096, true));
        // Without read_secrets the secret stays empty, and the file is neither checked nor opened.
        if (options.read_secrets)
            server.secret = readSecret(*table, "secret_file", server.secret_file);
        table->finish();
        config.game_servers.push_back(std::move(server));
    }
    // Refuses top-level keys other than gvserver, policy and game_server.
    top.finish();
    return config;
}

// load() uses path_ and options_, so both must stay declared before current_ in the class: members
// are initialised in that order. If it throws, no holder comes into being.
ConfigHolder::ConfigHolder(fs::path path, LoadOptions options)
    : path_(std::move(path)), options_(std::move(options)),
      current_(std::make_shared<const Config>(load(path_, options_))) {}

std::shared_ptr<const Config> ConfigHolder::current() const
{
    // The lock covers only the copy of the pointer. The Config behind it is const and can be read
    // without a lock.
    std::lock_guard lock(mutex_);
    return current_;
}

bool ConfigHolder::reload(std::string* error)
{
    try {
        // The file is read before the lock is taken, so current() does not wait for parsing. The
        // same options apply again, so a data override outlasts a reload.
        auto fresh = std::make_shared<const Config>(load(path_, options_));
        std::lock_guard lock(mutex_);
        // Reached only when the whole file loaded. Readers that still hold the old Config keep it
        // alive until they let go.
        current_ = std::move(fresh);
        return true;
    } catch (const ConfigError& failure) {
        // current_ has not been touched at this point. The caller may pass null when it does not
        // want the message.
        if (error)
            *error = failure.what();
        return false;
    }
}

} // namespace gvserver
