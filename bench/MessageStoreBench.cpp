// Save and Load of a 10k-message store beside plain file I/O of the same bytes.
#include "CMessageStore.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// BM_StoreLoad checks this count after its loop to confirm that the whole store loaded.
constexpr int BENCH_MESSAGES = 10000;

// A scratch folder (ZV_BENCH_DIR, else the temp folder) with a filled store
// and its bytes.
struct StoreFixture
{
    fs::path dir;
    fs::path storePath;
    fs::path plainPath;
    CMessageStore store;
    std::string bytes;

    StoreFixture()
    {
        const char* base = std::getenv("ZV_BENCH_DIR");
        std::string tmpl =
            (base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "zv_bench_XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, which is why the template lives in a
        // writable std::string. No benchmark can run without the folder, so failure aborts.
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir = tmpl;
        storePath = dir / "messages.msd";
        plainPath = dir / "plain.bin";
        store.SetFilePath(storePath.string());
        std::string body = "<html><body><p>Dear subscriber, your tariff changes on the first of "
                           "next month. See the web cabinet for details.</p>";
        // Each message carries its index in both subject and body, so no two messages are the
        // same.
        for (int i = 0; i < BENCH_MESSAGES; ++i)
            store.Add("Subject number " + std::to_string(i), body + std::to_string(i) + "</body>",
                      "01.02.2024 10:00:00");
        if (!store.Save())
            std::abort();
        // The saved file is read back so that the plain benchmarks write and read exactly the
        // store's bytes and sizes.
        FILE* f = std::fopen(storePath.c_str(), "rb");
        char buf[65536];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        std::fclose(f);
    }
    // remove_all deletes the store file, the plain file and the folder together.
    ~StoreFixture() { fs::remove_all(dir); }
};

StoreFixture& Fixture()
{
    // The function-local static is built on the first call by any benchmark, shared by all of
    // them, and destroyed at exit.
    static StoreFixture fixture;
    return fixture;
}

bool WritePlain(const std::string& path, const std::string& bytes, bool durable)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A single write call is made, so a short write counts as failure.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (durable)
        ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

void BM_StoreSave(benchmark::State& state)
{
    StoreFixture& f = Fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.Save());
    // Bytes processed are iterations times the file size, so every benchmark reports throughput
    // over the same amount of data.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

// The floor of an atomic save: the same bytes to a temporary file, fsync, rename.
void BM_PlainWriteSyncRename(benchmark::State& state)
{
    StoreFixture& f = Fixture();
    std::string temp = f.plainPath.string() + ".tmp";
    for (auto _ : state)
    {
        bool ok =
            WritePlain(temp, f.bytes, true) && std::rename(temp.c_str(), f.plainPath.c_str()) == 0;
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

// The floor without durability: one write into the page cache.
void BM_PlainWrite(benchmark::State& state)
{
    StoreFixture& f = Fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(WritePlain(f.plainPath.string(), f.bytes, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

void BM_StoreLoad(benchmark::State& state)
{
    StoreFixture& f = Fixture();
    CMessageStore loaded;
    loaded.SetFilePath(f.storePath.string());
    for (auto _ : state)
    {
        // The same object is loaded again on every iteration, so each Load replaces what the
        // previous one read.
        loaded.Load();
        benchmark::DoNotOptimize(loaded.GetCount());
    }
    // Checked once after the loop, this marks the whole result as an error instead of timing a
    // partial load.
    if (loaded.GetCount() != BENCH_MESSAGES)
        state.SkipWithError("store did not load whole");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

// The floor of a load: the same bytes read into one string.
void BM_PlainRead(benchmark::State& state)
{
    StoreFixture& f = Fixture();
    std::string out;
    for (auto _ : state)
    {
        out.clear();
        // This reads the store file itself, not the plain copy, so it measures the same bytes
        // BM_StoreLoad reads.
        int fd = open(f.storePath.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
} // namespace

// All five benchmarks report in milliseconds, so their times can be compared side by side.
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteSyncRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
