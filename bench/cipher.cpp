// The cost of the table cipher: appending records (with a memo value each, and an index on
// a string field) to a new in-memory table and flushing them, and a full scan that reads
// every record and its memo from a freshly opened table, each for a plain and an encrypted
// table of the same definition. Key derivation runs once per open and is left out of the
// timings (it is measured on its own as OpenEncrypted). The closing lines give each median
// and the encrypted/plain ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/Figures.h"
#include "bench/MedianReporter.h"
#include "engine/storage/restructure/TableRecordWriter.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"

namespace {

using namespace vellum;

constexpr int32_t kRecords = 5000;
constexpr int kRepetitions = 5;
// Fixed rather than left to the library, which would keep adding iterations until the timed part
// is long enough, while the untimed setup of each iteration grew along with it.
constexpr int kIterations = 20;
constexpr const char* kPassword = "Bench-pass1";

// Offset is not set here. Fill therefore takes its offsets from the opened table's Fields() and
// not from these descriptors.
TFieldDescriptor Field(uint16_t number, const char* name, uint8_t type, uint8_t subType = 0,
                       uint8_t size = 0) {
  TFieldDescriptor f;
  f.FieldNumber = number;
  f.Name.Set(name);
  f.Type = type;
  f.SubType = subType;
  f.Size = size;
  return f;
}

TIndexDescriptor Index(const char* name, uint16_t field, bool unique) {
  TIndexDescriptor d;
  d.Name.Set(name);
  d.Unique = unique ? 1 : 0;
  d.FieldCount = 1;
  d.FieldNumbers[0] = field;
  return d;
}

// The two variants differ only in Encrypted and Password, so the ratio between their timings comes
// from the cipher. Any other difference added here would leak into that ratio.
TTableDefinition Definition(bool encrypted) {
  TTableDefinition d;
  d.UserMajorVersion = 1;
  d.BlobBlockSize = 512;
  d.Encrypted = encrypted;
  d.Password = encrypted ? kPassword : "";
  d.Fields = {Field(1, "id", ftvInteger, fstAutoInc), Field(2, "name", ftvString, 0, 60),
              Field(3, "qty", ftvInteger), Field(4, "text", ftvBlob, fstMemo)};
  d.PrimaryIndex = Index("", 1, true);
  d.SecondaryIndexes = {Index("byname", 2, false)};
  return d;
}

// The password is added to the session in the constructor, before any table is opened, so Open
// needs no password argument. The memory pointer refers to a directory obtained from the session,
// so it must not be used after the TBench is gone.
struct TBench {
  TBench() {
    session.AddPassword(kPassword);
    memory = &session.OpenDirectory("Memory", "");
  }
  // Aborts on a negative result, since a benchmark without its table has nothing to measure. The
  // caller hands the table back through CloseTable.
  TDataTable* Open(const std::string& name) {
    TDataTable* table = nullptr;
    if (memory->OpenTable(name, true, false, true, table) < 0) std::abort();
    return table;
  }
  TDataSession session;
  TDataDirectory* memory = nullptr;
};

// The position counts from 0 while field numbers count from 1: position 3 is the memo field
// "text", whose FieldNumber is 4. This relies on Fields() keeping the order of Definition.
const TFieldDescriptor& FieldOf(TTableAccess& access, int position) {
  return access.Fields()[static_cast<size_t>(position)];
}

// Builds each record in one reused image buffer and posts it with its memo. The id goes to bytes 5
// to 8 directly; name and qty go through their Offset, with a byte set to 1 in front of the value.
void Fill(TTableAccess& access) {
  const TFieldDescriptor& name = FieldOf(access, 1);
  const TFieldDescriptor& qty = FieldOf(access, 2);
  const TFieldDescriptor& text = FieldOf(access, 3);
  std::vector<uint8_t> image(static_cast<size_t>(access.Data().RecordSize()));
  const std::string memo(700, 'm');
  for (int32_t i = 0; i < kRecords; ++i) {
    // The buffer still holds the previous record. Record 1 is named "page 2919" and record 2 "page
    // 838"; without this line the leftover 9 would turn the second into "page 8389".
    std::fill(image.begin(), image.end(), 0);
    StoreLE<int32_t>(image.data() + 5, access.Data().NextAutoInc());
    // 7919 and 5000 share no factor, so the 5000 names are all different but arrive out of order,
    // which makes the string index insert at scattered places. The largest product, 4999 * 7919 =
    // 39,587,081, fits in an int.
    const std::string value = "page " + std::to_string((i * 7919) % kRecords);
    image[name.Offset] = 1;
    std::memcpy(image.data() + name.Offset + 1, value.data(), value.size());
    image[qty.Offset] = 1;
    StoreLE<int32_t>(image.data() + qty.Offset + 1, i);
    // The memo is 706 to 709 bytes long (700 plus "page 0" up to "page 4999"), more than one
    // 512-byte BLOB block can hold.
    std::vector<TRecordBlob> blobs{{&text, memo + value}};
    PostTableRecord(access, image, blobs);
  }
}

// Each iteration works on a table of its own: it is created and opened with the clock stopped,
// filled and closed with the clock running, then deleted untimed so that the next iteration can
// create "ins" again.
void Insert(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  TBench bench;
  for (auto _ : state) {
    state.PauseTiming();
    CreateTable(*bench.memory, "ins", true, Definition(encrypted), true, {}, true);
    TDataTable* table = bench.Open("ins");
    state.ResumeTiming();
    {
      // The inner scope ends the access before CloseTable is called on the table it was built
      // from.
      TTableAccess access(*table);
      Fill(access);
    }
    bench.memory->CloseTable(*table, false);  // flushes: the records are enciphered here
    state.PauseTiming();
    bench.memory->DeleteTable("ins", true);
    state.ResumeTiming();
  }
  // The library multiplies an iteration-invariant counter by the iteration count before dividing
  // by time, so the value given is the 5000 records of a single iteration.
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(kRecords),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// Fills the table once, then opens and closes it around every timed pass. The in-memory table
// outlives CloseTable and goes away only with the DeleteTable at the end.
void Scan(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  TBench bench;
  CreateTable(*bench.memory, "scan", true, Definition(encrypted), true, {}, true);
  {
    TDataTable* table = bench.Open("scan");
    {
      TTableAccess access(*table);
      Fill(access);
    }
    bench.memory->CloseTable(*table, false);
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TDataTable* table = bench.Open("scan");  // a fresh open: caches empty, key derived
    state.ResumeTiming();
    {
      TTableAccess access(*table);
      TDataFile& data = access.Data();
      const uint16_t memoField = FieldOf(access, 3).FieldNumber;
      std::string memo;
      // Record numbers run from 1 up to and including RecordCount().
      for (int32_t n = 1; n <= data.RecordCount(); ++n) {
        // The holder lives for one pass of the loop, so a record is let go before the next is
        // fetched. The last argument is the read-ahead switch, off here.
        THeldRecord record(data, data.GetRecord(nullptr, n, TReadDirection::Forward, false, false));
        access.ReadBlobValue(record->Image(), memoField, memo);
        bytes += static_cast<int64_t>(memo.size());
      }
    }
    state.PauseTiming();
    bench.memory->CloseTable(*table, false);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(kRecords),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  bench.memory->DeleteTable("scan", true);
}

// The once-per-open price of an encrypted table: the key derivation from the password.
void OpenEncrypted(benchmark::State& state) {
  TBench bench;
  CreateTable(*bench.memory, "open", true, Definition(true), true, {}, true);
  // Nothing is paused, so the figure covers the whole open and close and not just the derivation.
  for (auto _ : state) bench.memory->CloseTable(*bench.Open("open"), false);
  bench.memory->DeleteTable("open", true);
}

class TRatioReporter : public kelvane::TMedianReporter {
 public:
  void PrintRatios() const {
    std::printf("\nmedian of %d runs, %d records (ms; ratio = encrypted / plain)\n", kRepetitions,
                kRecords);
    for (const char* name : {"Insert", "Scan"}) {
      const auto plain = Medians().find(std::string(name) + "/0");
      const auto encrypted = Medians().find(std::string(name) + "/1");
      // A command-line filter can leave out one side of a pair, and then the line is skipped. The
      // test for a positive plain time protects the division; 40 ms plain and 50 ms encrypted
      // print a ratio of 1.250.
      if (plain == Medians().end() || encrypted == Medians().end() || plain->second <= 0) continue;
      std::printf("%-8s plain %9.2f  encrypted %9.2f  ratio %.3f\n", name, plain->second,
                  encrypted->second, encrypted->second / plain->second);
    }
  }
};

}  // namespace

// The engine must be running before the first benchmark builds its session, and it is stopped
// after the last one has finished.
int main(int argc, char** argv) {
  StartEngine();
  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {{"Insert", Insert},
                                                                         {"Scan", Scan}};
  for (const auto& [name, fn] : benches) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kIterations)  // each pays an untimed key derivation
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("OpenEncrypted", OpenEncrypted)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  // The names are the registered name plus the argument, 0 for plain and 1 for encrypted. They
  // have to follow any change to the registrations above, as do the keys in PrintRatios.
  kelvane::DeclareFigure("append and flush 5000 records with memos, encrypted table", "Insert/1",
                         {kelvane::Floor("the same table plain", "Insert/0")});
  kelvane::DeclareFigure("full scan of 5000 records with memos, encrypted table", "Scan/1",
                         {kelvane::Floor("the same table plain", "Scan/0")});
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  StopEngine();
  return 0;
}
