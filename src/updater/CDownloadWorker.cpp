#include "CDownloadWorker.h"

#include "CSignatureCheck.h"
#include "RegularFile.h"
#include "UpdaterDefs.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
constexpr std::chrono::milliseconds UPD_PAUSE_SLICE{10};

struct CurlDeleter
{
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlDeleter>;
using CurlListPtr = std::unique_ptr<curl_slist, CurlDeleter>;
} // namespace

// One GET: the archive into its file through the buffer, or the signature
// into memory.
struct CDownloadWorker::Transfer
{
    CDownloadWorker* worker = nullptr;
    CURL* curl = nullptr;
    bool toFile = true;
    std::string path;
    int fd = -1;
    bool responded = false; // the final status line and headers were read
    long status = 0;
    int64_t length = -1; // a usable Content-Length, else -1
    uint64_t total = 0;  // bytes written to the file
    size_t filled = 0;
    unsigned char buffer[UPD_BUFFER_SIZE];
    std::vector<uint8_t> memory;
    int64_t failure = 0; // UPD_ERR_* decided inside a callback
    bool stopped = false;

    // The response's head is complete: decide whether its body is wanted.
    bool BeginBody()
    {
        if (!toFile)
        {
            // A missing signature is a failed download like any other.
            if (status != 200)
                failure = UPD_ERR_DOWNLOAD;
            return status == 200;
        }
        if (status != 200)
        {
            failure = UPD_ERR_STATUS;
            return false;
        }
        curl_off_t declared = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
            declared > 0)
            length = declared;
        // More than could ever be unpacked: not worth a byte of the disk.
        if (length > 0 && static_cast<uint64_t>(length) > worker->config.limits.maxArchiveSize)
        {
            failure = UPD_ERR_DOWNLOAD;
            return false;
        }
        // No following of links: an existing symbolic link of that name in
        // the program folder makes the creation fail.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
        {
            failure = UPD_ERR_LOCAL_FILE;
            return false;
        }
        worker->target.SendMessage(
            WM_UPDATE_PROGRESS, length > 0 ? UPD_PROGRESS_DOWNLOADING : UPD_PROGRESS_RECEIVED, 0);
        worker->Pause(worker->config.downloadPause);
        return true;
    }

    // Writes what the buffer holds and reports the progress.
    bool Flush()
    {
        if (!WriteAll(fd, buffer, filled))
        {
            failure = UPD_ERR_DOWNLOAD;
            return false;
        }
        total += filled;
        filled = 0;
        if (length > 0)
            worker->target.PostMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_DOWNLOADING,
                                       Percent(total, static_cast<uint64_t>(length)));
        else
            worker->target.PostMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_RECEIVED,
                                       static_cast<int64_t>(total));
        return true;
    }

    bool Receive(const char* data, size_t size)
    {
        if (!responded)
            return false;
        if (worker->Stopping())
        {
            stopped = true;
            return false;
        }
        if (!toFile)
        {
            if (memory.size() + size > UPD_SIGNATURE_BYTES)
            {
                failure = UPD_ERR_DOWNLOAD;
                return false;
            }
            memory.insert(memory.end(), data, data + size);
            return true;
        }
        // A body without a length (or a longer one than declared) ends as a
        // failure as soon as it passes the cap.
        if (size > worker->config.limits.maxArchiveSize - total - filled)
        {
            failure = UPD_ERR_DOWNLOAD;
            return false;
        }
        while (size > 0)
        {
            const size_t take = std::min(size, sizeof buffer - filled);
            std::memcpy(buffer + filled, data, take);
            filled += take;
            data += take;
            size -= take;
            if (filled == sizeof buffer)
            {
                if (!Flush())
                    return false;
                if (worker->Stopping())
                {
                    stopped = true;
                    return false;
                }
            }
        }
        return true;
    }

    void RemoveFile()
    {
        if (fd >= 0)
        {
            close(fd);
            fd = -1;
        }
        if (toFile)
            unlink(path.c_str());
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t bytes = size * count;
        if (t->responded)
            return bytes; // trailers of a chunked body
        const bool end =
            (bytes == 2 && data[0] == '\r' && data[1] == '\n') || (bytes == 1 && data[0] == '\n');
        if (!end)
            return bytes;
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200)
            return bytes; // an interim answer; the real one follows
        t->responded = true;
        t->status = code;
        return t->BeginBody() ? bytes : 0;
    }

    static size_t OnData(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t bytes = size * count;
        return t->Receive(data, bytes) ? bytes : 0;
    }

    // Called at least once a second, also while nothing arrives, so a stop
    // is noticed on a silent connection too.
    static int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* t = static_cast<Transfer*>(user);
        if (t->worker->Stopping())
        {
            t->stopped = true;
            return 1;
        }
        return 0;
    }
};

