// Writes the seed corpus of the table files fuzz target: small sound tables of the kinds the
// guide reads, each made through a data cursor in the "Memory" database and saved as one input
// (see TableFilesInput.h). Usage: table_corpus_generator FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/files/AbstractFile.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexPage.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/EngineError.h"
#include "tests/engine/storage/TableFixtures.h"
#include "tests/fuzz/TableFilesInput.h"

namespace {

using namespace vellum;
using testing::MakeField;
using testing::MakeIndex;

// id auto-increment, grp integer, name string 20: unique primary index on id, a non-unique
// case-insensitive index on name and grp, and with `compressed` its leaves fully compressed
// and a descending index on grp with trailing zeros left out.
TTableDefinition PeopleDefinition(bool compressed = false) {
  TTableDefinition definition;
  definition.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc), MakeField(2, "grp", ftvInteger),
                       MakeField(3, "name", ftvString, 0, 20)};
  definition.PrimaryIndex = MakeIndex("", {1}, true);
  TIndexDescriptor byName = MakeIndex("ByName", {3, 2}, false);
  byName.CaseInsensitive = 1;
  definition.SecondaryIndexes = {byName};
  if (compressed) {
    definition.SecondaryIndexes[0].Compression = kcFull;
    TIndexDescriptor byGrp = MakeIndex("ByGrpDesc", {2}, false);
    byGrp.Descending = 1;
    byGrp.FieldDescending.fill(1);
    byGrp.Compression = kcTrailing;
    definition.SecondaryIndexes.push_back(byGrp);
  }
  return definition;
}

// id auto-increment, title string 40, body memo in 64-byte blocks, a word index over both.
TTableDefinition ArticleDefinition(bool words) {
  TTableDefinition definition;
  definition.BlobBlockSize = 64;
  definition.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc),
                       MakeField(2, "title", ftvString, 0, 40),
                       MakeField(3, "body", ftvBlob, fstMemo)};
  definition.PrimaryIndex = MakeIndex("", {1}, true);
  if (words) {
    definition.HasTextIndex = true;
    definition.TextIndex = MakeIndex("", {2, 3}, false);
  }
  return definition;
}

std::string FileBytes(const std::string& name) {
  TAbstractFile* file = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  const int32_t handle =
      FileList()->OpenFile(name, true, false, false, file, readOnly, readOnlyAttribute);
  if (handle < 0) return {};  // a table without BLOB fields has no BLOB file
  std::string bytes(static_cast<size_t>(file->GetSize()), '\0');
  file->SeekData(handle, 0, 0);
  if (file->ReadData(handle, bytes.data(), static_cast<int32_t>(bytes.size())) !=
      static_cast<int32_t>(bytes.size()))
    throw std::runtime_error("cannot read " + name);
  FileList()->CloseFile(file, true, handle);
  return bytes;
}

class TSeedTable {
 public:
  TSeedTable(TDataDirectory& memory, TTableDefinition definition) : memory_(memory) {
    CheckTableDefinition(definition, std::string(kFuzzTableName));
    TDataTable* table = nullptr;
    if (memory.CreateTable(std::string(kFuzzTableName), true, false, definition, table) != 0)
      throw std::runtime_error("create failed");
    table->FlushTable(false, true, false);
    memory.CloseTable(*table, false);
    cursor_ = std::make_unique<TDataCursor>(memory);
    cursor_->SetTableName(kFuzzTableName);
    cursor_->SetInMemory(true);
    cursor_->OpenCursor();
  }

  TDataCursor& Cursor() { return *cursor_; }

  // Appends a record: (field number, text) pairs, integers given as decimal text.
  void Insert(const std::vector<std::pair<uint16_t, std::string>>& values) {
    std::vector<uint8_t> image(static_cast<size_t>(cursor_->RecordSize()), 0);
    cursor_->InitRecord(image.data());
    for (const auto& [number, text] : values) {
      const uint8_t type = cursor_->FieldDefinition(number).Type;
      if (type == ftvInteger) {
        const int32_t value = std::stoi(text);
        cursor_->SetField(number, image.data(), &value);
      } else if (type == ftvBlob) {
        TBlobBuffer& value = cursor_->OpenBlob(number, image.data());
        value.SetBlobLength(0);
        value.WriteBytes(0, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<int32_t>(text.size()));
      } else {
        cursor_->SetField(number, image.data(), text.c_str());
      }
    }
    cursor_->PostInsert(image.data(), false);
  }

  // Deletes the record at ordinal n of the current order.
  void DeleteAt(int32_t n) {
    cursor_->GoToOrdinal(n);
    cursor_->DeleteRecord(nullptr, false);
  }

  // The leaves of an index from first to last, read through the open cursor's table.
  std::vector<int32_t> Leaves(int slot) {
    TIndexFile& index = cursor_->Table().IndexFile();
    int32_t page = index.RootPageNumber(slot);
    for (;;) {
      TPinnedPage p(index.FetchPage(slot, page, false));
      if (p->IsLeaf()) break;
      page = p->Pointer(1);
    }
    std::vector<int32_t> leaves;
    for (; page != 0;) {
      leaves.push_back(page);
      TPinnedPage p(index.FetchPage(slot, page, false));
      page = p->Next;
    }
    return leaves;
  }

