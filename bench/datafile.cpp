// Data file throughput on an in-memory table of 120-byte records (the guide's book table):
// appending 1,000,000 records and flushing them, then reading records by random number through
// the record cache. Each figure is set against a plain memcpy of the same bytes measured in the
// same run; the summary at the end gives records per second (medians) and the ratios. The scan
// in number order is set against the sequential copy of the append peer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/table/DataFile.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"

namespace {

using namespace vellum;

constexpr int32_t kRecords = 1000000;
constexpr int32_t kReads = 1000000;
// Used only by the memcpy peers; the data file derives its record size from the definition. If
// Book changes, this must be brought into line or the two sides move different amounts of data.
constexpr int32_t kRecordSize = 120;

// The table definition shared by the data file benchmarks. It names a primary index, but they
// drive TDataFile directly and do no index work.
TTableDefinition Book() {
  TTableDefinition book;
  book.BlobBlockSize = 64;
  TFieldDescriptor id, pdfname, text;
  id.FieldNumber = 1, id.Name.Set("id"), id.Type = ftvInteger, id.SubType = fstAutoInc;
  pdfname.FieldNumber = 2, pdfname.Name.Set("pdfname"), pdfname.Type = ftvString;
  pdfname.Size = 100;
  text.FieldNumber = 3, text.Name.Set("text"), text.Type = ftvBlob, text.SubType = fstMemo;
  book.Fields = {id, pdfname, text};
  book.PrimaryIndex.FieldCount = 1;
  book.PrimaryIndex.FieldNumbers[0] = 1;
  CheckTableDefinition(book, "book");
  return book;
}

// The record's pdfname: a fixed text with the record number stamped into it.
void FillName(uint8_t* image, int32_t n) {
  // The text is 28 characters plus its terminator and fills bytes 10 to 38, after the byte set at
  // 9. Its "0000" starts at character 20, so the number goes to byte 10 + 20 = 30. The number is
  // copied as four raw bytes, not as digits, which keeps formatting out of the timings.
  static constexpr char kName[] = "files/book/pdf/page-0000.pdf";
  image[9] = 1;
  std::memcpy(image + 10, kName, sizeof kName);
  std::memcpy(image + 30, &n, sizeof n);
}

// Each record is allocated, cleared, filled and released in turn, then the cached records, the
// header and the field definitions are written. The read benchmarks reopen the file by name and
// depend on all of it being there.
void AppendAll(TDataFile& file) {
  for (int32_t i = 1; i <= kRecords; ++i) {
    TRecord* record = file.AllocateRecord(nullptr);
    // Must come before FillName, as clearing afterwards would wipe the name.
    file.ClearRecord(record, true);
    FillName(record->Image(), i);
    file.ReleaseRecord(record);
  }
  file.FlushRecords();
  file.WriteHeader(false);
  file.WriteFieldDefs();
}

// Creating, closing and deleting the file are timed along with the appends. The delete frees the
// name, so the next iteration starts with a new file under it.
void BM_DataFileAppend(benchmark::State& state) {
  StartFileList();
  // Declared outside the loop because each TDataFile is constructed from it and must not outlive
  // it.
  TFixedDataFileOwner owner;
  owner.Name = "book";
  for (auto _ : state) {
    TDataFile file(owner);
    file.FileName = "bench_append.DAT";
    file.InMemory = true;
    file.Exclusive = true;
    file.CreateData(Book());
    AppendAll(file);
    benchmark::DoNotOptimize(file.RecordCount());
    file.Close();
    file.Delete();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  StopFileList();
}

// The same record images built and copied one after the other into a buffer of the final size.
void BM_MemcpyAppend(benchmark::State& state) {
  // The 120,000,000 bytes are allocated before timing starts, so growth of the buffer is not part
  // of the peer's cost.
  std::vector<uint8_t> file(static_cast<size_t>(kRecords) * kRecordSize);
  for (auto _ : state) {
    uint8_t image[kRecordSize];
    for (int32_t i = 1; i <= kRecords; ++i) {
      std::memset(image, 0, sizeof image);
      std::memcpy(image + 1, &i, 4);
      std::memcpy(image + 5, &i, 4);
      FillName(image, i);
      // Records are numbered from 1, so record 1 lands at byte 0 and record 2 at byte 120.
      std::memcpy(file.data() + static_cast<size_t>(i - 1) * kRecordSize, image, kRecordSize);
    }
    benchmark::DoNotOptimize(file.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The fixed seed makes the data file and the memcpy peer read the same records in the same order.
// Both ends of the range are included, and a number may come up more than once.
std::vector<int32_t> RandomNumbers() {
  std::mt19937 random(42);
  std::uniform_int_distribution<int32_t> pick(1, kRecords);
  std::vector<int32_t> numbers(kReads);
  for (int32_t& n : numbers) n = pick(random);
  return numbers;
}

// The file is built by one TDataFile, closed, and then read through a second one, so the appends
// leave nothing behind in the cache that is measured. The argument switches read-ahead on or off.
void BM_DataFileRandomRead(benchmark::State& state) {
  StartFileList();
  TFixedDataFileOwner owner;
  owner.Name = "book";
  {
    TDataFile file(owner);
    file.FileName = "bench_read.DAT";
    file.InMemory = true;
    file.Exclusive = true;
    file.CreateData(Book());
    AppendAll(file);
    file.Close();
  }
  const std::vector<int32_t> numbers = RandomNumbers();
  TDataFile file(owner);
  file.FileName = "bench_read.DAT";
  file.InMemory = true;
  file.Exclusive = true;
  file.Open();
  const bool readAhead = state.range(0) != 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int32_t n : numbers) {
      TRecord* record = file.GetRecord(nullptr, n, TReadDirection::Forward, false, readAhead);
      // Byte 20 is the eleventh character of the name, a slash in every record. The sum has no
      // meaning; it only makes the loop use what was read.
      sum += record->Image()[10 + 10];
      // Each GetRecord is paired with a release, so no record stays held while later ones pass
      // through the cache.
      file.ReleaseRecord(record);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kReads);
  // The share of reads answered from the cache, over all iterations: 2,500 hits in 1,000,000 reads
  // give 0.0025. It is taken before the file is closed.
  state.counters["hit_rate"] =
      static_cast<double>(file.CacheHits()) / static_cast<double>(state.iterations() * kReads);
  // The file object lives until the end of the function, after StopFileList has run, so it has to
  // be closed explicitly here first.
  file.Close();
  StopFileList();
}

// Every record in number order with read-ahead: batches of 8,192 bytes.
void BM_DataFileScan(benchmark::State& state) {
  StartFileList();
  TFixedDataFileOwner owner;
  owner.Name = "book";
  {
    TDataFile file(owner);
    file.FileName = "bench_scan.DAT";
    file.InMemory = true;
    file.Exclusive = true;
    file.CreateData(Book());
    AppendAll(file);
    file.Close();
  }
  TDataFile file(owner);
  file.FileName = "bench_scan.DAT";
  file.InMemory = true;
  file.Exclusive = true;
  file.Open();
  uint64_t sum = 0;
  for (auto _ : state) {
    // Each iteration starts again at record 1 with the cache as the previous pass left it, holding
    // records from the end of the file if any.
    for (int32_t n = 1; n <= kRecords; ++n) {
      TRecord* record = file.GetRecord(nullptr, n, TReadDirection::Forward, false, true);
      sum += record->Image()[20];
      file.ReleaseRecord(record);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
  file.Close();
  StopFileList();
}

void BM_MemcpyRandomRead(benchmark::State& state) {
  std::vector<uint8_t> file(static_cast<size_t>(kRecords) * kRecordSize);
  // The offset is computed in int, which is enough: the last one is 999,999 * 120 = 119,999,880.
  for (int32_t i = 1; i <= kRecords; ++i) FillName(file.data() + (i - 1) * kRecordSize, i);
  const std::vector<int32_t> numbers = RandomNumbers();
  uint8_t image[kRecordSize];
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int32_t n : numbers) {
      // Copies the whole record although one byte is used, so that the peer moves the same 120
      // bytes per read that its rate is compared on.
      std::memcpy(image, file.data() + static_cast<size_t>(n - 1) * kRecordSize, kRecordSize);
      benchmark::ClobberMemory();
      sum += image[20];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kReads);
}

BENCHMARK(BM_DataFileAppend)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyAppend)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DataFileRandomRead)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DataFileScan)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyRandomRead)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Prints the runs as usual and keeps the median records per second of each benchmark.
class TSummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Runs that are not aggregates have an empty aggregate name and are passed over, as are the
      // mean and the deviation.
      if (run.aggregate_name != "median") continue;
      const auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      // "BM_x/0/repeats:5" -> "BM_x/0"
      std::string name = run.run_name.str();
      const size_t repeats = name.find("/repeats:");
      if (repeats != std::string::npos) name.resize(repeats);
      medians[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Public because main reads it after the run. The keys are benchmark names with the argument but
  // without the repetition suffix.
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  using kelvane::DeclareFigure, kelvane::Floor;
  DeclareFigure("append + flush 1,000,000 records of 120 bytes", "BM_DataFileAppend",
                {Floor("memcpy", "BM_MemcpyAppend")});
  DeclareFigure("1,000,000 random reads, no read-ahead", "BM_DataFileRandomRead/0",
                {Floor("memcpy", "BM_MemcpyRandomRead")});
  DeclareFigure("1,000,000 random reads, read-ahead", "BM_DataFileRandomRead/1",
                {Floor("memcpy", "BM_MemcpyRandomRead")});
  DeclareFigure("scan 1,000,000 records in number order, read-ahead", "BM_DataFileScan",
                {Floor("memcpy", "BM_MemcpyAppend")});
  TSummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Gives 0 for a benchmark that did not run, for example because of a filter; line then prints
  // nothing for that pair, which also avoids dividing by zero.
  auto rate = [&](const std::string& name) {
    const auto it = reporter.medians.find(name);
    return it == reporter.medians.end() ? 0.0 : it->second;
  };
  // The last column says how many times faster the plain copy is: 5,000,000 records per second
  // against 40,000,000 prints 8.0.
  auto line = [&](const char* what, const std::string& ours, const std::string& peer) {
    const double a = rate(ours), b = rate(peer);
    if (a == 0 || b == 0) return;
    std::printf("%-34s %12.0f records/s   memcpy %12.0f records/s   memcpy/ours %.1f\n", what, a, b,
                b / a);
  };
  std::printf("\nMedians of 5 runs, 1,000,000 records of 120 bytes, in-memory table\n");
  line("append + flush", "BM_DataFileAppend", "BM_MemcpyAppend");
  line("random reads, no read-ahead", "BM_DataFileRandomRead/0", "BM_MemcpyRandomRead");
  line("random reads, read-ahead", "BM_DataFileRandomRead/1", "BM_MemcpyRandomRead");
  line("scan in number order, read-ahead", "BM_DataFileScan", "BM_MemcpyAppend");
  benchmark::Shutdown();
  return 0;
}
