// Loads the settings record from a profile holding arbitrary values. The input
// is the profile as text, one value a line:
//   Section/Name=i<decimal>   an integer (wrapped to 32 bits)
//   Section/Name=s<bytes>     a string, the rest of the line
// so any value may be absent, of the other type, or hold anything. The record
// after the load must match the documented steps (read in order, stop at the
// first missing required value, RefreshTime clamped to its range), the load
// must not write to the profile, and a record that loaded completely must save
// and load back to the same record.
#include "CMemoryProfileStore.h"
#include "ClientSettings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Stops the run with abort, which the fuzzer records as a crash, after writing the reason to
// stderr.
void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "fuzz_settings: %s\n", what);
        std::abort();
    }
}

// Lines without a slash, without a '=' after it, or with nothing after the '=' are skipped. A
// value given twice keeps the later one. For example "Network/Port=i8080" stores the integer 8080
// under section "Network" and name "Port".
void ParseProfile(const std::string& text, CMemoryProfileStore& store)
{
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // For a last line without a line feed, end equals the text's size, so pos goes one past it
        // and ends the loop.
        pos = end + 1;
        const size_t slash = line.find('/');
        // The search starts at the slash, so the name runs from the first slash to the first '='
        // after it. If there is no slash the line is skipped anyway.
        const size_t equals = line.find('=', slash == std::string::npos ? 0 : slash);
        if (slash == std::string::npos || equals == std::string::npos || equals + 1 >= line.size())
            continue;
        const std::string section = line.substr(0, slash);
        const std::string name = line.substr(slash + 1, equals - slash - 1);
        // The value follows the type letter and may be empty: "A/B=s" stores an empty string.
        const std::string value = line.substr(equals + 2);
        // Any type letter other than 'i' or 's' drops the line.
        if (line[equals + 1] == 'i')
        {
            // strtoll gives 0 for text with no digits and saturates on overflow. The result is
            // then wrapped to 32 bits: "i4294967297" stores 1 and "i-1" stores -1.
            const long long n = std::strtoll(value.c_str(), nullptr, 10);
            store.values[{section, name}] =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(n)));
        }
        else if (line[equals + 1] == 's')
        {
            store.values[{section, name}] = value;
        }
    }
}

// The documented load, step by step, on a copy of the record.
bool ExpectedLoad(CMemoryProfileStore& p, ClientSettings& s)
{
    // The sentinel is also the default, so a profile that stores SETTINGS_MISSING itself reads as
    // missing.
    const int32_t missing = SETTINGS_MISSING;
    // Both addresses are read before any required value, so even a load that stops at Port has
    // them.
    s.Address = p.GetProfileString("Network", "Address", "");
    s.WebServerAddress = p.GetProfileString("Network", "WebServerAddress", "");
    const int32_t port = p.GetProfileInt("Network", "Port", missing);
    if (port == missing)
        return false;
    s.Port = port;
    // The sentinel stays in the record when the value is missing; the main check relies on this.
    s.RefreshTime = p.GetProfileInt("Network", "RefreshTime", missing);
    if (s.RefreshTime == missing)
        return false;
    s.RefreshTime = s.RefreshTime < SETTINGS_MIN_REFRESH_TIME   ? SETTINGS_MIN_REFRESH_TIME
                    : s.RefreshTime > SETTINGS_MAX_REFRESH_TIME ? SETTINGS_MAX_REFRESH_TIME
                                                                : s.RefreshTime;
    // An empty Login, like an empty Password, stops the load just as a missing one does.
    s.Login = p.GetProfileString("Network", "Login", "");
    if (s.Login.empty())
        return false;
    const std::string scrambled = p.GetProfileString("Network", "Password", "");
    if (scrambled.empty())
        return false;
    s.Password = ClientSettings::UnscramblePassword(scrambled);
    // The loop goes over the three flags through pointers; the profile name is chosen by which
    // flag the pointer is. Any non-zero value means true.
    for (bool* flag : {&s.SwitchInternetOnStart, &s.SwitchInternetOnExit, &s.StartOnSystemLoad})
    {
        const char* name = flag == &s.SwitchInternetOnStart  ? "SwitchInternetOnStart"
                           : flag == &s.SwitchInternetOnExit ? "SwitchInternetOnExit"
                                                             : "StartOnSystemLoad";
        const int32_t v = p.GetProfileInt("Other", name, missing);
        if (v == missing)
            return false;
        *flag = v != 0;
    }
    // An empty or missing suffix keeps the record's default, which is why the main check expects a
    // suffix that is never empty.
    const std::string suffix = p.GetProfileString("Other", "LanguageSuffix", "");
    if (!suffix.empty())
        s.LanguageSuffix = suffix;
    int32_t* edges[] = {&s.MessageDlgLeft, &s.MessageDlgRight, &s.MessageDlgTop,
                        &s.MessageDlgBottom};
    const char* names[] = {"Left", "Right", "Top", "Bottom"};
    for (int i = 0; i < 4; ++i)
    {
        *edges[i] = p.GetProfileInt("MessageDlg", names[i], missing);
        if (*edges[i] == missing)
            return false;
    }
    // The mark is optional and reads as 0 when it is missing.
    s.LastMessageCheck = p.GetProfileInt("MessageDlg", SETTINGS_VALUE_MARK, 0);
    return true;
}

