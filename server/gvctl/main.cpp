// main.cpp -- gvctl, the operator's command line for gvserver
//
// Two kinds of command. Those that read the record open gvserver's store
// read-only and work whether or not the daemon runs (WAL lets them read
// while it writes). Those that act on players ask the running daemon over
// its control socket (control_proto.h): one request line, one answer line.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "control_proto.h"
#include "store.h"
#include "times.h"

namespace fs = std::filesystem;
using gvserver::Store;

namespace {

// Exit codes; --help lists them.
enum Exit {
    // The numbers are the process's exit status and are spelled out again in kExitCodes, so a
    // change here has to be made in that text too. These are ints; the kOk of gvserver::control is
    // a different thing, the word that opens a good answer line.
    kOk = 0,
    kUsage = 1,
    kNotFound = 2,
    kNoDaemon = 3,
    kStoreFailed = 4,
    kRefused = 5,
};

const char* kExitCodes =
    "Exit codes:\n"
    "  0  done\n"
    "  1  usage: an unknown command or option, a missing or malformed argument\n"
    "  2  not found: no such player, screenshot, ban, game server or slot\n"
    "  3  gvserver is not running (nothing listens on its control socket)\n"
    "  4  the store cannot be read (missing, of another version, damaged) or the export failed\n"
    "  5  gvserver refused the request or could not carry it out\n";

const char* kTimes =
    "Times are UTC: 2027-01-04, 2027-01-04T12:00, 2027-01-04T12:00:30, now,\n"
    "or a span back from now: -90s, -30m, -1h, -2d, -1w.\n";

// A failure that ends the command with its exit code and message.
struct Failure {
    // One of the Exit values; main returns it unchanged as the process's status.
    int code;
    std::string message;
};

// Throwing rather than calling exit lets destructors run on the way to main, so an open socket or
// store is closed. Because it is marked noreturn, functions such as cmdScreenshots and ask may end
// with a call to it instead of a return statement.
[[noreturn]] void fail(int code, const std::string& message) { throw Failure{code, message}; }

// Milliseconds since the Unix epoch from the system clock, the scale that parseTime measures spans
// from and that the bans query compares against.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Columns padded to their widest cell; the last column is not padded.
class Table {
public:
    // The header is stored as an ordinary first row, so it counts towards the column widths and a
    // table without data still prints its headings.
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void print() const
    {
        // Two passes are needed: the widths are known only after the last row has been seen, so
        // nothing is printed while rows are being added.
        std::vector<size_t> widths;
        for (const auto& row : rows_)
            for (size_t i = 0; i < row.size(); ++i) {
                // Grows the list when a row reaches a column not met before, so rows may differ in
                // length without an index running past the end.
                if (widths.size() <= i)
                    widths.push_back(0);
                widths[i] = std::max(widths[i], row[i].size());
            }
        for (const auto& row : rows_) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                // The padding is the column's width less the cell's, plus two blanks between
                // columns. Under the heading "ID" (width 2) a cell "7" gets 2 - 1 + 2 = 3 blanks,
                // and the heading itself gets 2.
                if (i + 1 < row.size())
                    line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
            std::printf("%s\n", line.c_str());
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

// Where the store and the socket are, from the global options.
struct Context {
    fs::path config_file;
    fs::path data_dir;
    fs::path socket;

    // Opens the store at the first call and returns the same one afterwards. Commands that ask the
    // daemon do not call it, so they work without a readable store. data_dir must have its final
    // value before the first call, since a later change would not reopen anything. The reference
    // lives as long as the Context.
    Store& store()
    {
        if (!store_) {
            try {
                store_ = std::make_unique<Store>(data_dir, Store::Mode::ReadOnly);
            } catch (const gvserver::StoreError& error) {
                fail(kStoreFailed, error.what());
            }
        }
        return *store_;
    }

private:
    // Null until store() has succeeded; a failed opening leaves it null and ends the command.
    std::unique_ptr<Store> store_;
};

// The arguments of one command, with its options taken out as they are read.
class Args {
public:
    explicit Args(std::vector<std::string> args) : args_(std::move(args)) {}

    // The value of --name VALUE (or --name=VALUE), if given.
    std::optional<std::string> option(const std::string& name)
    {
        // Takes the first occurrence out of the list. If the option was given twice, the second
        // stays behind and positional() then refuses it as unknown.
        for (size_t i = 0; i < args_.size(); ++i) {
            if (args_[i] == name) {
                if (i + 1 >= args_.size())
                    fail(kUsage, name + " needs a value");
                // The value is copied before the erase, which moves the later elements down. The
                // next word is taken whatever it looks like, so "--since -1h" yields "-1h".
                std::string value = args_[i + 1];
                args_.erase(args_.begin() + i, args_.begin() + i + 2);
                return value;
            }
            // A match at position 0 means the word begins with the name and an equals sign. For
            // "--since=-1h" the name has 7 characters, so the value starts at index 8 and is
            // "-1h"; "--since=" gives an empty value, which is not the same as no value.
            if (args_[i].rfind(name + "=", 0) == 0) {
                std::string value = args_[i].substr(name.size() + 1);
                args_.erase(args_.begin() + i);
                return value;
            }
        }
        return std::nullopt;
    }
    // Reports whether the word was there and removes one occurrence, so that positional() does not
    // meet it. Call it before positional(), as with option().
    bool flag(const std::string& name)
    {
        auto found = std::find(args_.begin(), args_.end(), name);
        if (found == args_.end())
            return false;
        args_.erase(found);
        return true;
    }
    // The positional arguments, once every option was taken: between min and max of them.
    const std::vector<std::string>& positional(size_t min, size_t max)
    {
        // Whatever still starts with two dashes was not claimed by option() or flag(), so it is
        // refused, even among the words of a reason or a chat line. Words with a single dash pass
        // as ordinary arguments.
        for (const std::string& arg : args_)
            if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-')
                fail(kUsage, "unknown option " + arg);
        if (args_.size() < min)
            fail(kUsage, "too few arguments");
        if (args_.size() > max)
            fail(kUsage, "too many arguments");
        // This refers to the list inside Args, so the result stays valid while that object lives
        // and no further option is taken from it.
        return args_;
    }

private:
    std::vector<std::string> args_;
};

// Turns an operator's time into epoch milliseconds. Spans such as "-1h" are counted back from the
// moment of this call; text that parseTime does not accept ends the command with the usage code.
int64_t timeArgument(const std::string& text)
{
    std::optional<int64_t> at = gvctl::parseTime(text, nowMs());
    if (!at)
        fail(kUsage, "not a time: \"" + text + "\" (" + std::string("2027-01-04T12:00, -1h, -30m, ...)"));
    return *at;
}

// Accepts plain decimal digits and then checks the range, both ends included. A sign, a blank or
// an empty text is refused; leading zeros are accepted and vanish in the number, so "007" gives 7.
int64_t integerArgument(const std::string& text, const char* what, int64_t low, int64_t high)
{
    // With at most 18 digits the largest value is 999999999999999999, which fits in 64 bits, so
    // stoll below cannot throw for overflow.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit))
        fail(kUsage, std::string(what) + " must be a number, not \"" + text + "\"");
    int64_t value = std::stoll(text);
    if (value < low || value > high)
        fail(kUsage, std::string(what) + " must be between " + std::to_string(low) + " and " + std::to_string(high));
    return value;
}

// Rebuilds a reason or chat line from the words the shell split, with one blank between them. When
// no words are left from that index on, the result is empty: "kick s1 3" sends an empty reason.
std::string joined(const std::vector<std::string>& words, size_t from)
{
    std::string out;
    for (size_t i = from; i < words.size(); ++i)
        out += (i > from ? " " : "") + words[i];
    return out;
}

// A table cell: "-" for nothing, and a line break or tab inside what a
// client sent shown as an escape, so that one row stays one line.
std::string cell(const std::string& text)
{
    if (text.empty())
        return "-";
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// An end time of 0 marks a ban without an end, the same meaning that 0 minutes has in cmdBan; it
// must not be formatted as a date.
std::string untilText(int64_t until_ms) { return until_ms == 0 ? "for good" : gvctl::formatTime(until_ms); }

// ---- reading the store ----------------------------------------------------------

int cmdServers(Context& context, Args& args)
{
    // Called for its checks alone: with 0 and 0 it refuses any leftover argument before the store
    // is opened.
    args.positional(0, 0);
    Table table({"ID", "NAME", "ONLINE", "LAST SEEN", "LINK INSTANCE", "LAST SEQ"});
    for (const gvserver::ServerRow& server : context.store().servers()) {
        char instance[24];
        // Zero-padded to 16 hex digits so the column lines up; with the terminating zero that
        // takes 17 of the 24 bytes.
        std::snprintf(instance, sizeof instance, "%016llx", static_cast<unsigned long long>(server.instance));
        table.row({server.id, server.name, std::to_string(server.online), gvctl::formatTime(server.last_seen_ms),
                   instance, std::to_string(server.last_seq)});
    }
    table.print();
    return kOk;
}

// Shared by the --online listing and by cmdHistory, so both show sessions with the same columns.
void printSessions(const std::vector<gvserver::SessionRow>& sessions)
{
    Table table({"SESSION", "SERVER", "SLOT", "NAME", "IDENTITY", "ADDRESS", "STARTED", "ENDED"});
    for (const gvserver::SessionRow& session : sessions)
        table.row({std::to_string(session.id), session.server_id, std::to_string(session.slot), cell(session.name),
                   cell(session.identity), cell(session.address), gvctl::formatTime(session.started_ms),
                   gvctl::formatTime(session.ended_ms)});
    table.print();
}

int cmdPlayers(Context& context, Args& args)
{
    // The flag has to be taken out before positional(), which would otherwise refuse "--online" as
    // an unknown option.
    bool online = args.flag("--online");
    args.positional(0, 0);
    if (online) {
        // These sessions come from the store, so this works without the daemon; cmdOnline is the
        // one that asks the running process.
        printSessions(context.store().sessions(true));
        return kOk;
    }
    Table table({"IDENTITY", "FIRST SEEN", "LAST SEEN", "NAMES"});
    for (const gvserver::PlayerRow& player : context.store().players()) {
        std::string names;
        for (const std::string& name : player.names)
            names += (names.empty() ? "" : ", ") + name;
        // The names are joined first and escaped together afterwards, so a line break within one
        // of them cannot split the row, and a player without names shows "-".
        table.row({player.identity, gvctl::formatTime(player.first_seen_ms), gvctl::formatTime(player.last_seen_ms),
                   cell(names)});
    }
    table.print();
    return kOk;
}

// Prints rows for both cmdViolations and cmdHistory. The text columns go through cell(), which
// keeps a report on one line and shows an empty field as "-".
void printReports(const std::vector<gvserver::ReportRow>& reports)
{
    Table table({"ID", "TIME", "KIND", "SERVER", "SLOT", "NAME", "IDENTITY", "SUBJECT", "DETAIL"});
    for (const gvserver::ReportRow& report : reports)
        table.row({std::to_string(report.id), gvctl::formatTime(report.at_ms), report.kind, cell(report.server_id),
                   std::to_string(report.slot), cell(report.name), cell(report.identity), cell(report.subject),
                   cell(report.detail)});
    table.print();
}

int cmdHistory(Context& context, Args& args)
{
    const std::string who = args.positional(1, 1)[0];
    // The single argument may be an identity or a name, so the result can hold several players. It
    // counts as not found only when there are neither players nor sessions; a player without
    // sessions is still printed, with empty tables below.
    gvserver::History history = context.store().history(who);
    if (history.players.empty() && history.sessions.empty())
        fail(kNotFound, "no player with the identity or name \"" + who + "\"");
    for (const gvserver::PlayerRow& player : history.players) {
        std::string names;
        for (const std::string& name : player.names)
            names += (names.empty() ? "" : ", ") + name;
        std::printf("player %s: first seen %s, last seen %s, names: %s\n", player.identity.c_str(),
                    gvctl::formatTime(player.first_seen_ms).c_str(), gvctl::formatTime(player.last_seen_ms).c_str(),
                    names.c_str());
    }
    std::printf("\nsessions:\n");
    printSessions(history.sessions);
    std::printf("\nreports:\n");
    printReports(history.reports);
    std::printf("\nactions:\n");
    Table table({"ID", "TIME", "SESSION", "KIND", "REASON", "DETAIL"});
    for (const gvserver::ActionRow& action : history.actions)
        table.row({std::to_string(action.id), gvctl::formatTime(action.at_ms), std::to_string(action.session_id),
                   action.kind, cell(action.reason), cell(action.detail)});
    table.print();
    return kOk;
}

int cmdViolations(Context& context, Args& args)
{
    std::optional<std::string> since = args.option("--since");
    std::optional<std::string> kind = args.option("--kind");
    args.positional(0, 0);
    // Without --since the lower limit is 0, the epoch, so no report is too old; without --kind an
    // empty text is passed, which stands for no restriction by kind.
    printReports(context.store().reports(since ? timeArgument(*since) : 0, kind.value_or("")));
    return kOk;
}

int cmdScreenshots(Context& context, Args& args)
{
    // Both options are taken before the subcommand is looked at, so they may stand before or after
    // the word "list". The export branch has to refuse them itself, as positional() no longer sees
    // them.
    std::optional<std::string> player = args.option("--player");
    std::optional<std::string> since = args.option("--since");
    const std::vector<std::string>& words = args.positional(1, 3);
    if (words[0] == "list") {
        if (words.size() != 1)
            fail(kUsage, "screenshots list takes no arguments but --player and --since");
        Table table({"ID", "TIME", "SERVER", "NAME", "IDENTITY", "REASON", "SIZE", "SHA256", "FILE"});
        for (const gvserver::ScreenshotRow& shot :
             context.store().screenshots(since ? timeArgument(*since) : 0, player.value_or("")))
            table.row({std::to_string(shot.id), gvctl::formatTime(shot.at_ms), shot.server_id, cell(shot.name),
                       cell(shot.identity), shot.reason, std::to_string(shot.size), shot.sha256, shot.file.string()});
        table.print();
        return kOk;
    }
    if (words[0] == "export") {
        if (words.size() != 3 || player || since)
            fail(kUsage, "usage: screenshots export <id|sha256> <path>");
        // The row is looked up before anything is written, so an unknown id or digest ends with
        // "not found" and leaves the target path alone.
        std::optional<gvserver::ScreenshotRow> shot = context.store().screenshot(words[1]);
        if (!shot)
            fail(kNotFound, "no screenshot " + words[1] + " (an id, or 8 to 64 hex digits of one SHA-256)");
        try {
            context.store().exportScreenshot(*shot, words[2]);
        } catch (const gvserver::StoreError& error) {
            fail(kStoreFailed, error.what());
        }
        std::printf("screenshot %lld (%s) written to %s\n", static_cast<long long>(shot->id), shot->sha256.c_str(),
                    words[2].c_str());
        return kOk;
    }
    fail(kUsage, "screenshots takes list or export, not \"" + words[0] + "\"");
}

int cmdBans(Context& context, Args& args)
{
    bool all = args.flag("--all");
    args.positional(0, 0);
    Table table({"ID", "IDENTITY", "ADDRESS", "FROM", "UNTIL", "LIFTED", "REASON"});
    // Without --all the query is limited to bans in force, and the current time is passed along
    // because whether a ban has expired depends on it.
    for (const gvserver::BanRecord& ban : context.store().bans(!all, nowMs()))
        table.row({std::to_string(ban.id), cell(ban.identity), cell(ban.address), gvctl::formatTime(ban.from_ms),
                   untilText(ban.until_ms), ban.lifted ? "yes" : "no", cell(ban.reason)});
    table.print();
    return kOk;
}

// ---- asking the daemon ------------------------------------------------------------

// Sends one request and returns the fields of the answer after "ok";
// an "error" answer ends the command with its code.
std::vector<std::string> ask(const Context& context, const std::vector<std::string>& request)
{
    const std::string path = context.socket.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes. On Linux
    // sun_path holds 108 bytes, so the longest usable path has 107.
    if (path.size() >= sizeof address.sun_path)
        fail(kUsage, "the control socket's path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(kRefused, std::string("cannot make a socket: ") + std::strerror(errno));
    // Closes the descriptor on each way out of the function, including the exceptions thrown by
    // fail(). It is set up after the check for a negative descriptor, so close() always gets a
    // real one.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // ENOENT means there is no socket file; ECONNREFUSED means that the file exists but no
        // process listens behind it, as after a daemon that ended without removing it. Other
        // errors, such as missing permission, use the same exit code but show the system's reason.
        if (errno == ENOENT || errno == ECONNREFUSED)
            fail(kNoDaemon, "gvserver is not running: nothing listens on " + path);
        fail(kNoDaemon, "cannot reach gvserver on " + path + ": " + std::strerror(errno));
    }
    // An order the daemon does not answer within this time is reported, not waited for.
    timeval timeout{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::string line = gvserver::control::encodeLine(request);
    // The limit applies to the encoded line, so whatever encoding adds counts as well. It is
    // checked before the first byte is sent, so the daemon does not receive part of an order that
    // is too long.
    if (line.size() > gvserver::control::kMaxRequest)
        fail(kUsage, "the request is longer than " + std::to_string(gvserver::control::kMaxRequest) + " bytes");
    // send() may take just part of the line, so the loop goes on from the first unsent byte; a
    // signal arriving in between just repeats the call. MSG_NOSIGNAL makes a closed peer show up
    // as an error here instead of ending the process with SIGPIPE.
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(kNoDaemon, std::string("gvserver closed the control socket: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    // The newline marks the end of the answer, which may arrive in several pieces. The test for an
    // empty answer comes first because back() on an empty string is undefined.
    while (answer.empty() || answer.back() != '\n') {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // This is how an expired SO_RCVTIMEO shows itself. The exit code is kRefused rather than
        // kNoDaemon because the connection was made and the request was sent; the order may still
        // have been carried out.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            fail(kRefused, "gvserver did not answer within 15 seconds");
        if (n <= 0)
            fail(kRefused, "gvserver closed the control socket without an answer");
        answer.append(buffer, static_cast<size_t>(n));
        // Bounds the memory used if the other side keeps sending without ending its line.
        if (answer.size() > gvserver::control::kMaxAnswer)
            fail(kRefused, "gvserver's answer is longer than the protocol allows");
    }
    std::vector<std::string> fields;
    // The first newline must also be the last byte, so a second line behind the answer is refused
    // instead of being silently dropped. Without the test for empty fields, fields[0] below could
    // read past the end.
    if (answer.find('\n') != answer.size() - 1 || !gvserver::control::decodeLine(answer, &fields) || fields.empty())
        fail(kRefused, "gvserver's answer is malformed");
    // The leading status word is removed, so callers count from the first field of real content;
    // an answer of just that word gives them an empty list.
    if (fields[0] == gvserver::control::kOk)
        return std::vector<std::string>(fields.begin() + 1, fields.end());
    // An error needs three fields: the status word, a code and a message. The not-found code
    // becomes exit status 2 and any other code becomes 5; with fewer fields the answer is treated
    // as malformed.
    if (fields[0] == gvserver::control::kError && fields.size() >= 3)
        fail(fields[1] == gvserver::control::kErrorNotFound ? kNotFound : kRefused, "gvserver: " + fields[2]);
    fail(kRefused, "gvserver's answer is malformed");
}

// Checks the slot before anything is sent and returns it in plain decimal form, so "03" goes to
// the daemon as "3". The range is 0 to 1023.
std::string slotArgument(const std::string& text)
{
    return std::to_string(integerArgument(text, "the slot", 0, 1023));
}

int cmdOnline(Context& context, Args& args)
{
    args.positional(0, 0);
    std::vector<std::string> fields = ask(context, {"online"});
    const size_t n = gvserver::control::kOnlineFields;
    // The answer is one flat list with n fields for each player. A remainder would mean a cut-off
    // record, and the loop below, which reads up to i + 6, could then run past the end. No fields
    // at all is valid and prints just the headings.
    if (fields.size() % n != 0)
        fail(kRefused, "gvserver's answer is malformed");
    Table table({"SERVER", "SLOT", "NAME", "IDENTITY", "ADDRESS", "STAGE", "SESSION"});
    for (size_t i = 0; i < fields.size(); i += n)
        table.row({fields[i], fields[i + 1], cell(fields[i + 2]), cell(fields[i + 3]), cell(fields[i + 4]),
                   fields[i + 5], fields[i + 6]});
    table.print();
    return kOk;
}

int cmdScreenshot(Context& context, Args& args)
{
    const std::vector<std::string>& words = args.positional(2, 2);
    std::vector<std::string> answer = ask(context, {"screenshot", words[0], slotArgument(words[1])});
    // The daemon's first answer field is shown as the request's number if there is one. The
    // message confirms the request, not that a picture has arrived; stored ones are found with
    // \"screenshots list\".
    std::printf("screenshot requested from %s slot %s%s%s\n", words[0].c_str(), words[1].c_str(),
                answer.empty() ? "" : ", request ", answer.empty() ? "" : answer[0].c_str());
    return kOk;
}

int cmdKick(Context& context, Args& args)
{
    // The high upper limit lets a reason be typed without quotes, each word arriving as its own
    // argument.
    const std::vector<std::string>& words = args.positional(2, 1000);
    ask(context, {"kick", words[0], slotArgument(words[1]), joined(words, 2)});
    std::printf("kicked %s slot %s\n", words[0].c_str(), words[1].c_str());
    return kOk;
}

int cmdBan(Context& context, Args& args)
{
    const std::vector<std::string>& words = args.positional(2, 1000);
    in_addr v4{};
    in6_addr v6{};
    bool is_address = inet_pton(AF_INET, words[0].c_str(), &v4) == 1 || inet_pton(AF_INET6, words[0].c_str(), &v6) == 1;
    // Zero is allowed and means a ban without an end; the upper limit is 5259600 minutes. The
    // number is turned back into text, so "00" becomes "0" and matches the comparison in the
    // message below.
    std::string minutes = std::to_string(integerArgument(words[1], "the minutes", 0, 10 * 525960));
    std::vector<std::string> answer =
        ask(context, {"ban", is_address ? "address" : "identity", words[0], minutes, joined(words, 2)});
    std::printf("banned %s %s %s%s%s\n", is_address ? "address" : "identity", words[0].c_str(),
                minutes == "0" ? "for good" : ("for " + minutes + " minutes").c_str(),
                answer.empty() ? "" : ", ban ", answer.empty() ? "" : answer[0].c_str());
    return kOk;
}

int cmdUnban(Context& context, Args& args)
{
    const std::vector<std::string>& words = args.positional(1, 1);
    // Ids start at 1. The upper bound given here has 19 digits, so the 18-digit limit in
    // integerArgument takes effect first.
    std::string id = std::to_string(integerArgument(words[0], "the ban id", 1, INT64_MAX / 2));
    ask(context, {"unban", id});
    std::printf("ban %s lifted\n", id.c_str());
    return kOk;
}

int cmdSay(Context& context, Args& args)
{
    // At least three words are required, so the line has at least one word, unlike the optional
    // reason of kick and ban.
    const std::vector<std::string>& words = args.positional(3, 1000);
    // The word "all" goes to the daemon as it stands; anything else must be a slot number. Success
    // prints nothing.
    std::string slot = words[1] == "all" ? "all" : slotArgument(words[1]);
    ask(context, {"say", words[0], slot, joined(words, 2)});
    return kOk;
}

struct Command {
    const char* name;
    const char* usage;
    const char* help;
    // Returns the exit status; failures leave it as an exception from fail() instead.
    int (*run)(Context&, Args&);
};

// The order matters: printHelp starts the daemon section at the entry "online", so commands that
// read the store belong before it and those that ask the daemon from there on. main compares names
// exactly, which keeps "screenshot" and "screenshots" apart.
const Command kCommands[] = {
    {"servers", "servers", "The game servers gvserver has seen: players online, last seen, the link's last\n"
                           "instance and the highest sequence number handled.\n", cmdServers},
    {"players", "players [--online]", "Every player by identity with the names seen, most recent first.\n"
                                      "--online: the sessions the store holds open instead.\n", cmdPlayers},
    {"history", "history <identity|name>", "Everything about a player: the sessions, reports and actions of\n"
                                           "every player with that identity or ever seen with that name.\n",
     cmdHistory},
    {"violations", "violations [--since TIME] [--kind KIND]",
     "Reports since TIME (default: all), of one kind if given: rule_violation,\n"
     "finding, identity, registered_names, answer, failure_report,\n"
     "module_request, forward, protocol.\n", cmdViolations},
    {"screenshots", "screenshots list [--player X] [--since TIME] | screenshots export <id|sha256> <path>",
     "list: the screenshots stored, of one player (identity or name) if given.\n"
     "export: copies one to PATH after checking its SHA-256; name it by its id\n"
     "or by 8 to 64 hex digits of its SHA-256.\n", cmdScreenshots},
    {"bans", "bans [--all]", "The bans in force; --all: lifted and expired ones too.\n", cmdBans},
    {"online", "online", "The players gvserver holds sessions for now (asks the daemon).\n", cmdOnline},
    {"screenshot", "screenshot <server> <slot>", "Asks the player in SLOT of game server SERVER for a screenshot now.\n",
     cmdScreenshot},
    {"kick", "kick <server> <slot> [reason]", "Kicks the player in SLOT of SERVER, with REASON shown to them.\n",
     cmdKick},
    {"ban", "ban <identity|address> <minutes> [reason]",
     "Bans a player identity or an IP address (no port) for MINUTES (0: for\n"
     "good) on every game server; players it matches are kicked.\n", cmdBan},
    {"unban", "unban <ban id>", "Lifts a ban (the ID that `bans` shows).\n", cmdUnban},
    {"say", "say <server> <slot|all> <line>", "Shows LINE to the player in SLOT, or to every player of SERVER.\n",
     cmdSay},
};

void printHelp()
{
    std::printf(
        "gvctl -- the operator's command line for gvserver\n\n"
        "Usage: gvctl [--config FILE] [--data DIR] [--socket PATH] <command> [arguments]\n"
        "       gvctl <command> --help\n\n"
        "  --config FILE  gvserver's configuration: the data folder and control socket\n"
        "                 are taken from it (its secrets are not read)\n"
        "  --data DIR     the data folder (default: data, or the configuration's)\n"
        "  --socket PATH  the control socket (default: <data>/gvserver.sock, or the\n"
        "                 configuration's)\n\n"
        "Reading the store (works without a running gvserver):\n");
    for (const Command& command : kCommands) {
        if (std::strcmp(command.name, "online") == 0)
            std::printf("\nAsking the running gvserver:\n");
        std::printf("  %s\n", command.usage);
    }
    std::printf("\n%s\n%s", kTimes, kExitCodes);
}

int runCommand(const Command& command, Context& context, std::vector<std::string> words)
{
    // Help wins wherever it stands among the words and is answered before any argument is checked
    // or the store or socket is touched. It follows that a reason containing the separate word
    // "-h" prints help and sends nothing.
    if (std::find(words.begin(), words.end(), "--help") != words.end() ||
        std::find(words.begin(), words.end(), "-h") != words.end()) {
        std::printf("Usage: gvctl [global options] %s\n\n%s\n%s\n%s", command.usage, command.help, kTimes, kExitCodes);
        return kOk;
    }
    Args args(std::move(words));
    return command.run(context, args);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    try {
        std::optional<std::string> config, data, socket;
        size_t at = 0;
        // Global options stand before the command: the loop ends at the first word without two
        // leading dashes, and what follows the command's name is left for runCommand. Each option
        // uses up two words, one step inside the body and one in the loop header. Given twice, the
        // later value wins.
        for (; at < words.size() && words[at].rfind("--", 0) == 0; ++at) {
            const std::string& word = words[at];
            if (word == "--help") {
                printHelp();
                return kOk;
            }
            // The whole word must match, so global options take their value as a separate word;
            // "--data=DIR" is refused as unknown.
            std::optional<std::string>* target = word == "--config" ? &config : word == "--data" ? &data
                                               : word == "--socket" ? &socket : nullptr;
            if (!target)
                fail(kUsage, "unknown option " + word + " (gvctl --help)");
            if (at + 1 >= words.size())
                fail(kUsage, word + " needs a value");
            *target = words[++at];
        }
        // Without a command the help is printed as for --help, but the status is the usage code,
        // so a script notices the missing command.
        if (at == words.size()) {
            printHelp();
            return kUsage;
        }
        Context context;
        context.data_dir = "data";
        if (config) {
            gvserver::LoadOptions options;
            // The tool needs just the two paths, so an operator who may not read the daemon's
            // secrets can still use its configuration.
            options.read_secrets = false;
            try {
                gvserver::Config loaded = gvserver::load(*config, options);
                context.data_dir = loaded.data_dir;
                context.socket = loaded.control_socket;
            } catch (const gvserver::ConfigError& error) {
                fail(kUsage, error.what());
            }
        }
        // A data folder from the command line also drops the configuration's socket, because that
        // one belongs to another data folder. With "--config FILE --data /x" the socket becomes
        // /x/gvserver.sock, unless --socket names one.
        if (data) {
            context.data_dir = *data;
            if (!socket)
                context.socket.clear();
        }
        if (socket)
            context.socket = *socket;
        // Reached with an empty path when neither the command line nor the configuration gave a
        // socket. This must come after data_dir is final, since the default lies inside it.
        if (context.socket.empty())
            context.socket = context.data_dir / "gvserver.sock";

        const std::string& name = words[at];
        for (const Command& command : kCommands)
            if (name == command.name)
                return runCommand(command, context, std::vector<std::string>(words.begin() + at + 1, words.end()));
        fail(kUsage, "unknown command \"" + name + "\" (gvctl --help)");
    } catch (const Failure& failure) {
        // Failure does not derive from std::exception, so it needs a handler of its own. Messages
        // go to stderr, which keeps them out of a table that is piped elsewhere.
        std::fprintf(stderr, "gvctl: %s\n", failure.message.c_str());
        return failure.code;
    } catch (const gvserver::StoreError& error) {
        // Context::store() converts errors from opening the store; this handler takes those that a
        // query throws later.
        std::fprintf(stderr, "gvctl: %s\n", error.what());
        return kStoreFailed;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gvctl: %s\n", error.what());
        return kStoreFailed;
    }
}
