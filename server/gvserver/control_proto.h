// control_proto.h -- gvserver's control socket: what gvctl asks the running
// daemon, and how
//
// A Unix stream socket (the configuration's control_socket, by default
// <data>/gvserver.sock, mode 0660: whoever may write to it is an operator).
// gvctl connects, writes one request line, reads one answer line, and
// closes. A line is fields separated by one TAB and ended by one LF; inside
// a field, '\\', TAB, LF and CR are written as "\\\\", "\\t", "\\n" and "\\r",
// so a reason or a chat line may hold anything. The daemon takes the
// operator's user name from the socket (SO_PEERCRED) for the action's
// reason ("gvctl by <user>").
//
// Requests (first field the command):
//   online                                 players the daemon holds sessions for
//   screenshot  <server> <slot>
//   kick        <server> <slot> <reason>   reason may be empty
//   ban         identity|address <value> <minutes> <reason>   minutes 0: for good
//   unban       <ban id>
//   say         <server> <slot|all> <line>
//
// Answers:
//   ok [fields]                 online: 7 fields per player, in this order:
//                               server, slot, name, identity, address,
//                               stage (joining, hello, scrambled), session id
//                               ban: the new ban's id; screenshot: the
//                               request number; the others: nothing
//   error <code> <message>      code one of the kError* below
//
// A request line longer than kMaxRequest is refused with bad_request and
// the connection closed; an answer is at most kMaxAnswer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gvserver::control {

constexpr size_t kMaxRequest = 4096;
constexpr size_t kMaxAnswer = 1u << 20;
constexpr size_t kOnlineFields = 7;

constexpr const char* kOk = "ok";
constexpr const char* kError = "error";
constexpr const char* kErrorBadRequest = "bad_request";   // unknown command, wrong fields
constexpr const char* kErrorNotFound = "not_found";       // no such server, slot or ban
constexpr const char* kErrorFailed = "failed";            // the daemon could not do it

// One line from its fields, with the LF.
inline std::string encodeLine(const std::vector<std::string>& fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        for (char c : fields[i]) {
            switch (c) {
            case '\\': line += "\\\\"; break;
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
            }
        }
    }
    line += '\n';
    return line;
}

// The fields of one line (with or without its LF). False for a line that
// holds a bare CR or LF, or an escape other than the four above.
inline bool decodeLine(std::string_view line, std::vector<std::string>* fields)
{
    fields->clear();
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    fields->emplace_back();
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields->emplace_back();
        } else if (c == '\\') {
            if (++i == line.size())
                return false;
            switch (line[i]) {
            case '\\': fields->back() += '\\'; break;
            case 't': fields->back() += '\t'; break;
            case 'n': fields->back() += '\n'; break;
            case 'r': fields->back() += '\r'; break;
            default: return false;
            }
        } else if (c == '\n' || c == '\r') {
            return false;
        } else {
            fields->back() += c;
        }
    }
    return true;
}

} // namespace gvserver::control