  // Closes the table and writes its three files as one corpus input; `damage` may change the
  // index file's bytes first.
  void Save(const std::filesystem::path& path,
            const std::function<void(std::string&)>& damage = nullptr) {
    cursor_->CloseCursor();
    cursor_.reset();
    const std::string name(kFuzzTableName);
    std::string index = FileBytes(name + ".IDX");
    if (damage) damage(index);
    const std::string input =
        JoinTableFiles(FileBytes(name + ".DAT"), index, FileBytes(name + ".BLB"));
    for (const char* extension : {".DAT", ".IDX", ".BLB"})
      FileList()->DeleteFile(name + extension, true);
    std::ofstream out(path, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::printf("%s: %zu bytes\n", path.c_str(), input.size());
  }

 private:
  TDataDirectory& memory_;
  std::unique_ptr<TDataCursor> cursor_;
};

const char* const kNames[] = {"Smith", "jones", "Baker", "Miller", "alpha", "Zeta", "", "Beta"};

void Generate(const std::filesystem::path& folder) {
  TDataSession session;
  TDataDirectory& memory = session.OpenDirectory("Memory", "");
  {
    // A few people, one of them deleted: a free slot and one leaf per index.
    TSeedTable people(memory, PeopleDefinition());
    for (int i = 0; i < 12; ++i) people.Insert({{2, std::to_string(i % 4)}, {3, kNames[i % 8]}});
    people.DeleteAt(5);
    people.Save(folder / "people-small");
  }
  {
    // Enough people for branch pages in the primary index, and a free chain of several slots.
    TSeedTable people(memory, PeopleDefinition());
    for (int i = 0; i < 300; ++i)
      people.Insert(
          {{2, std::to_string(i % 13)}, {3, std::string(kNames[i % 8]) + char('a' + i % 26)}});
    for (int n : {250, 120, 30, 2}) people.DeleteAt(n);
    people.Save(folder / "people-branches");
  }
  {
    // Compressed leaves, split into several, under a descending index too.
    TSeedTable people(memory, PeopleDefinition(true));
    for (int i = 0; i < 320; ++i)
      people.Insert({{2, std::to_string(i % 7)},
                     {3, std::string(kNames[i % 8]) + std::to_string(i * 7919 % 1000)}});
    people.DeleteAt(160);
    people.Save(folder / "people-compressed");
  }
  {
    // Memos: blank, empty, short, one block and several blocks; one freed chain.
    TSeedTable book(memory, ArticleDefinition(false));
    const std::string many(300, 'x');
    book.Insert({{2, "blank"}});
    book.Insert({{2, "short"}, {3, "a short memo"}});
    book.Insert({{2, "one block"}, {3, std::string(50, 'b')}});
    book.Insert({{2, "several blocks"}, {3, many + " alpha beta gamma"}});
    book.Insert({{2, "deleted"}, {3, std::string(200, 'd')}});
    book.Insert({{2, "empty"}, {3, ""}});
    book.DeleteAt(5);
    book.Save(folder / "memo");
  }
  {
    // A word index over a string and a memo.
    TSeedTable articles(memory, ArticleDefinition(true));
    articles.Insert({{2, "alpha beta"}, {3, "the quick brown fox jumps over the lazy dog"}});
    articles.Insert({{2, "gamma"}, {3, "beta blocker and alpha waves " + std::string(90, 'z')}});
    articles.Insert({{2, "Alphabet soup"}, {3, "delta"}});
    articles.Save(folder / "words");
  }
  for (const bool cycle : {false, true}) {
    // Enough distinct words for a word index of several leaves; its damaged twin points the
    // last leaf's next link (byte 7 of the page, 0 before) back at the first leaf: one byte
    // that makes the leaf chain a circle.
    TSeedTable articles(memory, ArticleDefinition(true));
    for (int i = 0; i < 40; ++i) {
      std::string body;
      for (int w = 0; w < 12; ++w) body += "word" + std::to_string(i * 12 + w) + " ";
      articles.Insert({{2, "title" + std::to_string(i)}, {3, body}});
    }
    const std::vector<int32_t> leaves = articles.Leaves(kTextSlot);
    if (leaves.size() < 3 || leaves.front() > 255) throw std::runtime_error("too few word leaves");
    const size_t nextLink = static_cast<size_t>(leaves.back()) * kPageSize + 7;
    articles.Save(folder / (cycle ? "crash-word-leaf-cycle" : "words-leaves"),
                  [&](std::string& index) {
                    if (!cycle) return;
                    if (index[nextLink] != 0) throw std::runtime_error("last leaf has a next link");
                    index[nextLink] = static_cast<char>(leaves.front());
                  });
  }
  session.CloseDirectory(memory);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  StartEngine();
  try {
    std::filesystem::create_directories(argv[1]);
    Generate(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    StopEngine();
    return 1;
  }
  StopEngine();
  return 0;
}
