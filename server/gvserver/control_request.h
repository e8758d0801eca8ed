// control_request.h -- one control-socket request line (control_proto.h),
// checked field by field before the daemon acts on it
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gvserver::control {

struct Request {
    enum class Command { Online, Screenshot, Kick, Ban, Unban, Say } command = Command::Online;
    std::string server;
    uint16_t slot = 0;
    bool all_slots = false;           // say ... all
    bool by_identity = false;         // ban identity|address
    std::string value;                // ban: the identity or the address
    uint32_t minutes = 0;             // ban: 0 for good
    int64_t ban_id = 0;               // unban
    std::string text;                 // kick's reason, ban's reason, say's line
};

// False with *error set (for a bad_request answer) when the line is not one
// of the requests control_proto.h lists with its fields well formed.
bool parseRequest(std::string_view line, Request* request, std::string* error);

} // namespace gvserver::control
