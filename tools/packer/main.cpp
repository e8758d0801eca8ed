// main.cpp -- gvpacker: a module file into a module container, and its F line
//
//   gvpacker [--role A|C --version N] [--pairs N] MODULE_FILE CONTAINER_OUT
//       writes the container of MODULE_FILE to CONTAINER_OUT; with a role and
//       a version it also prints the master text's F line for the module
//       file on standard output (the container's figures go to standard
//       error), so a script can take the line as it stands
//   gvpacker --entry A|C VERSION MODULE_FILE
//       prints only the F line: for a module file laid into dll\ as it is
//
// A client names containers "htm\wa<version, six digits>.htm" (agent) and
// "htm\wc<version>.htm" (client); the packer leaves naming to its caller.

#include <stdio.h>
#include <string.h>

#include <string>

#include "container_pack.h"

namespace {

int usage()
{
    fprintf(stderr,
            "usage: gvpacker [--role A|C --version N] [--pairs N] MODULE_FILE CONTAINER_OUT\n"
            "       gvpacker --entry A|C VERSION MODULE_FILE\n");
    return 2;
}

bool readWhole(const char* path, gvpacker::Bytes* out)
{
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    const bool good = !ferror(f);
    fclose(f);
    return good;
}

// The whole text or nothing: a container cut short would be refused by
// every client, so a failed write leaves no file behind.
bool writeWhole(const char* path, const std::string& text)
{
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    bool good = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) good = false;
    if (!good) remove(path);
    return good;
}

// A version or a count: decimal digits only, 1 to 2147483647.
bool positive(const char* text, long* out)
{
    if (!*text || strlen(text) > 10) return false;
    long long v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + (*c - '0');
    }
    if (v < 1 || v > 0x7FFFFFFF) return false;
    *out = static_cast<long>(v);
    return true;
}

bool roleOf(const char* text, char* out)
{
    if (strlen(text) != 1 || (text[0] != 'A' && text[0] != 'C')) return false;
    *out = text[0];
    return true;
}

int printEntry(char role, long version, const char* modulePath, const gvpacker::Bytes& module)
{
    std::string line, why;
    if (!gvpacker::moduleEntryLine(role, static_cast<int32_t>(version), module, &line, &why)) {
        fprintf(stderr, "gvpacker: %s: %s\n", modulePath, why.c_str());
        return 1;
    }
    printf("%s\n", line.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "--entry") == 0) {
        char role = 0;
        long version = 0;
        if (!roleOf(argv[2], &role) || !positive(argv[3], &version)) return usage();
        gvpacker::Bytes module;
        if (!readWhole(argv[4], &module)) {
            fprintf(stderr, "gvpacker: cannot read %s\n", argv[4]);
            return 1;
        }
        return printEntry(role, version, argv[4], module);
    }

    char role = 0;
    long version = 0, pairs = gvpacker::kDefaultParagraphPairs;
    const char* files[2] = {nullptr, nullptr};
    int fileCount = 0;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (strcmp(argv[i], "--role") == 0 && valued) {
            if (!roleOf(argv[++i], &role)) return usage();
        } else if (strcmp(argv[i], "--version") == 0 && valued) {
            if (!positive(argv[++i], &version)) return usage();
        } else if (strcmp(argv[i], "--pairs") == 0 && valued) {
            if (!positive(argv[++i], &pairs)) return usage();
        } else if (argv[i][0] == '-' || fileCount == 2) {
            return usage();
        } else {
            files[fileCount++] = argv[i];
        }
    }
    if (fileCount != 2 || (role != 0) != (version != 0)) return usage();

    gvpacker::Bytes module;
    if (!readWhole(files[0], &module)) {
        fprintf(stderr, "gvpacker: cannot read %s\n", files[0]);
        return 1;
    }
    gvpacker::PackedModule packed;
    std::string why;
    if (!gvpacker::packModule(module, static_cast<size_t>(pairs), &packed, &why)) {
        fprintf(stderr, "gvpacker: %s: %s\n", files[0], why.c_str());
        return 1;
    }
    if (!writeWhole(files[1], packed.container)) {
        fprintf(stderr, "gvpacker: cannot write %s\n", files[1]);
        return 1;
    }
    fprintf(stderr, "gvpacker: %s: %u bytes, compressed to %u in %zu paragraph(s): %s\n", files[0],
            packed.moduleSize, packed.dataSize, packed.paragraphs, files[1]);
    return role ? printEntry(role, version, files[0], module) : 0;
}
