// Sequential 4 KiB transfers of 256 MiB through the file layer against the plain operation on
// the same bytes: an in-memory file against memcpy, a disk file against pread/pwrite on a raw
// descriptor. Each pair runs in the same process; the closing lines give the median of each
// and the ratio of file layer to plain. MemoryFileWrite starts from an empty file, so it pays
// for the storage growing 4,096 bytes at a time (one remap of the block per step);
// MemoryFileRewrite writes over a file that already has its size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "bench/MedianReporter.h"
#include "engine/storage/files/FileHandler.h"
#include "engine/storage/files/FileList.h"

namespace {

using namespace vellum;

// Each benchmark moves the shared Source() pattern in blocks of kBlock bytes and ends in Finish(),
// which turns the iteration count into a throughput. A file-layer case and its plain partner walk
// the same offsets in the same order, so their times can be divided. main() registers the cases by
// name, and PrintRatios() later finds the medians by those same names. The file list is started
// before the first TFileHandler is built and stopped after the last one has gone out of scope.
constexpr int64_t kTotal = int64_t{256} << 20;
constexpr int32_t kBlock = 4096;
// 268,435,456 bytes / 4,096 gives 65,536 transfers per pass. kTotal must stay a multiple of
// kBlock, or the block loops would move fewer bytes than Finish() reports.
constexpr int64_t kBlocks = kTotal / kBlock;

// Filled once, on the first call. i * 131 alone repeats every 256 bytes and would make all blocks
// alike; adding the block number i >> 12 shifts each one, so block 0 starts with 0 and block 1
// with 1. The pattern comes round again after 256 blocks.
std::vector<uint8_t>& Source() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kTotal);
    for (int64_t i = 0; i < kTotal; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    return b;
  }();
  return bytes;
}

// The process id keeps two runs at the same time off each other's files: process 1234 gets
// /tmp/vellum-bench-1234-layer.dat. An empty TMPDIR counts as unset.
std::string DiskPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vellum-bench-" +
         std::to_string(::getpid()) + "-" + name;
}

// Call it after the timing loop, when the iteration count is final. Bytes written while preparing
// a file are left out, as is their time.
void Finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// In memory ----------------------------------------------------------------------------------

