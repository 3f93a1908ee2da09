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
// What one entry may add to the archive beyond its data: its name twice (the
// local header and the central directory), the fixed header fields, extra
// fields and a data descriptor.
inline constexpr uint64_t UPD_MAX_ENTRY_OVERHEAD = 2 * (UPD_MAX_PATH_LENGTH + 1024);
// An archive larger than this could never be unpacked within the caps above:
// the download ends as a failure as soon as it gets past it.
inline constexpr uint64_t UPD_MAX_ARCHIVE_SIZE =
    UPD_MAX_TOTAL_SIZE + UPD_MAX_ENTRIES * UPD_MAX_ENTRY_OVERHEAD;
// The journal names every move once; a longer one was not written by us.
inline constexpr uint64_t UPD_MAX_JOURNAL_SIZE =
    UPD_MAX_ENTRIES * (UPD_MAX_PATH_LENGTH + 32) + 4096;

// Modes of the files an archive brings without Unix modes of their own (a
// zip made on Windows): the client must stay executable.
inline constexpr unsigned UPD_NEW_FILE_MODE = 0644;
inline constexpr unsigned UPD_NEW_PROGRAM_MODE = 0755;
inline constexpr unsigned UPD_NEW_FOLDER_MODE = 0755;

// Test hooks read from the environment: a lower archive cap (never a higher
// one) and a pause after each unpacked or moved entry, so tests can catch
// the unpacking midway.
inline constexpr const char* UPD_ENV_ARCHIVE_CAP = "ZV_TEST_ARCHIVE_CAP";
inline constexpr const char* UPD_ENV_STEP_MS = "ZV_TEST_UNPACK_STEP_MS";
inline constexpr long UPD_MAX_TEST_STEP_MS = 1000;
// The dialog rewrites this file (by rename) after every change it shows:
// the status line, the button text, and "enabled" or "disabled".
inline constexpr const char* UPD_ENV_STATE_FILE = "ZV_TEST_STATE_FILE";

// Ed25519 (libsodium) sizes for the signed mode.
inline constexpr size_t UPD_PUBLIC_KEY_BYTES = 32;
inline constexpr size_t UPD_SIGNATURE_BYTES = 64;
