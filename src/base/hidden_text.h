// hidden_text.h -- texts the module builds at run time
//
// Some names and messages must not stand in the binary as plain strings.
// GV_HIDDEN encodes a literal at compile time; gv_reveal decodes it into a
// caller's buffer when it is used. Every such text goes through here.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace gv_hidden {

constexpr uint8_t keyAt(size_t i, size_t n)
{
    return static_cast<uint8_t>(0x5Au ^ (i * 37u) ^ (n * 11u));
}

template <size_t N>
struct Encoded {
    uint8_t bytes[N];
    constexpr explicit Encoded(const char (&s)[N]) : bytes{}
    {
        for (size_t i = 0; i < N; ++i)
            bytes[i] = static_cast<uint8_t>(static_cast<uint8_t>(s[i]) ^ keyAt(i, N));
    }
    static constexpr size_t size = N; // terminator included
};

// Decodes into out (capacity bytes, always terminated); returns out.
template <size_t N>
char* reveal(const Encoded<N>& e, char* out, size_t capacity)
{
    if (capacity == 0) return out;
    size_t n = N < capacity ? N : capacity;
    // Read through volatile so the compiler cannot fold the decoded text
    // back into the binary as constants.
    const volatile uint8_t* bytes = e.bytes;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(bytes[i] ^ keyAt(i, N));
    out[n - 1] = 0;
    return out;
}

// A decoded text on the stack of the caller, alive for one full expression
// or as long as the object lives.
template <size_t N>
struct Revealed {
    char text[N];
    explicit Revealed(const Encoded<N>& e) { reveal(e, text, N); }
    operator const char*() const { return text; }
    const char* c_str() const { return text; }
};

} // namespace gv_hidden

// GV_HIDDEN("text") yields a gv_hidden::Revealed holding the decoded text;
// only the encoded bytes are stored in the binary.
#define GV_HIDDEN(literal)                                                                  \
    ([]() {                                                                                 \
        static constexpr gv_hidden::Encoded<sizeof(literal)> enc_{literal};                 \
        return gv_hidden::Revealed<sizeof(literal)>(enc_);                                  \
    }())
