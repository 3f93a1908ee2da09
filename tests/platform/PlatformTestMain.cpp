#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// QSettings fixes the user's configuration folder on first use, so the
// scratch XDG_CONFIG_HOME is set before any test runs.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv_platform_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        return 2;
    setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
    int result = RUN_ALL_TESTS();
    std::filesystem::remove_all(tmpl);
    return result;
}