void MemoryFileWrite(benchmark::State& state) {
  const uint8_t* src = Source().data();
  for (auto _ : state) {
    // Built inside the loop, so constructing, creating and destroying the handler are timed along
    // with the writes.
    TFileHandler file("Memory/bench.dat", true, true, false);
    file.Create();  // starts empty: the storage grows as the writes arrive
    // Write takes no offset: the blocks land one after another because the file position moves on
    // with each call.
    for (int64_t b = 0; b < kBlocks; ++b) file.Write(src + b * kBlock, kBlock);
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// The same writes over a file that already has its size: the transfer cost without growth.
void MemoryFileRewrite(benchmark::State& state) {
  const uint8_t* src = Source().data();
  TFileHandler file("Memory/bench.dat", true, true, false);
  file.Create();
  // One untimed write gives the file its full size. The cast holds because 268,435,456 is below
  // the int32_t limit of 2,147,483,647; a kTotal of 2 GiB would no longer fit.
  file.Write(src, static_cast<int32_t>(kTotal));
  for (auto _ : state) {
    // Without going back to the start, the writes would carry on at the end and grow the file,
    // which is the cost this case leaves out.
    file.Seek(kSeekFromStart, 0);
    for (int64_t b = 0; b < kBlocks; ++b) file.Write(src + b * kBlock, kBlock);
    benchmark::ClobberMemory();
  }
  Finish(state);
}

void MemcpyWrite(benchmark::State& state) {
  const uint8_t* src = Source().data();
  // The vector is zero-filled before timing, so its memory is already mapped and the loop pays for
  // copying only.
  std::vector<uint8_t> target(kTotal);
  for (auto _ : state) {
    for (int64_t b = 0; b < kBlocks; ++b)
      std::memcpy(target.data() + b * kBlock, src + b * kBlock, kBlock);
    // Lets the buffer's address escape, so that the compiler must assume the copied bytes are read
    // and keeps the copies.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

void MemoryFileRead(benchmark::State& state) {
  TFileHandler file("Memory/bench.dat", true, true, false);
  file.Create();
  file.Write(Source().data(), static_cast<int32_t>(kTotal));
  // One small block takes every read, so the destination stays in the processor cache and the cost
  // lies mainly in fetching the source. MemcpyRead does the same.
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    file.Seek(kSeekFromStart, 0);
    for (int64_t b = 0; b < kBlocks; ++b) file.Read(block.data(), kBlock, false);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  Finish(state);
}

void MemcpyRead(benchmark::State& state) {
  const uint8_t* src = Source().data();
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    for (int64_t b = 0; b < kBlocks; ++b) {
      std::memcpy(block.data(), src + b * kBlock, kBlock);
      // Needed after each copy, not just after the pass: the next memcpy overwrites the same
      // block, so the compiler could otherwise drop the earlier ones.
      benchmark::DoNotOptimize(block.data());
    }
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// On disk -------------------------------------------------------------------------------------

void DiskFileWrite(benchmark::State& state) {
  const uint8_t* src = Source().data();
  const std::string path = DiskPath("layer.dat");
  for (auto _ : state) {
    // The handler's scope is one iteration, so opening and closing the file count here as open and
    // close do in PwriteWrite.
    TFileHandler file(path, false, true, false);
    file.Create();
    for (int64_t b = 0; b < kBlocks; ++b) file.Write(src + b * kBlock, kBlock);
  }
  ::unlink(path.c_str());
  Finish(state);
}

void PwriteWrite(benchmark::State& state) {
  const uint8_t* src = Source().data();
  const std::string path = DiskPath("raw.dat");
  for (auto _ : state) {
    // O_TRUNC empties the file left by the previous iteration, so each pass extends a file from
    // zero length. No fsync follows: the time is that of handing the bytes to the system, not of
    // their reaching the disk.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Any result other than 4,096, a short write as well as -1, marks the run as failed.
    for (int64_t b = 0; b < kBlocks; ++b)
      if (::pwrite(fd, src + b * kBlock, kBlock, b * kBlock) != kBlock)
        state.SkipWithError("pwrite");
    ::close(fd);
  }
  ::unlink(path.c_str());
  Finish(state);
}

void DiskFileRead(benchmark::State& state) {
  const std::string path = DiskPath("layer-read.dat");
  TFileHandler file(path, false, true, false);
  file.Create();
  // The file is filled before timing. Its pages have just been written, so the reads normally come
  // from the system's page cache and show the cost of the calls rather than of the device.
  for (int64_t b = 0; b < kBlocks; ++b) file.Write(Source().data() + b * kBlock, kBlock);
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    file.Seek(kSeekFromStart, 0);
    for (int64_t b = 0; b < kBlocks; ++b) file.Read(block.data(), kBlock, false);
    benchmark::DoNotOptimize(block.data());
  }
  // The handler lives until the function returns, so it is closed by hand before the path is
  // unlinked.
  file.Close();
  ::unlink(path.c_str());
  Finish(state);
}

// pread carries its own offset, so unlike DiskFileRead no seek is needed between passes.
void PreadRead(benchmark::State& state) {
  const std::string path = DiskPath("raw-read.dat");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  for (int64_t b = 0; b < kBlocks; ++b)
    if (::pwrite(fd, Source().data() + b * kBlock, kBlock, b * kBlock) != kBlock)
      state.SkipWithError("pwrite");
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    for (int64_t b = 0; b < kBlocks; ++b)
      if (::pread(fd, block.data(), kBlock, b * kBlock) != kBlock) state.SkipWithError("pread");
    benchmark::DoNotOptimize(block.data());
  }
  ::close(fd);
  ::unlink(path.c_str());
  Finish(state);
}

// Shared by the registration and the printed heading, so the stated number of runs stays true when
// it changes.
constexpr int kRepetitions = 5;

// Keeps the median of every benchmark, then prints each pair's ratio.
class TRatioReporter : public kelvane::TMedianReporter {
 public:
  // Call it after the benchmarks have run. The names must match those registered in main() letter
  // for letter; MemcpyWrite serves as the partner of two cases.
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {{"MemoryFileWrite", "MemcpyWrite"},
                                                         {"MemoryFileRewrite", "MemcpyWrite"},
                                                         {"MemoryFileRead", "MemcpyRead"},
                                                         {"DiskFileWrite", "PwriteWrite"},
                                                         {"DiskFileRead", "PreadRead"}};
    std::printf("\nmedian of %d runs, 256 MiB in 4 KiB transfers (ms; file layer / plain)\n",
                kRepetitions);
    for (const auto& [layer, plain] : pairs) {
      const auto a = Medians().find(layer);
      const auto b = Medians().find(plain);
      // A pair is left out when a name filter on the command line kept one side from running, and
      // a zero median is never divided by. Medians of 30 and 20 ms print a ratio of 1.50.
      if (a == Medians().end() || b == Medians().end() || b->second <= 0) continue;
      std::printf("%-18s %9.2f  %-12s %9.2f  ratio %.2f\n", layer, a->second, plain, b->second,
                  a->second / b->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  StartFileList();
  // Builds the pattern up front, so later calls only return it.
  Source();
  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
      {"MemoryFileWrite", MemoryFileWrite},
      {"MemoryFileRewrite", MemoryFileRewrite},
      {"MemcpyWrite", MemcpyWrite},
      {"MemoryFileRead", MemoryFileRead},
      {"MemcpyRead", MemcpyRead},
      {"DiskFileWrite", DiskFileWrite},
      {"PwriteWrite", PwriteWrite},
      {"DiskFileRead", DiskFileRead},
      {"PreadRead", PreadRead}};
  // Wall-clock time is used because waiting for the disk does not show up as processor time. Only
  // the aggregates of the repetitions are reported, the median among them.
  for (const auto& [name, fn] : benches)
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  using kelvane::DeclareFigure, kelvane::Floor;
  DeclareFigure("in-memory file, write 256 MiB from empty", "MemoryFileWrite",
                {Floor("memcpy", "MemcpyWrite")});
  DeclareFigure("in-memory file, rewrite 256 MiB", "MemoryFileRewrite",
                {Floor("memcpy", "MemcpyWrite")});
  DeclareFigure("in-memory file, read 256 MiB", "MemoryFileRead", {Floor("memcpy", "MemcpyRead")});
  DeclareFigure("disk file, write 256 MiB", "DiskFileWrite", {Floor("pwrite", "PwriteWrite")});
  DeclareFigure("disk file, read 256 MiB", "DiskFileRead", {Floor("pread", "PreadRead")});
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  // By now the handlers are gone, since each was local to its benchmark function.
  StopFileList();
  return 0;
}