// Compares every field the load or the save can touch.
bool SameRecord(const ClientSettings& a, const ClientSettings& b)
{
    return a.Configured == b.Configured && a.Address == b.Address &&
           a.WebServerAddress == b.WebServerAddress && a.Port == b.Port && a.Login == b.Login &&
           a.Password == b.Password && a.MessageDlgLeft == b.MessageDlgLeft &&
           a.MessageDlgRight == b.MessageDlgRight && a.MessageDlgTop == b.MessageDlgTop &&
           a.MessageDlgBottom == b.MessageDlgBottom && a.LastMessageCheck == b.LastMessageCheck &&
           a.SwitchInternetOnStart == b.SwitchInternetOnStart &&
           a.SwitchInternetOnExit == b.SwitchInternetOnExit &&
           a.StartOnSystemLoad == b.StartOnSystemLoad && a.SaveEnteredData == b.SaveEnteredData &&
           a.RefreshTime == b.RefreshTime && a.LanguageSuffix == b.LanguageSuffix;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CMemoryProfileStore profile;
    ParseProfile(std::string(reinterpret_cast<const char*>(data), size), profile);
    // A copy of the parsed values, so that any write by the load can be detected.
    const auto before = profile.values;

    ClientSettings settings(&profile, nullptr);
    const bool loaded = settings.LoadSettings();
    Check(profile.values == before, "the load wrote to the profile");

    // Default-constructed, so the fields an early stop never reaches keep the same defaults as the
    // record being tested.
    ClientSettings expected;
    const bool expectedLoaded = ExpectedLoad(profile, expected);
    Check(loaded == expectedLoaded, "load result");
    Check(SameRecord(settings, expected), "record after the load");
    // A load that stopped at RefreshTime leaves the sentinel; any other outcome must be inside the
    // range.
    Check(settings.RefreshTime == SETTINGS_MISSING ||
              (settings.RefreshTime >= SETTINGS_MIN_REFRESH_TIME &&
               settings.RefreshTime <= SETTINGS_MAX_REFRESH_TIME),
          "RefreshTime outside its range");
    Check(!settings.LanguageSuffix.empty(), "empty language suffix");
    // Every password the load produced must come back unchanged after scrambling and unscrambling.
    Check(ClientSettings::UnscramblePassword(ClientSettings::ScramblePassword(settings.Password)) ==
              settings.Password,
          "password does not survive scrambling");

    // Only a complete load is saved and loaded back, because a partial record may lack required
    // values.
    if (loaded)
    {
        CMemoryProfileStore saved;
        // The save goes to an empty store, so the fuzzed profile is left unchanged and the reload
        // sees only what was saved.
        settings.profile = &saved;
        settings.SaveSettings();
        // The mark is written by its own call; SameRecord compares LastMessageCheck, so the reload
        // needs it.
        Check(settings.SaveMessageMark(), "the mark was not saved");
        ClientSettings back(&saved, nullptr);
        Check(back.LoadSettings(), "a saved record does not load");
        Check(SameRecord(settings, back), "a saved record loads differently");
    }
    return 0;
}
