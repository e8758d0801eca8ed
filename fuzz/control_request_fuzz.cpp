// control_request_fuzz.cpp -- the daemon's parsing of a control-socket
// request line, fed arbitrary bytes
//
// Whatever arrives, parsing must not crash or overrun; a request it takes
// must hold fields within the bounds the daemon relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control_request.h"
#include "gvlink/link_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    gvserver::control::Request request;
    std::string error;
    if (gvserver::control::parseRequest(line, &request, &error)) {
        if (request.slot >= GVL_MAX_SLOTS || request.text.size() > GVL_MAX_TEXT ||
            request.value.size() > GVL_MAX_PLAYER_ID)
            std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
