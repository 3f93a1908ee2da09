#pragma once

#include <string>

// The updater's string table (English).
inline constexpr int IDS_NOT_FROM_CLIENT = 130;
inline constexpr int IDS_CAPTION = 131;
inline constexpr int IDS_CONNECT_FAILED = 132;
inline constexpr int IDS_CONFIG_FAILED = 135;
inline constexpr int IDS_CONNECTING = 136;
inline constexpr int IDS_CANCEL = 137;
inline constexpr int IDS_DOWNLOAD_ERROR = 139;
inline constexpr int IDS_LOCAL_FILE_ERROR = 140;
inline constexpr int IDS_PROCEED = 141;
inline constexpr int IDS_DOWNLOADING = 142;
inline constexpr int IDS_UNPACKING = 143;
inline constexpr int IDS_SERVER_ERROR = 144;
inline constexpr int IDS_REQUESTING = 145;
inline constexpr int IDS_FIRST_CACHED = 130;
inline constexpr int IDS_LAST_CACHED = 145;

// The raw table entry, as the resources hold it; empty for an id the table
// does not hold.
std::string LoadResourceString(int id);

// The process-wide cache of the ids 130 to 145, created on first use; an id
// outside it gives an empty text (and is remembered as empty). Thread-safe.
std::string GetResourceText(int id);
