#pragma once

#include "StringId.h"

#include <array>
#include <memory>
#include <string>

class DataFileLocator;

// Longest text kept from one line of a strings file; the rest of the line is
// skipped so that a damaged file cannot take unbounded memory.
inline constexpr size_t STR_MAX_TEXT_LENGTH = 8192;

// The user-visible texts, one per StringId, read from the strings file of the
// language in force. Filled once at start-up, read-only afterwards.
class StringTable
{
public:
    static StringTable& Instance();

    // False when the file cannot be found or opened; the table then stays as it was.
    bool LoadStrings(const DataFileLocator& locator);
    // Reads the given file; the same rules as LoadStrings.
    bool LoadStringsFile(const std::string& path);
    // Empty for an id outside 0..STR_COUNT-1 or before the first load.
    std::string GetText(int id) const;

private:
    std::unique_ptr<std::array<std::string, STR_COUNT>> texts;
};

// The text of an id from the process-wide table.
std::string LoadText(int id);
