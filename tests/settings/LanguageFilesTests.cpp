/*
 * Checks each shipped language file, once per suffix. The file must have one newline-terminated
 * line per text id and no carriage returns, and it must load into a StringTable with no empty
 * text. Only the outdated-version text may carry format directives: exactly two %s plus any %%
 * escapes. The cabinet path text must begin with '/'.
 */
#include "StringTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace
{
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

class LanguageFile : public ::testing::TestWithParam<const char*>
{
};

TEST_P(LanguageFile, HasEveryTextAndASafeVersionFormat)
{
    std::string path = std::string(ZV_RESOURCES_DIR) + "/language_" + GetParam() + ".msd";
    std::string bytes = ReadAll(path);
    ASSERT_FALSE(bytes.empty()) << path;

    size_t lines = 0;
    for (char c : bytes)
        lines += c == '\n';
    EXPECT_EQ(lines, static_cast<size_t>(STR_COUNT));
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(bytes.find('\r'), std::string::npos);

    StringTable table;
    ASSERT_TRUE(table.LoadStringsFile(path));
    for (int id = 0; id < STR_COUNT; ++id)
        EXPECT_FALSE(table.GetText(id).empty()) << id;

    // Used as a format string: exactly two %s and no other directive.
    std::string format = table.GetText(STR_OUTDATED_FORMAT);
    int placeholders = 0;
    for (size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] != '%')
            continue;
        // A '%' as the last byte would leave a dangling directive, so it fails here.
        ASSERT_LT(i + 1, format.size());
        if (format[i + 1] == 's')
            ++placeholders;
        else
            EXPECT_EQ(format[i + 1], '%') << format;
        // Skip the directive's second byte so "%%" counts only once.
        ++i;
    }
    EXPECT_EQ(placeholders, 2);
    for (int id = 0; id < STR_COUNT; ++id)
    {
        if (id == STR_OUTDATED_FORMAT)
            continue;
        EXPECT_EQ(table.GetText(id).find('%'), std::string::npos) << id;
    }
    EXPECT_EQ(table.GetText(STR_CABINET_PATH).front(), '/');
}

INSTANTIATE_TEST_SUITE_P(Shipped, LanguageFile, ::testing::Values("eng", "rus"));
