// hex_text.h -- upper-case hexadecimal text of bytes, for comparing digests
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

inline std::string hexUpper(const uint8_t* bytes, size_t n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}
