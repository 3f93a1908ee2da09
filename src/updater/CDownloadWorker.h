#pragma once

#include "CArchiveExtractor.h"
#include "CMessageTarget.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What the worker needs to know about the run.
struct CDownloadConfig
{
    std::string ServerAddress;
    std::string ObjectPrefix = "/";
    std::string ArchiveName;
    // The program folder: the archive is written, unpacked and deleted here.
    std::string folder = ".";
    // Ed25519 public key; empty: archives are not signed.
    std::vector<uint8_t> publicKey;
    ArchiveLimits limits;
    // The program started from the folder after the update.
    std::string clientProgram = UPD_CLIENT_PROGRAM;
    // Raised when the process must end (SIGTERM, SIGHUP): a download stops
    // as the button stops it, the unpacking is undone, the client is not
    // started.
    const std::atomic<bool>* endFlag = nullptr;
    // Tests: a pause after each entry unpacked or moved.
    std::chrono::milliseconds stepPause{0};
    // The pauses between the steps, so the user can read each one.
    std::chrono::milliseconds sessionPause{700};
    std::chrono::milliseconds requestPause{1000};
    std::chrono::milliseconds downloadPause{300};
    std::chrono::milliseconds unpackPause{700};
    std::chrono::milliseconds donePause{1000};
};

// Downloads the archive over HTTP (libcurl, port 80), unpacks it safely and
// reports each step to its target. Runs on its own thread; shares only the
// stop flag with the dialog.
class CDownloadWorker
{
public:
    CDownloadWorker(CDownloadConfig config, CMessageTarget& target, std::atomic<bool>& stopFlag);

    // The whole download; returns when the worker has ended.
    void Run();
    // Set as the last act of Run: nothing more will be sent.
    bool IsFinished() const { return finished.load(); }

    // floor(total * 100 / length), 0 to 100, for any 64-bit sizes.
    static int64_t Percent(uint64_t total, uint64_t length);
    // libcurl's global set-up, once per process; call before the first thread.
    static void InitLibrary();

    // Result of one transfer, for the worker and the signature fetch.
    struct Transfer;

private:
    CDownloadConfig config;
    CMessageTarget& target;
    std::atomic<bool>& stopFlag;
    std::atomic<bool> finished{false};

    void RunSteps();
    // A stop by the button or the end of the process.
    bool Stopping() const;
    bool Ending() const;
    void Pause(std::chrono::milliseconds ms);
    void Fail(int64_t error, int64_t status = 0);
    std::string ArchivePath() const;
    bool FetchSignature(std::vector<uint8_t>& signature);
    bool Acknowledge();
};
