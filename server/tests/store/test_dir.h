// test_dir.h -- a fresh folder under the system's temporary folder for one
// test, removed with the object; and small file helpers the tests share
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace gvtest {

// Creates a uniquely named folder and deletes it with its contents when the object goes; the
// helpers write and read whole files. Copying is disabled because two owners would delete the same
// folder.
class TestDir {
public:
    TestDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gvstore-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~TestDir()
    {
        // With an error code remove_all reports failures without a filesystem_error, which must
        // not leave a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& file, const std::string& text, mode_t mode = 0600)
{
    // The temporary stream closes here, flushing the text before the mode changes.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace gvtest
