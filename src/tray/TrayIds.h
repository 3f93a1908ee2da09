#pragma once

// Icons of the client, by their resource ids.
enum TrayIconId : int
{
    IDI_MAIN = 128,
    IDI_DISCONNECTED = 130,
    IDI_INTERNET_OFF = 132,
    IDI_INTERNET_ON = 133,
};

// Commands of the popup menu.
enum TrayCommand : int
{
    ID_NONE = 0,
    ID_ONOFF = 32777,
    ID_ZERKONWEB = 32778,
    ID_MESSAGES = 32779,
    ID_SETTINGS = 32780,
    ID_ABOUT = 32781,
    ID_EXIT = 32782,
};

// Results of the tray icon's shell operations.
enum : int
{
    TRAY_DONE = 0,
    TRAY_REFUSED = 1,
    TRAY_ALREADY_ADDED = 2,
    TRAY_NOT_ADDED = 3,
};

// What the tray and the notification take, in characters; longer texts are
// cut at a character boundary.
inline constexpr int TRAY_TOOLTIP_MAX_CHARS = 127;
inline constexpr int TRAY_BALLOON_TITLE_MAX_CHARS = 63;
inline constexpr int TRAY_BALLOON_TEXT_MAX_CHARS = 255;
inline constexpr int TRAY_BALLOON_TIMEOUT_MS = 15000;

inline constexpr const char* TRAY_ICON_RESOURCE_MAIN = ":/icons/zerkon_vistel.svg";
inline constexpr const char* TRAY_ICON_RESOURCE_DISCONNECTED = ":/icons/disconnected.svg";
inline constexpr const char* TRAY_ICON_RESOURCE_INTERNET_OFF = ":/icons/connected_off.svg";
inline constexpr const char* TRAY_ICON_RESOURCE_INTERNET_ON = ":/icons/connected_on.svg";
