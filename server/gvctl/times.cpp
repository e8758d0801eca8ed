// times.cpp -- gvctl's times: the calendar in UTC, spans back from now

#include "times.h"

#include <ctime>
#include <map>

namespace gvctl {

namespace {

// Reads exactly `count` digits at text[*at].
bool digits(std::string_view text, size_t* at, int count, int* value)
{
    // The length is checked before a character is read, so a text that ends early is refused with
    // *at unmoved.
    if (*at + count > text.size())
        return false;
    *value = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[*at + i];
        if (c < '0' || c > '9')
            return false;
        *value = *value * 10 + (c - '0');
    }
    *at += count;
    return true;
}

bool expect(std::string_view text, size_t* at, char c)
{
    if (*at >= text.size() || text[*at] != c)
        return false;
    ++*at;
    return true;
}

std::optional<int64_t> parseSpan(std::string_view text, int64_t now_ms)
{
    static const std::map<char, int64_t> units = {
        {'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000}, {'w', 7 * 86400000LL}};
    // The shortest span is "-", one digit and a unit. With at most ten digits, even 9999999999
    // weeks is about 6.05e18 ms, so the product below fits an int64_t.
    if (text.size() < 3 || text.size() > 12)
        return std::nullopt;
    auto unit = units.find(text.back());
    if (unit == units.end())
        return std::nullopt;
    int64_t count = 0;
    for (char c : text.substr(1, text.size() - 2)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        count = count * 10 + (c - '0');
    }
    // "-90s" gives a count of 90 and a unit of 1000, so the result is now_ms - 90000.
    return now_ms - count * unit->second;
}

} // namespace

std::optional<int64_t> parseTime(std::string_view text, int64_t now_ms)
{
    if (text == "now")
        return now_ms;
    if (!text.empty() && text[0] == '-')
        return parseSpan(text, now_ms);
    // "now" and spans have returned by here, so the "Z" is dropped from calendar times only:
    // "nowZ" and "-1hZ" are refused.
    if (!text.empty() && text.back() == 'Z')
        text.remove_suffix(1);
    size_t at = 0;
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(text, &at, 4, &year) || !expect(text, &at, '-') || !digits(text, &at, 2, &month) ||
        !expect(text, &at, '-') || !digits(text, &at, 2, &day))
        return std::nullopt;
    // A bare date means midnight, as the clock fields start at 0. Once a "T" follows, hours and
    // minutes are both required and only the seconds may be left out.
    if (at < text.size()) {
        if (!expect(text, &at, 'T') || !digits(text, &at, 2, &hour) || !expect(text, &at, ':') ||
            !digits(text, &at, 2, &minute))
            return std::nullopt;
        if (at < text.size() && (!expect(text, &at, ':') || !digits(text, &at, 2, &second)))
            return std::nullopt;
    }
    // The month has to be checked before timegm, which would turn month 13 into January of the
    // next year and leave the day as it was, so the day check below would not notice.
    if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    time_t seconds = timegm(&calendar);
    // timegm carries 31 February into March; such a day does not exist.
    if (calendar.tm_mday != day)
        return std::nullopt;
    return static_cast<int64_t>(seconds) * 1000;
}

std::string formatTime(int64_t ms)
{
    if (ms == 0)
        return "-";
    // The division drops the milliseconds: 1500 prints as 1970-01-01T00:00:01Z.
    time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm calendar{};
    gmtime_r(&seconds, &calendar);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &calendar);
    return text;
}

} // namespace gvctl
