// containers.cpp -- the module's small containers and text helpers
//
// Every other Part builds on these, so they accept missing arguments and
// out-of-range indexes quietly (an empty result, never a crash), and every
// text they write is cut to the capacity it is given and terminated.

#include "frame/containers.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

// --- local helpers ---------------------------------------------------------

static int isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ASCII only: the module never depends on the C runtime's locale.
static unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Length of text, but never looking past limit characters (the text may lack
// a terminator inside a fixed field).
static int boundedLength(const char* text, int limit)
{
    int n = 0;
    while (n < limit && text[n] != '\0')
        ++n;
    return n;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// --- TokenList -------------------------------------------------------------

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
            a = lowerAscii(a);
            b = lowerAscii(b);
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

// --- RecordArray -----------------------------------------------------------

void ra_create(RecordArray* ra, int recordSize)
{
    if (!ra)
        return;
    ra->storage = nullptr;
    ra->count = 0;
    ra->recordSize = recordSize < 1 ? 1 : recordSize;
    ra->capacity = 0;
    ra->growth = 4;
}

void* ra_record(const RecordArray* ra, int i)
{
    if (!ra || !ra->storage || i < 0 || i >= ra->count || ra->recordSize < 1)
        return nullptr;
    return static_cast<uint8_t*>(ra->storage) +
           static_cast<size_t>(i) * static_cast<size_t>(ra->recordSize);
}

int ra_append(RecordArray* ra, const void* record)
{
    if (!ra || !record || ra->recordSize < 1 || ra->count < 0)
        return 0;
    const size_t size = static_cast<size_t>(ra->recordSize);

    if (!ra->storage && ra->count > 0)
        return 0; // records in use but nowhere: leave such an array alone

    if (!ra->storage || ra->count >= ra->capacity) {
        int32_t growth = ra->growth < 1 ? 1 : ra->growth;
        int32_t capacity = (ra->storage && ra->capacity > 0) ? ra->capacity : 0;
        int32_t newCapacity;
        if (capacity < growth)
            newCapacity = growth;
        else if (capacity > INT32_MAX / 2)
            return 0;
        else
            newCapacity = capacity * 2;
        if (newCapacity <= ra->count)
            return 0; // an inconsistent array is left as it is
        if (static_cast<size_t>(newCapacity) > SIZE_MAX / size)
            return 0;

        void* storage = malloc(static_cast<size_t>(newCapacity) * size);
        if (!storage)
            return 0;
        if (ra->storage && ra->count > 0)
            memcpy(storage, ra->storage, static_cast<size_t>(ra->count) * size);
        free(ra->storage);
        ra->storage = storage;
        ra->capacity = newCapacity;
    }

    memcpy(static_cast<uint8_t*>(ra->storage) + static_cast<size_t>(ra->count) * size, record,
           size);
    return ++ra->count;
}

void ra_clear(RecordArray* ra)
{
    if (ra)
        ra->count = 0;
}

void ra_destroy(RecordArray* ra)
{
    if (!ra)
        return;
    free(ra->storage);
    ra->storage = nullptr;
    ra->count = 0;
    ra->capacity = 0;
}

// --- FindingTable ----------------------------------------------------------

static FindingEntry* ft_find(const RecordArray* table, int32_t key)
{
    if (!table)
        return nullptr;
    for (int i = 0; i < table->count; ++i) {
        FindingEntry* entry = static_cast<FindingEntry*>(ra_record(table, i));
        if (entry && entry->key == key)
            return entry;
    }
    return nullptr;
}

void ft_record(RecordArray* table, int32_t key, int32_t status)
{
    if (!table || table->recordSize < static_cast<int32_t>(sizeof(FindingEntry)))
        return;
    FindingEntry* entry = ft_find(table, key);
    if (entry) {
        if (status != 0)
            entry->status = status;
        return;
    }
    FindingEntry added = {key, status};
    ra_append(table, &added);
}

int32_t ft_lookup(const RecordArray* table, int32_t key)
{
    if (!table || table->recordSize < static_cast<int32_t>(sizeof(FindingEntry)))
        return -1;
    const FindingEntry* entry = ft_find(table, key);
    return entry ? entry->status : -1;
}

void ft_resetAll(RecordArray* table)
{
    if (!table || table->recordSize < static_cast<int32_t>(sizeof(FindingEntry)))
        return;
    for (int i = 0; i < table->count; ++i) {
        FindingEntry* entry = static_cast<FindingEntry*>(ra_record(table, i));
        if (entry)
            entry->status = 0;
    }
}

// --- FileStream ------------------------------------------------------------

static void fs_clear(FileStream* fs, const char* mode)
{
    memset(fs, 0, sizeof(*fs));
    cl_copyText(fs->mode, mode ? mode : "", static_cast<int>(sizeof(fs->mode)));
}

static void fs_mapSlashes(FileStream* fs)
{
    for (char* p = fs->path; *p; ++p) {
        if (*p == '/')
            *p = '\\';
    }
}

void fs_open(FileStream* fs, const char* mode, const char* format, ...)
{
    if (!fs)
        return;
    fs_clear(fs, mode);
    if (!format)
        return;
    const int capacity = static_cast<int>(sizeof(fs->path));
    if (boundedLength(format, capacity) >= capacity) {
        // Too long to be a format: taken as it stands (and so never formatted).
        cl_copyText(fs->path, format, capacity);
    } else {
        va_list args;
        va_start(args, format);
        vsnprintf(fs->path, sizeof(fs->path), format, args);
        va_end(args);
        fs->path[capacity - 1] = '\0'; // see cl_formatText
    }
    fs_mapSlashes(fs);
}

void fs_openPath(FileStream* fs, const char* mode, const char* path)
{
    if (!fs)
        return;
    fs_clear(fs, mode);
    cl_copyText(fs->path, path ? path : "", static_cast<int>(sizeof(fs->path)));
    fs_mapSlashes(fs);
}

// Opens the file with the stored mode when it is not open yet.
static int fs_ensureOpen(FileStream* fs)
{
    if (fs->file)
        return 1;
    if (fs->path[0] == '\0' || fs->mode[0] == '\0')
        return 0;
    fs->file = plat_fopen(fs->path, fs->mode);
    if (!fs->file)
        return 0;
    fs->linesRead = 0;
    return 1;
}

int fs_exists(FileStream* fs)
{
    if (!fs)
        return 0;
    if (fs->file)
        return 1;
    if (fs->path[0] == '\0')
        return 0;
    FILE* f = plat_fopen(fs->path, "rb");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

int fs_readLine(FileStream* fs, char* buffer, int size, int strip)
{
    if (buffer && size > 0)
        buffer[0] = '\0';
    if (!fs || !buffer || size <= 0)
        return 0;
    if (!fs_ensureOpen(fs))
        return 0;
    if (size == 1) {
        // Room for the terminator only: nothing can be read, but a line is
        // there unless the file has ended.
        int c = fgetc(fs->file);
        if (c == EOF)
            return 0;
        ungetc(c, fs->file);
        ++fs->linesRead;
        return 1;
    }
    if (!fgets(buffer, size, fs->file)) {
        buffer[0] = '\0';
        return 0;
    }
    if (strip) {
        size_t n = strlen(buffer);
        while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n'))
            buffer[--n] = '\0';
    }
    ++fs->linesRead;
    return 1;
}

int fs_printf(FileStream* fs, const char* format, ...)
{
    if (!fs || !format || !fs_ensureOpen(fs))
        return 0;
    va_list args;
    va_start(args, format);
    int written = vfprintf(fs->file, format, args);
    va_end(args);
    return written >= 0 ? 1 : 0;
}

int fs_write(FileStream* fs, const void* data, int length)
{
    if (!fs || length < 0 || (!data && length > 0) || !fs_ensureOpen(fs))
        return 0;
    if (length == 0)
        return 1;
    size_t n = fwrite(data, 1, static_cast<size_t>(length), fs->file);
    return n == static_cast<size_t>(length) ? 1 : 0;
}

int fs_close(FileStream* fs)
{
    if (!fs || !fs->file)
        return 1;
    int result = fclose(fs->file);
    fs->file = nullptr;
    return result == 0 ? 1 : 0;
}

int cl_replaceFile(const char* path, const void* data, int length)
{
    if (!path || path[0] == '\0' || length < 0 || (!data && length > 0))
        return 0;

    // The temporary file lies beside the target, so the final move never
    // crosses a volume.
    static const char kSuffix[] = ".tmp";
    char temp[256 + sizeof(kSuffix)];
    int pathLength = boundedLength(path, 256);
    if (pathLength >= 256)
        return 0;
    memcpy(temp, path, static_cast<size_t>(pathLength));
    memcpy(temp + pathLength, kSuffix, sizeof(kSuffix));

    FILE* f = plat_fopen(temp, "wbc");
    if (!f)
        return 0;
    int ok = 1;
    if (length > 0 && fwrite(data, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length))
        ok = 0;
    if (fflush(f) != 0 || ferror(f))
        ok = 0;
    if (fclose(f) != 0)
        ok = 0;
    if (ok && !plat_replaceFile(temp, path))
        ok = 0;
    if (!ok) {
        plat_deleteFile(temp);
        return 0;
    }
    return 1;
}

// --- text helpers ----------------------------------------------------------

const char* cl_findNoCase(const char* text, const char* needle, int caseSensitive)
{
    if (!text)
        return nullptr;
    if (!needle || needle[0] == '\0')
        return text;
    if (caseSensitive)
        return strstr(text, needle);
    for (const char* p = text; *p; ++p) {
        const char* a = p;
        const char* b = needle;
        while (*a && *b &&
               lowerAscii(static_cast<unsigned char>(*a)) ==
                   lowerAscii(static_cast<unsigned char>(*b))) {
            ++a;
            ++b;
        }
        if (*b == '\0')
            return p;
        if (*a == '\0')
            return nullptr; // the rest of the text is shorter than the needle
    }
    return nullptr;
}

int32_t cl_parseDecimal(const char* text)
{
    if (!text)
        return 0;
    uint32_t value = 0; // wraps: there is no overflow check
    for (const char* p = text; (*p >= '0' && *p <= '9') || *p == '-'; ++p) {
        if (*p != '-')
            value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    return static_cast<int32_t>(value);
}

uint32_t cl_parseHex(const char* text, int maxDigits)
{
    if (!text)
        return 0;
    uint32_t value = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        if (maxDigits > 0 && digits >= maxDigits)
            break;
        int d = hexValue(*p);
        if (d < 0)
            break;
        value = value * 16u + static_cast<uint32_t>(d);
        ++digits;
    }
    return value;
}

const char* cl_hexByte(uint8_t byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    static char s_text[3];
    s_text[0] = kDigits[byte >> 4];
    s_text[1] = kDigits[byte & 0x0F];
    s_text[2] = '\0';
    return s_text;
}

char* cl_copyText(char* dest, const char* src, int capacity)
{
    if (!dest || capacity <= 0)
        return dest;
    if (!src) {
        dest[0] = '\0';
        return dest;
    }
    int n = boundedLength(src, capacity - 1);
    memmove(dest, src, static_cast<size_t>(n)); // a field may be copied onto itself
    dest[n] = '\0';
    return dest;
}

char* cl_appendText(char* dest, const char* src, int capacity)
{
    if (!dest || capacity <= 0)
        return dest;
    int used = boundedLength(dest, capacity - 1);
    dest[used] = '\0';
    if (!src)
        return dest;
    int n = boundedLength(src, capacity - 1 - used);
    memmove(dest + used, src, static_cast<size_t>(n));
    dest[used + n] = '\0';
    return dest;
}

char* cl_formatText(char* dest, int capacity, const char* format, ...)
{
    if (!dest || capacity <= 0)
        return dest;
    if (!format) {
        dest[0] = '\0';
        return dest;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(dest, static_cast<size_t>(capacity), format, args);
    va_end(args);
    // Some runtimes leave a cut text unterminated (and report -1): the cut
    // text stands either way.
    dest[capacity - 1] = '\0';
    return dest;
}

char* cl_formatRuntime(char* dest, int capacity, const char* format, ...)
{
    if (!dest || capacity <= 0)
        return dest;
    va_list args;
    va_start(args, format);
    vsnprintf(dest, static_cast<size_t>(capacity), format ? format : "", args);
    va_end(args);
    dest[capacity - 1] = '\0'; // see cl_formatText
    return dest;
}
