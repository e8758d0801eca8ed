// times.h -- the times gvctl takes and prints
//
// Taken: "2027-01-04", "2027-01-04T12:00", "2027-01-04T12:00:30" (UTC, an
// optional trailing "Z"), "now", or a span back from now: "-90s", "-30m",
// "-1h", "-2d", "-1w". Printed: "2027-01-04T12:00:30Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gvctl {

// Milliseconds since 1970 (UTC), or nothing for a text that is none of the above.
std::optional<int64_t> parseTime(std::string_view text, int64_t now_ms);
std::string formatTime(int64_t ms);   // "-" for 0

} // namespace gvctl
