// payload_text.cpp -- the scanner, byte order and hex helpers of the protocol
//
// Written from the protocol, not from the module: the readers match the
// shared run-time formats with this scanner of their own.

#include "payload_text.h"

namespace gvproto {
namespace detail {

// Holds the low-level steps that the payload readers and writers share. On the way in, payloadText
// turns received bytes into a text and scan splits it by a format, handing back raw strings that
// the caller converts and range-checks; on the way out, withKind wraps a text. The character tests
// compare plain ASCII ranges, so the locale has no say in them.
bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One pass without backtracking. Fields are appended, never cleared, and stay after a failure, so
// pass an empty vector and ignore it on false. The format "a%d %s" splits "a-5 x" into "-5" and
// "x".
bool scan(const char* format, const std::string& text, std::vector<std::string>* fields)
{
    size_t t = 0;
    const size_t n = text.size();
    for (const char* f = format; *f; ++f) {
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') ++f;
            if (t >= n || text[t] != *f) return false;
            ++t;
            continue;
        }
        ++f;
        if (*f == 'l') ++f;
        size_t start = t;
        switch (*f) {
        case 'c':
            if (t >= n) return false;
            ++t;
            break;
        case 'd':
            if (t < n && text[t] == '-') ++t;
            if (t >= n || !isDigit(text[t])) return false;
            while (t < n && isDigit(text[t])) ++t;
            break;
        case 'X':
            if (t >= n || !isHex(text[t])) return false;
            while (t < n && isHex(text[t])) ++t;
            break;
        case 's': {
            char stop = f[1];
            if (stop == '%') return false; // two fields without a literal between them
            // The field ends at the first stop character and may be empty; only a %s at the end of
            // the format takes the whole rest.
            size_t end = stop ? text.find(stop, t) : n;
            if (end == std::string::npos) return false;
            t = end;
            break;
        }
        default:
            return false;
        }
        fields->push_back(text.substr(start, t - start));
    }
    // Text left over is a mismatch: "12x" does not fit "%d".
    return t == n;
}

bool payloadText(const Bytes& payload, std::string* text)
{
    if (payload.empty() || payload.back() != 0) return false;
    text->assign(payload.begin(), payload.end() - 1);
    // With no zero inside, callers can use c_str() without losing a tail.
    return text->find('\0') == std::string::npos;
}

uint32_t readBig32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t readLittle32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

std::string hexOf(const uint8_t* bytes, size_t n, const char* digits)
{
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        // High half first; digits must hold 16 characters.
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

std::string hexUpper(const uint8_t* bytes, size_t n)
{
    return hexOf(bytes, n, "0123456789ABCDEF");
}

Bytes withKind(char kind, const std::string& text)
{
    Bytes b;
    b.push_back(static_cast<uint8_t>(kind));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

} // namespace detail
} // namespace gvproto