CDownloadWorker::CDownloadWorker(CDownloadConfig c, CMessageTarget& t, std::atomic<bool>& flag)
    : config(std::move(c)), target(t), stopFlag(flag)
{
}

void CDownloadWorker::InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int64_t CDownloadWorker::Percent(uint64_t total, uint64_t length)
{
    if (length == 0 || total >= length)
        return 100;
    // 128-bit product: no overflow for any pair of 64-bit sizes.
    return static_cast<int64_t>(static_cast<unsigned __int128>(total) * 100 / length);
}

void CDownloadWorker::Run()
{
    RunSteps();
    finished.store(true);
}

bool CDownloadWorker::Ending() const
{
    return config.endFlag != nullptr && config.endFlag->load();
}

bool CDownloadWorker::Stopping() const
{
    return stopFlag.load() || Ending();
}

void CDownloadWorker::Pause(std::chrono::milliseconds ms)
{
    // Cut short by a stop: the next step checks the flag and ends at once.
    const auto end = std::chrono::steady_clock::now() + ms;
    while (!Stopping())
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, UPD_PAUSE_SLICE));
    }
}

void CDownloadWorker::Fail(int64_t error, int64_t status)
{
    target.PostMessage(WM_UPDATE_ERROR, status, error);
}

bool CDownloadWorker::Acknowledge()
{
    stopFlag.store(false);
    return true;
}

std::string CDownloadWorker::ArchivePath() const
{
    return config.folder + "/" + config.ArchiveName;
}

namespace
{
// Sets up one GET of path on port 80 of the server; false when the address
// or the request cannot be set up.
bool Prepare(CURL* curl, CURLU* url, curl_slist* headers, const std::string& address,
             const std::string& path, CDownloadWorker::Transfer* transfer)
{
    (void)transfer;
    if (curl_url_set(url, CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
        curl_url_set(url, CURLUPART_HOST, address.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url, CURLUPART_PORT, std::to_string(UPD_HTTP_PORT).c_str(), 0) != CURLUE_OK ||
        curl_url_set(url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK)
        return false;
    bool ok = curl_easy_setopt(curl, CURLOPT_CURLU, url) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_USERAGENT, UPD_USER_AGENT) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(UPD_BUFFER_SIZE)) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, UPD_CONNECT_TIMEOUT_SECONDS) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, UPD_STALL_SECONDS) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION,
                                &CDownloadWorker::Transfer::OnHeader) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CDownloadWorker::Transfer::OnData) ==
                   CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                                &CDownloadWorker::Transfer::OnTick) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer) == CURLE_OK;
    return ok;
}

CurlListPtr RequestHeaders()
{
    curl_slist* list = nullptr;
    for (const char* h : {"Accept: application/zip", "Cache-Control: no-cache", "Pragma: no-cache"})
    {
        curl_slist* next = curl_slist_append(list, h);
        if (next == nullptr)
        {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = next;
    }
    return CurlListPtr(list);
}
} // namespace

