// token_list.cpp -- cutting a text into tokens without copying it
//
// Missing arguments and out-of-range indexes give an empty result, never a
// crash: the text may come from a packet or a file.

#include "base/token_list.h"

#include <string.h>

#include "base/text.h"

static int isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void tl_split(TokenList* tl, char* text, int cut)
{
    if (!tl)
        return;
    tl->count = 0;
    tl->cut = cut ? 1 : 0;
    if (!text)
        return;

    char* p = text;
    for (;;) {
        while (isSeparator(*p))
            ++p;

        char* start;
        char* end;
        if (*p == '"') {
            // A quoted token may be empty and may be unclosed.
            start = p + 1;
            end = start;
            while (*end != '\0' && *end != '"')
                ++end;
        } else {
            start = p;
            end = start;
            while (*end != '\0' && !isSeparator(*end))
                ++end;
            if (end == start)
                break; // nothing but the terminator is left
        }

        if (tl->count >= TOKEN_MAX)
            break;

        int i = tl->count++;
        tl->start[i] = start;
        tl->length[i] = static_cast<int>(end - start);
        tl->following[i] = *end;
        if (tl->cut)
            *end = '\0';

        // Step over a closing quote or one separator, never over the end.
        p = (tl->following[i] != '\0') ? end + 1 : end;
    }
}

static int validToken(const TokenList* tl, int i)
{
    return tl && i >= 0 && i < TOKEN_MAX && i < tl->count;
}

const char* tl_text(const TokenList* tl, int i)
{
    if (!validToken(tl, i))
        return "";
    return tl->start[i];
}

void tl_copy(const TokenList* tl, int i, char* dest, int limit)
{
    if (!dest)
        return;
    dest[0] = '\0';
    if (!validToken(tl, i))
        return;
    int n = tl->length[i];
    if (limit > 0 && n > limit)
        n = limit;
    memmove(dest, tl->start[i], static_cast<size_t>(n));
    dest[n] = '\0';
}

int tl_equals(const TokenList* tl, const char* word, int i, int caseSensitive, int length)
{
    if (!word)
        return 0;
    const char* token = "";
    int tokenLength = 0;
    if (validToken(tl, i)) {
        token = tl->start[i];
        tokenLength = tl->length[i];
    }

    int wordLength = static_cast<int>(strlen(word));
    int n;
    if (length <= 0) {
        if (tokenLength != wordLength)
            return 0;
        n = wordLength;
    } else {
        // Leading characters only; a side that is shorter than length must
        // end where the other does, as strncmp would see it.
        n = length;
        if (tokenLength < n || wordLength < n) {
            if (tokenLength != wordLength)
                return 0;
            n = tokenLength;
        }
    }

    for (int k = 0; k < n; ++k) {
        unsigned char a = static_cast<unsigned char>(token[k]);
        unsigned char b = static_cast<unsigned char>(word[k]);
        if (!caseSensitive) {
            a = cl_lowerAscii(a);
            b = cl_lowerAscii(b);
        }
        if (a != b)
            return 0;
    }
    return 1;
}

void tl_restore(TokenList* tl, int i)
{
    if (!tl)
        return;
    if (i < 0) {
        for (int k = 0; k < tl->count && k < TOKEN_MAX; ++k)
            tl_restore(tl, k);
        return;
    }
    if (!validToken(tl, i))
        return;
    // Written only when it differs: a list made without the cut flag never
    // changed the text, which may then be read-only.
    char* end = const_cast<char*>(tl->start[i]) + tl->length[i];
    if (*end != tl->following[i])
        *end = tl->following[i];
}

void tl_destroy(TokenList* tl)
{
    if (!tl)
        return;
    if (tl->cut)
        tl_restore(tl, -1);
    tl->count = 0;
    tl->cut = 0;
}
