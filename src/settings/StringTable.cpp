#include "StringTable.h"

#include "DataFileLocator.h"
#include "RegularFile.h"

#include <cstdio>
#include <unistd.h>

StringTable& StringTable::Instance()
{
    static StringTable table;
    return table;
}

bool StringTable::LoadStrings(const DataFileLocator& locator)
{
    std::string path = locator.ResolveDataFile(StringsFile);
    if (path.empty())
        return false;
    return LoadStringsFile(path);
}

bool StringTable::LoadStringsFile(const std::string& path)
{
    // Only a regular file: a FIFO of that name must not block the start.
    const int fd = OpenRegularFile(path);
    if (fd < 0)
        return false;
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr)
    {
        close(fd);
        return false;
    }

    auto fresh = std::make_unique<std::array<std::string, STR_COUNT>>();
    for (std::string& text : *fresh)
    {
        int c = EOF;
        // Whether the line's last byte so far is a CR that was kept: only a CR
        // that ends the line is dropped, never one a cut text happens to end on.
        bool endsInKeptCr = false;
        while ((c = std::getc(f)) != EOF && c != '\n')
        {
            const bool kept = text.size() < STR_MAX_TEXT_LENGTH;
            if (kept)
                text += static_cast<char>(c);
            endsInKeptCr = kept && c == '\r';
        }
        // Lines may end in CR LF; a last line without LF may still end in CR.
        if (endsInKeptCr)
            text.pop_back();
        if (c == EOF)
            break;
    }
    std::fclose(f);
    texts = std::move(fresh);
    return true;
}

std::string StringTable::GetText(int id) const
{
    if (id < 0 || id >= STR_COUNT || !texts)
        return {};
    return (*texts)[static_cast<size_t>(id)];
}

std::string LoadText(int id)
{
    return StringTable::Instance().GetText(id);
}
