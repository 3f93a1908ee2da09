#pragma once

#include <cstddef>
#include <cstdint>

// Notifications from the download worker to the dialog, numbered like the
// window messages they stand for.
inline constexpr uint32_t WM_USER = 0x400;
inline constexpr uint32_t WM_UPDATE_PROGRESS = WM_USER + 1;
inline constexpr uint32_t WM_UPDATE_ERROR = WM_USER + 2;

// wParam of WM_UPDATE_PROGRESS.
inline constexpr int64_t UPD_PROGRESS_DOWNLOADING = 0; // lParam: percent received
inline constexpr int64_t UPD_PROGRESS_UNPACKING = 1;
inline constexpr int64_t UPD_PROGRESS_DONE = 2;
inline constexpr int64_t UPD_PROGRESS_REQUESTING = 3;
// Without a usable Content-Length there is no percentage: lParam is the
// number of bytes received so far.
inline constexpr int64_t UPD_PROGRESS_RECEIVED = 4;

// lParam of WM_UPDATE_ERROR (wParam: the HTTP status for UPD_ERR_STATUS).
inline constexpr int64_t UPD_ERR_CONNECT = 1;
inline constexpr int64_t UPD_ERR_STATUS = 2;
inline constexpr int64_t UPD_ERR_LOCAL_FILE = 4;
inline constexpr int64_t UPD_ERR_DOWNLOAD = 5;

inline constexpr const char* UPD_USER_AGENT = "Zerkon Vistel Update";
inline constexpr const char* UPD_ACCEPT_TYPE = "application/zip";
inline constexpr const char* UPD_OBJECT_PREFIX = "/";
inline constexpr const char* UPD_ARCHIVE_PREFIX = "zerkon_vistel-";
inline constexpr const char* UPD_ARCHIVE_SUFFIX = ".zip";
inline constexpr const char* UPD_SIGNATURE_SUFFIX = ".sig";
inline constexpr const char* UPD_CLIENT_PROGRAM = "zerkon_vistel";
inline constexpr long UPD_HTTP_PORT = 80;
// The body goes through one buffer of this size into the file.
inline constexpr size_t UPD_BUFFER_SIZE = 16384;
// The address buffer of the settings read holds this many bytes.
inline constexpr size_t UPD_MAX_ADDRESS_LENGTH = 2047;
// The single-instance wait tries the lock once per round.
inline constexpr int UPD_LOCK_ROUND_MS = 100;
// The dialog's stop wait polls the flag this often.
inline constexpr int UPD_STOP_POLL_MS = 100;
// A transfer that moves less than one byte per second for this long is a
// failed download, so a silent server cannot keep the dialog forever.
inline constexpr long UPD_STALL_SECONDS = 60;
inline constexpr long UPD_CONNECT_TIMEOUT_SECONDS = 30;

// The unpacking limits: the archive comes over plain HTTP and is untrusted.
inline constexpr uint64_t UPD_MAX_ENTRIES = 10000;
inline constexpr uint64_t UPD_MAX_TOTAL_SIZE = 512ull * 1024 * 1024;
inline constexpr uint64_t UPD_RATIO_MIN_ENTRY_SIZE = 1024ull * 1024;
inline constexpr uint64_t UPD_MAX_RATIO = 100;
inline constexpr size_t UPD_MAX_PATH_LENGTH = 4096;

// Ed25519 (libsodium) sizes for the signed mode.
inline constexpr size_t UPD_PUBLIC_KEY_BYTES = 32;
inline constexpr size_t UPD_SIGNATURE_BYTES = 64;
