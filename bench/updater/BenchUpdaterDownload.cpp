// bench_updater_download HOST ARCHIVE FOLDER
// Runs the updater's download worker, without its pauses, for
// http://HOST:80/ARCHIVE into FOLDER and prints the seconds until the archive
// was complete on disk (the unpacking notification), the bytes and the peak
// resident memory. The archive need not be a zip: the unpacking that follows
// fails and deletes it.
#include "CDownloadWorker.h"
#include "UpdaterDefs.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace
{
class CTimingTarget : public CMessageTarget
{
public:
    std::chrono::steady_clock::time_point done;
    int64_t size = 0;
    std::string path;

    void SendMessage(uint32_t message, int64_t wParam, int64_t) override
    {
        if (message == WM_UPDATE_PROGRESS && wParam == UPD_PROGRESS_UNPACKING)
        {
            done = std::chrono::steady_clock::now();
            struct stat st
            {
            };
            if (stat(path.c_str(), &st) == 0)
                size = st.st_size;
        }
    }
    void PostMessage(uint32_t, int64_t, int64_t) override {}
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: bench_updater_download HOST ARCHIVE FOLDER\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    CDownloadWorker::InitLibrary();
    CDownloadConfig config;
    config.ServerAddress = argv[1];
    config.ArchiveName = argv[2];
    config.folder = argv[3];
    config.sessionPause = config.requestPause = config.downloadPause = config.unpackPause =
        config.donePause = std::chrono::milliseconds(0);
    CTimingTarget target;
    target.path = config.folder + "/" + config.ArchiveName;
    std::atomic<bool> stop{false};
    CDownloadWorker worker(config, target, stop);
    const auto start = std::chrono::steady_clock::now();
    worker.Run();
    if (target.size == 0)
    {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double seconds = std::chrono::duration<double>(target.done - start).count();
    std::printf("%.4f %lld %ld\n", seconds, static_cast<long long>(target.size), usage.ru_maxrss);
    return 0;
}
