// Fuzz entry point of the table files. Each input is the three files of one table, laid out as
// in-memory files of the "Memory" database, and read the way a reader reads a table: opened
// through a data cursor, walked forward and backward in natural order and through every index,
// every field of every record read (BLOB values too), filtered, and verified. The same files
// are then laid out on disk and read by the vellum tool's info, count and dump commands. A
// damaged table may refuse any of these steps, but only with an engine error (or, from the
// tool, one of its own clear errors); anything else that escapes a step aborts, so the fuzzer
// reports it as a crash, and a step that never ends shows as a time-out.
//
// Input layout (all of it optional; missing bytes count as zero, lengths are cut to what is
// there):
//
//   offset  width  field
//   0       4      length D of the data file (little-endian)
//   4       4      length I of the index file (little-endian)
//   8       D      data file (.DAT)
//   8+D     I      index file (.IDX)
//   8+D+I   rest   BLOB file (.BLB)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "engine/expr/CursorFilterHost.h"
#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/AbstractFile.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/support/EngineError.h"
#include "platform/dataset/Exception.h"
#include "tests/fuzz/TableFilesInput.h"
#include "tools/vellum/ToolCommands.h"

namespace {

using namespace vellum;

// Records visited per walk in one direction, so every input's work stays bounded.
constexpr int kMaxSteps = 600;
// BLOB bytes read per value through the cursor's open value.
constexpr int32_t kMaxBlobRead = 1 << 16;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "table fuzz invariant broken: %s\n", what);
  std::abort();
}

// Runs one reader step; an engine error ends the step, anything else escapes to the fuzzer.
template <typename F>
bool Step(F f) {
  try {
    f();
    return true;
  } catch (const EVellumEngineError& e) {
    if (e.ErrorCode == 0) Fail("engine error without a code");
    return false;
  }
}

void WriteMemoryFile(const std::string& name, std::string_view bytes) {
  TAbstractFile* file = nullptr;
  const int32_t handle = FileList()->CreateFile(name, true, false, file);
  if (handle < 0 || file == nullptr) Fail("in-memory file not created");
  if (!bytes.empty() && file->WriteData(handle, bytes.data(), static_cast<int32_t>(bytes.size())) !=
                            static_cast<int32_t>(bytes.size()))
    Fail("in-memory file not written");
  if (FileList()->CloseFile(file, true, handle) != 0) Fail("in-memory file not closed");
}

// Every field of the current record, BLOB values through both ways a reader takes.
void ReadFields(TDataCursor& cursor, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> value(512);
  std::vector<uint8_t> blob;
  std::string text;
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor& field = cursor.FieldDefinition(n);
    if (field.StoredLength + 8u > value.size()) Fail("field longer than its type allows");
    Step([&] { cursor.GetField(n, image.data(), value.data()); });
    if (field.Type != ftvBlob) continue;
    Step([&] { cursor.ReadBlobValue(image.data(), n, text); });
    Step([&] {
      TBlobBuffer& open = cursor.OpenBlob(n);
      const int32_t count = std::min(open.Length(), kMaxBlobRead);
      blob.resize(static_cast<size_t>(std::max(count, 0)));
      if (count > 0) open.ReadBytes(0, blob.data(), count);
    });
  }
  Step([&] { cursor.CloseBlobs(); });
}

// First to last with Next, then last to first with Prior, reading every record on the way.
void Walk(TDataCursor& cursor) {
  std::vector<uint8_t> image(static_cast<size_t>(cursor.RecordSize()));
  if (!Step([&] { cursor.First(); })) return;
  int32_t status = 0;
  if (!Step([&] { status = cursor.GetCurrentRecord(image.data()); })) return;
  for (int i = 0; i < kMaxSteps && status == 0; ++i) {
    ReadFields(cursor, image);
    if (!Step([&] { status = cursor.Next(image.data()); })) return;
  }
  if (!Step([&] { cursor.Last(); })) return;
  if (!Step([&] { status = cursor.GetCurrentRecord(image.data()); })) return;
  for (int i = 0; i < kMaxSteps && status == 0; ++i) {
    ReadFields(cursor, image);
    if (!Step([&] { status = cursor.Prior(image.data()); })) return;
  }
  int32_t count = 0;
  if (Step([&] { count = cursor.RecordCount(); }) && count > 0) {
    Step([&] { cursor.GoToOrdinal(count / 2 + 1); });
    Step([&] { cursor.GetOrdinal(); });
  }
}

// A filter over the first fields of the table that the filter layer can index or scan, and a
// text search over the first string or memo field.
std::string FilterText(TDataCursor& cursor) {
  std::string text;
  auto add = [&](const std::string& term) { text += (text.empty() ? "" : " OR ") + term; };
  bool number = false, string = false, search = false;
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor& field = cursor.FieldDefinition(n);
    const std::string name = "[" + field.Name.Get() + "]";
    if (!number && field.Type == ftvInteger) {
      add(name + " < 7");
      number = true;
    } else if (!string && field.Type == ftvString) {
      add(name + " >= 'm'");
      string = true;
    }
    if (!search && (field.Type == ftvString || field.Type == ftvBlob)) {
      add("TEXTSEARCH(\"alpha be*\" IN " + name + ")");
      search = true;
    }
  }
  return text;
}

// The filter of the last table read in memory, which the tool's filtered count takes too, and
// whether that table opened at all (the tool runs the same open checks on it, so only a table
// that opened is worth the tool's time).
std::string lastFilter;
bool opened = false;