void CDownloadWorker::RunSteps()
{
    InitLibrary();
    // The session: the handle that carries the request's settings.
    CurlPtr curl(curl_easy_init());
    CurlUrlPtr url(curl_url());
    CurlListPtr headers = RequestHeaders();
    auto transfer = std::make_unique<Transfer>();
    transfer->worker = this;
    transfer->curl = curl.get();
    transfer->path = ArchivePath();
    Pause(config.sessionPause);

    // The connection's settings: an address that is no host name fails here.
    if (!curl || !url || !headers ||
        !Prepare(curl.get(), url.get(), headers.get(), config.ServerAddress,
                 config.ObjectPrefix + config.ArchiveName, transfer.get()))
    {
        Fail(UPD_ERR_CONNECT);
        return;
    }
    if (Stopping())
    {
        Acknowledge();
        return;
    }
    target.SendMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_REQUESTING, 0);
    Pause(config.requestPause);
    if (Stopping())
    {
        Acknowledge();
        return;
    }

    const CURLcode rc = curl_easy_perform(curl.get());
    Transfer& t = *transfer;
    if (t.stopped)
    {
        t.RemoveFile();
        Acknowledge();
        return;
    }
    if (t.failure == UPD_ERR_STATUS)
    {
        Fail(UPD_ERR_STATUS, t.status);
        return;
    }
    if (t.failure == UPD_ERR_LOCAL_FILE)
    {
        Fail(UPD_ERR_LOCAL_FILE);
        return;
    }
    if (rc != CURLE_OK || t.failure != 0)
    {
        // Nothing heard back: opening the connection or sending the request
        // failed, the nearest report is the connection's.
        const bool connecting = !t.responded;
        t.RemoveFile();
        Fail(connecting ? UPD_ERR_CONNECT : UPD_ERR_DOWNLOAD);
        return;
    }
    // The last, partly filled buffer; its report stands for the final short
    // read that ends the body.
    if (!t.Flush() || (t.length > 0 && t.total != static_cast<uint64_t>(t.length)))
    {
        t.RemoveFile();
        Fail(UPD_ERR_DOWNLOAD);
        return;
    }
    const int fd = t.fd;
    t.fd = -1;
    if (close(fd) != 0)
    {
        t.RemoveFile();
        Fail(UPD_ERR_DOWNLOAD);
        return;
    }
    curl.reset();
    if (Stopping())
    {
        t.RemoveFile();
        Acknowledge();
        return;
    }

    if (!config.publicKey.empty())
    {
        std::vector<uint8_t> signature;
        const bool fetched = FetchSignature(signature);
        if (Stopping())
        {
            t.RemoveFile();
            Acknowledge();
            return;
        }
        if (!fetched || !CSignatureCheck::VerifyFile(t.path, signature, config.publicKey))
        {
            t.RemoveFile();
            Fail(UPD_ERR_DOWNLOAD);
            return;
        }
    }

    Pause(config.unpackPause);
    target.SendMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_UNPACKING, 0);
    // The dialog serves the stop button and this notification on one thread:
    // a stop still set now came before the button was disabled.
    if (Stopping())
    {
        t.RemoveFile();
        Acknowledge();
        return;
    }
    // From here on only the end of the process stops the worker: the
    // unpacking is undone then, and the client is not started.
    CArchiveExtractor extractor(config.folder, config.limits);
    extractor.SetProgram(config.clientProgram);
    extractor.SetCancelFlag(config.endFlag);
    extractor.SetStepPause(config.stepPause);
    const bool unpacked = extractor.Extract(t.path);
    t.RemoveFile();
    if (!unpacked && !extractor.WasCancelled())
    {
        Fail(UPD_ERR_DOWNLOAD);
        return;
    }
    if (unpacked)
        Pause(config.donePause);
    if (!unpacked || Stopping())
    {
        Acknowledge();
        return;
    }
    target.SendMessage(WM_UPDATE_PROGRESS, UPD_PROGRESS_DONE, 0);
    // Only reached when the client could not be started.
    stopFlag.store(true);
}

bool CDownloadWorker::FetchSignature(std::vector<uint8_t>& signature)
{
    CurlPtr curl(curl_easy_init());
    CurlUrlPtr url(curl_url());
    CurlListPtr headers = RequestHeaders();
    auto transfer = std::make_unique<Transfer>();
    transfer->worker = this;
    transfer->curl = curl.get();
    transfer->toFile = false;
    if (!curl || !url || !headers ||
        !Prepare(curl.get(), url.get(), headers.get(), config.ServerAddress,
                 config.ObjectPrefix + config.ArchiveName + UPD_SIGNATURE_SUFFIX, transfer.get()))
        return false;
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK || transfer->failure != 0 || transfer->stopped ||
        transfer->memory.size() != UPD_SIGNATURE_BYTES)
        return false;
    signature = std::move(transfer->memory);
    return true;
}
