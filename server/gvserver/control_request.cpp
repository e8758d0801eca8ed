// control_request.cpp -- the fields of a control request, checked once.
#include "control_request.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "control_proto.h"
#include "gvlink/link_proto.h"

namespace gvserver::control {

namespace {

template <class T>
bool number(const std::string& text, T low, T high, T* out)
{
    if (text.empty() || text.size() > 20) return false;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    *out = value;
    return true;
}

bool isAddress(const std::string& text)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

} // namespace

bool parseRequest(std::string_view line, Request* request, std::string* error)
{
    *request = Request{};
    if (line.size() > kMaxRequest) {
        *error = "the request is longer than " + std::to_string(kMaxRequest) + " bytes";
        return false;
    }
    std::vector<std::string> f;
    if (!decodeLine(line, &f)) {
        *error = "the request line is malformed";
        return false;
    }
    const std::string& command = f[0];
    auto fields = [&](size_t n) {
        if (f.size() == n) return true;
        *error = command + " takes " + std::to_string(n - 1) + " fields, not " + std::to_string(f.size() - 1);
        return false;
    };
    auto slot = [&](const std::string& text) {
        if (number<uint16_t>(text, 0, GVL_MAX_SLOTS - 1, &request->slot)) return true;
        *error = "the slot must be a number from 0 to " + std::to_string(GVL_MAX_SLOTS - 1);
        return false;
    };
    auto text = [&](const std::string& t) {
        if (t.size() > GVL_MAX_TEXT || t.find('\0') != std::string::npos) {
            *error = "the text is longer than " + std::to_string(GVL_MAX_TEXT) + " bytes or holds a zero byte";
            return false;
        }
        request->text = t;
        return true;
    };
    using C = Request::Command;
    if (command == "online") {
        request->command = C::Online;
        return fields(1);
    }
    if (command == "screenshot") {
        request->command = C::Screenshot;
        if (!fields(3)) return false;
        request->server = f[1];
        return slot(f[2]);
    }
    if (command == "kick") {
        request->command = C::Kick;
        if (!fields(4)) return false;
        request->server = f[1];
        return slot(f[2]) && text(f[3]);
    }
    if (command == "say") {
        request->command = C::Say;
        if (!fields(4)) return false;
        request->server = f[1];
        if (f[2] == "all") request->all_slots = true;
        else if (!slot(f[2])) return false;
        if (f[3].empty()) {
            *error = "say needs a line";
            return false;
        }
        return text(f[3]);
    }
    if (command == "ban") {
        request->command = C::Ban;
        if (!fields(5)) return false;
        if (f[1] != "identity" && f[1] != "address") {
            *error = "ban takes identity or address, not " + f[1];
            return false;
        }
        request->by_identity = f[1] == "identity";
        request->value = f[2];
        if (request->value.empty() || request->value.size() > GVL_MAX_PLAYER_ID ||
            (!request->by_identity && !isAddress(request->value))) {
            *error = request->by_identity ? "the identity is empty or too long" : "not an IP address: " + f[2];
            return false;
        }
        if (!number<uint32_t>(f[3], 0, 10u * 525960u, &request->minutes)) {
            *error = "the minutes must be a number from 0 to " + std::to_string(10u * 525960u);
            return false;
        }
        return text(f[4]);
    }
    if (command == "unban") {
        request->command = C::Unban;
        if (!fields(2)) return false;
        if (!number<int64_t>(f[1], 1, INT64_MAX / 2, &request->ban_id)) {
            *error = "the ban id must be a positive number";
            return false;
        }
        return true;
    }
    *error = "unknown command " + command.substr(0, 64);
    return false;
}

} // namespace gvserver::control