void Filter(TDataCursor& cursor) {
  const std::string text = FilterText(cursor);
  lastFilter = text;
  if (text.empty()) return;
  TCursorFilterHost host(cursor);
  TFilter* filter = nullptr;
  if (!Step([&] {
        TFilterSource source;
        source.text = text;
        source.useComplement = true;
        source.estimate = true;
        filter = host.AddFilter(source);
      }))
    return;
  if (!Step([&] { host.ActivateFilter(filter); })) return;
  Walk(cursor);
  Step([&] { host.Detach(); });
}

void ReadTable(TDataDirectory& memory) {
  TDataCursor cursor(memory);
  cursor.SetTableName(kFuzzTableName);
  cursor.SetInMemory(true);
  if (!Step([&] { cursor.OpenCursor(); })) return;
  opened = true;
  const int secondaries = cursor.Table().IndexFile().SecondaryCount();
  std::vector<uint8_t> orders{kNaturalOrder};
  if (!cursor.Table().IndexFile().NoPrimaryKey()) orders.push_back(0);
  for (int slot = 1; slot <= std::min(secondaries, 30); ++slot)
    orders.push_back(static_cast<uint8_t>(slot));
  for (uint8_t slot : orders)
    if (Step([&] { cursor.SetIndexNumber(slot); })) Walk(cursor);
  if (Step([&] { cursor.SetIndexNumber(orders.back()); })) Filter(cursor);
  Step([&] { VerifyTable(cursor.Table(), 50); });
  Step([&] { cursor.CloseCursor(); });
}

// The folder the tool reads the table from, made once per process below the temporary folder
// and removed with its files when the process ends.
char toolFolder[4096];

void RemoveToolFolder() {
  std::error_code error;
  std::filesystem::remove_all(toolFolder, error);
}

std::filesystem::path ToolFolder() {
  if (toolFolder[0] == 0) {
    // In memory when the system has it: every input writes the three files again.
    const char* base = std::getenv("TMPDIR");
    const std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                            : base != nullptr && *base      ? base
                                                                            : "/tmp") +
                                "/tablefuzz-XXXXXX";
    if (pattern.size() >= sizeof toolFolder) Fail("temporary folder name too long");
    std::memcpy(toolFolder, pattern.c_str(), pattern.size() + 1);
    if (::mkdtemp(toolFolder) == nullptr) Fail("no folder for the tool's table");
    std::atexit(RemoveToolFolder);
  }
  return toolFolder;
}

void WriteDiskFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("disk file not written");
}

// Standard output goes to /dev/null while it lives.
class TDroppedOutput {
 public:
  TDroppedOutput() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int sink = ::open("/dev/null", O_WRONLY);
    if (saved_ < 0 || sink < 0 || ::dup2(sink, 1) < 0) Fail("output not redirected");
    ::close(sink);
  }
  ~TDroppedOutput() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  TDroppedOutput(const TDroppedOutput&) = delete;
  TDroppedOutput& operator=(const TDroppedOutput&) = delete;

 private:
  int saved_ = -1;
};

// Runs one tool command with its output dropped; an engine error or the tool's own error ends
// it, anything else escapes to the fuzzer.
void ToolStep(int (*command)(const kelvane::TToolArgs&), kelvane::TToolArgs args) {
  args.positional = {ToolFolder().string(), std::string(kFuzzTableName)};
  TDroppedOutput dropped;
  try {
    command(args);
  } catch (const EVellumEngineError& e) {
    if (e.ErrorCode == 0) Fail("engine error without a code");
  } catch (const kelvane::Exception&) {
    // the tool's refusal of the table, such as a missing file: a clear error, as intended
  }
}

// What `vellum info`, `count` and `dump` do with the table, on disk files of the same bytes.
void RunTool(const TTableFiles& files) {
  const std::filesystem::path folder = ToolFolder();
  const std::string name(kFuzzTableName);
  WriteDiskFile(folder / (name + ".DAT"), files.data);
  WriteDiskFile(folder / (name + ".IDX"), files.index);
  WriteDiskFile(folder / (name + ".BLB"), files.blob);
  kelvane::TToolArgs filtered;
  filtered.options["--filter"] = lastFilter.empty() ? std::string("1 = 1") : lastFilter;
  ToolStep(kelvane::CommandInfo, {});
  ToolStep(kelvane::CommandCount, filtered);
  ToolStep(kelvane::CommandDump, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    // No password, as in memory: an encrypted table is refused (10498) before its key is
    // derived, which costs a fifth of a second on purpose and would be all the fuzzer did.
    ::unsetenv("VELLUM_PASSWORD");
    StartEngine();
    return true;
  }();
  (void)started;
  const TTableFiles files = SplitTableFiles(data, size);
  lastFilter.clear();
  opened = false;
  WriteMemoryFile(std::string(kFuzzTableName) + ".DAT", files.data);
  WriteMemoryFile(std::string(kFuzzTableName) + ".IDX", files.index);
  WriteMemoryFile(std::string(kFuzzTableName) + ".BLB", files.blob);
  const size_t before = FileList()->Count();
  {
    TDataSession session;
    TDataDirectory& memory = session.OpenDirectory("Memory", "");
    try {
      ReadTable(memory);
      if (memory.TableCount() != 0) Fail("table left open after the cursor closed");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "table fuzz: %s escaped: %s\n", typeid(e).name(), e.what());
      Fail("exception other than an engine error");
    }
    session.CloseDirectory(memory);
  }
  if (FileList()->Count() != before) Fail("file objects left behind or lost");
  try {
    if (opened) RunTool(files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table fuzz: %s escaped the tool: %s\n", typeid(e).name(), e.what());
    Fail("exception other than an engine or tool error");
  }
  if (FileList()->Count() != before) Fail("file objects left behind by the tool");
  for (std::string_view extension : {".DAT", ".IDX", ".BLB"})
    FileList()->DeleteFile(std::string(kFuzzTableName) + std::string(extension), true);
  return 0;
}
