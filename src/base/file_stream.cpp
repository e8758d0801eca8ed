// file_stream.cpp -- a file that opens only when first used, and the
// atomic replace every rewritten file goes through

#include "base/file_stream.h"

#include <stdarg.h>
#include <string.h>

#include "base/text.h"
#include "platform/platform.h"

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
    if (cl_boundedLength(format, capacity) >= capacity) {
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
    int pathLength = cl_boundedLength(path, 256);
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
