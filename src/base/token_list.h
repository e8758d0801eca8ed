// token_list.h -- a text cut into at most 100 tokens without copying it
#pragma once

enum { TOKEN_MAX = 100 };

struct TokenList {
    int count;
    int cut;                      // tokens are terminated in place in the source
    const char* start[TOKEN_MAX]; // inside the source text; never copied
    int length[TOKEN_MAX];
    char following[TOKEN_MAX];    // the character that followed each token
};

// Splits text into tokens (blanks, tabs, CR and LF separate; a token that
// begins with a double quote runs to the next one). With cut set, every token
// is terminated in place; tl_destroy puts the text back as it was.
void tl_split(TokenList* tl, char* text, int cut);
// Start of token i (running on to the end of the source unless cut), or "".
const char* tl_text(const TokenList* tl, int i);
// Copies token i, at most limit characters when limit > 0; always terminates.
void tl_copy(const TokenList* tl, int i, char* dest, int limit);
// Compares token i with word (length 0: whole token; else that many leading
// characters), ignoring case unless caseSensitive. False for a missing word.
int tl_equals(const TokenList* tl, const char* word, int i, int caseSensitive, int length);
// Puts back the character after token i, or after every token when i < 0.
void tl_restore(TokenList* tl, int i);
// Restores every token of a cut list and empties it.
void tl_destroy(TokenList* tl);
