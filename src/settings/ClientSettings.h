#pragma once

#include "AutostartEntry.h"
#include "PasswordVault.h"
#include "ProfileStore.h"

#include <cstdint>
#include <string>

// A screen rectangle with an exclusive right and bottom edge.
struct DesktopRect
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// Used when no desktop can be asked (no GUI application, tools, tests).
inline constexpr DesktopRect SETTINGS_FALLBACK_DESKTOP{0, 0, 1920, 1080};

inline constexpr int32_t SETTINGS_DEFAULT_PORT = 11758;
inline constexpr int32_t SETTINGS_DEFAULT_REFRESH_TIME = 120;
inline constexpr int32_t SETTINGS_MIN_REFRESH_TIME = 120;
inline constexpr int32_t SETTINGS_MAX_REFRESH_TIME = 1000;
inline constexpr int32_t SETTINGS_MISSING = -1; // the default passed for required integers
inline constexpr int32_t SETTINGS_MESSAGE_DLG_WIDTH = 350;
inline constexpr int32_t SETTINGS_MESSAGE_DLG_HEIGHT = 250;
inline constexpr const char* SETTINGS_DEFAULT_LANGUAGE = "eng";
inline constexpr const char* SETTINGS_ODD_PASSWORD = "(none)";

inline constexpr const char* SETTINGS_SECTION_NETWORK = "Network";
inline constexpr const char* SETTINGS_SECTION_OTHER = "Other";
inline constexpr const char* SETTINGS_SECTION_MESSAGE_DLG = "MessageDlg";
inline constexpr const char* SETTINGS_VALUE_MARK = "LastMessageCheck";
inline constexpr const char* SETTINGS_VALUE_PASSWORD = "Password";

// What a password vault is known to hold for one server and login.
struct VaultRecord
{
    bool known = false;
    std::string server;
    std::string login;
    std::string password; // empty: known to hold none
    // The last save could not use the vault for exactly these values; it is
    // not asked again in this run (the user declined to unlock it).
    bool refused = false;
};

// The client's settings record. Fields bear the names of their stored values.
class ClientSettings
{
public:
    bool Configured = false;
    std::string Address;
    std::string WebServerAddress;
    int32_t Port = SETTINGS_DEFAULT_PORT;
    std::string Login;
    std::string Password; // plain text in memory, scrambled in the profile
    int32_t MessageDlgLeft = 0;
    int32_t MessageDlgRight = 0;
    int32_t MessageDlgTop = 0;
    int32_t MessageDlgBottom = 0;
    int32_t LastMessageCheck = 0;
    bool SwitchInternetOnStart = true;
    bool SwitchInternetOnExit = true;
    bool StartOnSystemLoad = false;
    bool SaveEnteredData = true;
    int32_t RefreshTime = SETTINGS_DEFAULT_REFRESH_TIME;
    std::string LanguageSuffix = SETTINGS_DEFAULT_LANGUAGE;

    // Where the record is persisted; LoadSettings and SaveSettings do nothing
    // without a profile. The autostart entry is optional.
    ProfileStore* profile = nullptr;
    AutostartEntry* autostart = nullptr;
    // Path the autostart entry starts; empty means the running executable.
    std::string executablePath;
    // Where the password is kept apart from the file (a desktop keyring); the
    // file then holds none. Without one, or when it cannot be used, the file
    // holds it scrambled. A password in the file wins on load and moves into
    // the vault at the next save.
    PasswordVault* vault = nullptr;
    VaultRecord vaultRecord;

    explicit ClientSettings(const DesktopRect& desktop = SETTINGS_FALLBACK_DESKTOP);
    ClientSettings(ProfileStore* profileStore, AutostartEntry* autostartEntry,
                   const DesktopRect& desktop = SETTINGS_FALLBACK_DESKTOP);

    void CentreMessageDlgRect(const DesktopRect& desktop);

    // True when every required value was present; stops at the first missing one.
    bool LoadSettings();
    // Writes every stored value except LastMessageCheck: the mark is written
    // only by the fetch that advanced it (SaveMessageMark, under the store
    // lock), so a program that did not fetch can never move it back.
    void SaveSettings();
    // Writes LastMessageCheck; true only when it really reached the profile.
    bool SaveMessageMark();
    // Reads LastMessageCheck again from the profile, picking up what another
    // program wrote; an absent value keeps the mark in memory.
    void ReloadMessageMark();

    // Lookup of a password the file does not hold; true when found.
    bool LoadPasswordFromVault();
    // True when the vault holds Password after this (the file then need not).
    bool SavePasswordToVault();

    static std::string ScramblePassword(const std::string& password);
    static std::string UnscramblePassword(const std::string& text);
};
