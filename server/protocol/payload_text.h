// payload_text.h -- the small readers and writers the protocol's parts share
//
// Private to the library: a scanner for the run-time formats of
// base/shared.h, the one-zero rule of client texts, byte order, hex digits
// and kind-prefixed payloads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gvproto/frames.h"

namespace gvproto {
namespace detail {

bool isHex(char c);
bool isDigit(char c);

// Matches text against one of the shared formats and collects the fields:
// %c one character, %d a signed decimal, %X or %lX hexadecimal digits, %s
// the run up to the format's next literal character (or to the end).
bool scan(const char* format, const std::string& text, std::vector<std::string>* fields);

// A client payload is a text followed by exactly one zero.
bool payloadText(const Bytes& payload, std::string* text);

uint32_t readBig32(const uint8_t* p);
uint32_t readLittle32(const uint8_t* p);

std::string hexOf(const uint8_t* bytes, size_t n, const char* digits);
std::string hexUpper(const uint8_t* bytes, size_t n);

// The kind letter, the text and its zero.
Bytes withKind(char kind, const std::string& text);

} // namespace detail
} // namespace gvproto
