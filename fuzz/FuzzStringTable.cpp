// Reads arbitrary bytes as a strings file. The load always succeeds; text n
// must be line n of the file as text mode reads it (without its line feed and
// a carriage return before it), cut to STR_MAX_TEXT_LENGTH bytes; lines past
// the file's end and ids outside the table give empty texts.
#include "StringTable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "fuzz_string_table: %s\n", what);
        std::abort();
    }
}

// The first STR_COUNT lines of the input as text mode reads them, each cut to
// the table's limit; lines the input does not have stay empty.
std::array<std::string, STR_COUNT> ExpectedTexts(const uint8_t* data, size_t size)
{
    std::array<std::string, STR_COUNT> texts;
    size_t start = 0;
    for (std::string& text : texts)
    {
        if (start >= size)
            break;
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        const size_t next = end + 1;
        if (end > start && data[end - 1] == '\r')
            --end;
        text.assign(reinterpret_cast<const char*>(data) + start,
                    std::min(end - start, STR_MAX_TEXT_LENGTH));
        start = next;
    }
    return texts;
}

const std::string& InputPath()
{
    static const std::string path = []
    {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zv-fuzz-strings.XXXXXX"
                                                            : "/tmp/zv-fuzz-strings.XXXXXX";
        const int fd = mkstemp(pattern.data());
        Check(fd >= 0, "no temporary file");
        close(fd);
        return pattern;
    }();
    return path;
}

struct Cleanup
{
    ~Cleanup() { unlink(InputPath().c_str()); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The path first, so it is destroyed after the cleanup that removes it.
    const std::string& path = InputPath();
    static Cleanup cleanup;
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr, "the input cannot be written");
    Check(std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0,
          "the input cannot be written");

    StringTable table;
    Check(table.GetText(0).empty(), "a text before the first load");
    Check(table.LoadStringsFile(path), "a readable file did not load");
    const std::array<std::string, STR_COUNT> expected = ExpectedTexts(data, size);
    for (int id = 0; id < STR_COUNT; ++id)
    {
        Check(table.GetText(id) == expected[static_cast<size_t>(id)], "text differs from its line");
    }
    Check(table.GetText(-1).empty() && table.GetText(STR_COUNT).empty(), "text outside the ids");
    return 0;
}
