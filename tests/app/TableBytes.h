// The bytes of an in-memory table's three files, for the guide's tests that compare a table
// with a fresh load of the same book.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/blob/BlobLayout.h"
#include "engine/storage/files/FileList.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/TableHeader.h"

namespace kelvane::testing {

// Where the data file's header keeps the time of its last write, which differs between any
// two loads made at different moments.
constexpr size_t kHeaderTimeOffset = 27;
constexpr size_t kHeaderTimeSize = 8;

inline std::string MemoryFileBytes(const std::string& name) {
  vellum::TAbstractFile* file = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  const int32_t handle =
      vellum::FileList()->OpenFile(name, true, false, false, file, readOnly, readOnlyAttribute);
  EXPECT_GT(handle, 0) << name;
  if (handle <= 0) return {};
  std::string bytes(static_cast<size_t>(file->GetSize()), '\0');
  file->SeekData(handle, vellum::kSeekFromStart, 0);
  EXPECT_EQ(file->ReadData(handle, bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  vellum::FileList()->CloseFile(file, true, handle);
  return bytes;
}

// The three files (data, index, BLOB) of a closed in-memory table, the header's write time
// blanked.
inline std::vector<std::string> TableFiles(const std::string& table) {
  std::vector<std::string> files;
  for (const std::string_view extension :
       {vellum::kDataExtension, vellum::kIndexExtension, vellum::kBlobExtension})
    files.push_back(MemoryFileBytes(vellum::TableFileName("", table, extension)));
  if (files[0].size() >= kHeaderTimeOffset + kHeaderTimeSize)
    files[0].replace(kHeaderTimeOffset, kHeaderTimeSize, kHeaderTimeSize, '\0');
  return files;
}

// The same files with what counts their writes blanked as well: the change count at the
// start of each header (raised at every header write), the data header's last BLOB change
// stamp, and the stamp each BLOB value carries in its record's field and in each block of its
// chain. A table whose pages were changed in place has made other writes than a fresh load,
// and nothing else may differ. Requires: the book table's layout (one BLOB field, the third).
inline std::vector<std::string> WithoutWriteHistory(std::vector<std::string> files) {
  const auto number = [](const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
      value = value * 256 + static_cast<uint8_t>(at + i < bytes.size() ? bytes[at + i] : 0);
    return value;
  };
  const auto blank = [](std::string& bytes, size_t at, size_t width) {
    if (at + width <= bytes.size()) bytes.replace(at, width, width, '\0');
  };
  std::string& data = files[0];
  constexpr size_t kHeader = 127, kField = 768;
  const uint64_t blockSize =
      vellum::EffectiveBlobBlockSize(static_cast<uint32_t>(number(data, 4, 4)));
  const uint64_t slots = number(data, 13, 4) - 1;
  const uint64_t recordSize = number(data, 21, 2);
  const uint64_t fields = number(data, 23, 2);
  const uint64_t textAt = number(data, kHeader + 2 * kField + 90, 2);  // the third field's offset
  for (uint64_t slot = 0; slot < slots; ++slot) {
    const size_t field = kHeader + fields * kField + slot * recordSize + textAt;
    if (field < data.size() && data[field] == 1) blank(data, field + 5, 4);
  }
  blank(data, 0, 4);
  blank(data, 112, 4);
  blank(files[1], 0, 4);
  std::string& blob = files[2];
  const uint64_t nextBlock = number(blob, vellum::kBlobHdrNextBlock, 4);
  for (uint64_t block = 1; block < nextBlock; ++block)
    blank(blob, vellum::kBlobHeaderSize + (block - 1) * blockSize + vellum::kBlockStamp, 4);
  blank(blob, vellum::kBlobHdrChangeCount, 4);
  return files;
}

}  // namespace kelvane::testing
