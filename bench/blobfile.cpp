// Saving and loading one 1 MiB BLOB value through the BLOB file of an in-memory table, with
// blocks of 64 and 512 bytes, against memcpy of the same megabyte. Save rewrites the value's
// existing chain in place and flushes the blocks, as a post does; SaveLocked does the same
// under the table's write lock, where the cache grows to hold the whole modified value until
// the flush; SaveNew builds the chain in an empty file; Load reads the value with a cold cache
// (every block comes from the file in read batches). The closing lines give each median in
// MB/s and its ratio to memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/blob/BlobFile.h"
#include "engine/storage/files/FileList.h"

namespace {

using namespace vellum;

constexpr int32_t kValueBytes = 1 << 20;
constexpr int kRepetitions = 5;

const std::vector<uint8_t>& Value() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kValueBytes);
    for (int32_t i = 0; i < kValueBytes; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
  }();
  return bytes;
}

class TBenchTable : public TBlobTable {
 public:
  bool IsExclusive() const override { return true; }
  bool IsWriteLocked() const override { return writeLocked; }
  bool writeLocked = false;
};

class TBenchCursor : public TBlobCursor {
 public:
  explicit TBenchCursor(TBlobFile& file) : file_(file) {}
  TBlobFile& CursorBlobFile() override { return file_; }
  bool CheckForChangesByOthers() override { return false; }

 private:
  TBlobFile& file_;
};

// One in-memory BLOB file holding the 1 MiB value.
struct TBenchFile {
  explicit TBenchFile(uint16_t blockSize)
      : file(table, "Memory/blobbench" + std::to_string(blockSize) + ".BLB", true), cursor(file) {
    file.SetBlockSize(blockSize);
    file.Create();
  }
  ~TBenchFile() {
    file.Close();
    FileList()->DeleteFile(file.FileName, true);
  }
  void Save() {
    TBlobBuffer buffer(cursor, 1, 1, first, stamp);
    buffer.SetBlobLength(kValueBytes);
    buffer.WriteBytes(0, Value().data(), kValueBytes);
    buffer.SetStamp(++stamp);
    buffer.SaveBlob();
    first = buffer.FirstBlock();
    file.FlushBlocks();
    file.WriteBlobHeader(false);
  }

  TBenchTable table;
  TBlobFile file;
  TBenchCursor cursor;
  int32_t first = 0;
  int32_t stamp = 0;
};

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kValueBytes);
}

void Save(benchmark::State& state) {
  TBenchFile bench(static_cast<uint16_t>(state.range(0)));
  bench.Save();
  for (auto _ : state) bench.Save();
  Finish(state);
}

void SaveLocked(benchmark::State& state) {
  TBenchFile bench(static_cast<uint16_t>(state.range(0)));
  bench.Save();
  bench.file.TrimBlocks();
  bench.table.writeLocked = true;
  for (auto _ : state) {
    bench.Save();
    state.PauseTiming();
    bench.file.TrimBlocks();  // back to the session's limits, as the table's close does
    state.ResumeTiming();
  }
  Finish(state);
}

void SaveNew(benchmark::State& state) {
  for (auto _ : state) {
    TBenchFile bench(static_cast<uint16_t>(state.range(0)));
    bench.Save();
  }
  Finish(state);
}

void Load(benchmark::State& state) {
  TBenchFile bench(static_cast<uint16_t>(state.range(0)));
  bench.Save();
  for (auto _ : state) {
    bench.file.DropBlocks();
    TBlobBuffer buffer(bench.cursor, 1, 1, bench.first, bench.stamp);
    buffer.LoadBlob();
    benchmark::DoNotOptimize(buffer.Data());
    if (buffer.Length() != kValueBytes || std::memcmp(buffer.Data(), Value().data(), 64) != 0) {
      state.SkipWithError("the value did not load back");
      break;
    }
  }
  Finish(state);
}

void Memcpy(benchmark::State& state) {
  std::vector<uint8_t> target(kValueBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), Value().data(), kValueBytes);
    benchmark::ClobberMemory();
  }
  Finish(state);
}

// Keeps the median throughput of every run, then prints MB/s and the ratio to memcpy.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const auto it = run.counters.find("bytes_per_second");
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        if (it != run.counters.end()) medians_[name] = it->second.value / 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const auto base = medians_.find("Memcpy");
    if (base == medians_.end() || base->second <= 0) return;
    std::printf("\nmedian of %d runs, one 1 MiB value (MB/s; ratio = BLOB file / memcpy)\n",
                kRepetitions);
    std::printf("%-22s %10.1f\n", "Memcpy", base->second);
    for (const auto& [name, mbs] : medians_) {
      if (name == "Memcpy") continue;
      std::printf("%-22s %10.1f  ratio %.4f\n", name.c_str(), mbs, mbs / base->second);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  StartFileList();
  Value();
  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
      {"Save", Save}, {"SaveLocked", SaveLocked}, {"SaveNew", SaveNew}, {"Load", Load}};
  for (const auto& [name, fn] : benches) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(64)
        ->Arg(512)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("Memcpy", Memcpy)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  for (const char* name : {"Save", "SaveLocked", "SaveNew", "Load"})
    for (const char* block : {"64", "512"})
      kelvane::DeclareFigure(
          std::string("1 MiB value, ") + name + ", blocks of " + block + " bytes",
          std::string(name) + "/" + block, {kelvane::Floor("memcpy", "Memcpy")});
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  StopFileList();
  return 0;
}
