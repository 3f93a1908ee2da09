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
        while ((c = std::getc(f)) != EOF && c != '\n')
        {
            if (text.size() < STR_MAX_TEXT_LENGTH)
                text += static_cast<char>(c);
        }
        // Lines may end in CR LF; a last line without LF may still end in CR.
        if (!text.empty() && text.back() == '\r')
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
