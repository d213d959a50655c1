/*
 * Fetches memo values for the word index in two ways: as views over the BLOB buffers a cursor
 * already has open, or copied out of the BLOB file through a buffer that lives for one call.
 */
#include "engine/storage/text/WordIndexBlobs.h"

#include "engine/support/LittleEndian.h"

namespace vellum {

namespace {
// A length of zero or less gives an empty view without looking at the pointer.
std::string_view Bytes(const uint8_t* data, int32_t length) {
  return length > 0 ? std::string_view(reinterpret_cast<const char*>(data), size_t(length))
                    : std::string_view();
}
}  // namespace

void CollectOpenBlobValues(const TBlobBufferList& open, uint16_t field,
                           std::vector<TOpenBlobValue>& values) {
  // Earlier contents go first, so a field with no open buffer leaves the list empty.
  values.clear();
  for (size_t i = 0; i < open.Count(); ++i) {
    const TBlobBuffer& buffer = open[i];
    if (buffer.FieldNumber() != field) continue;
    values.push_back({field, buffer.Modified(), Bytes(buffer.Data(), buffer.Length()),
                      Bytes(buffer.LoadedCopy(), buffer.LoadedCopyLength())});
  }
}

void ReadBlobValueOfImage(TBlobCursor& cursor, const uint8_t* image, const TTextField& field,
                          int32_t recordNumber, std::string& value) {
  value.clear();
  if (image[field.offset] == 0) return;
  const int32_t firstBlock = LoadLE<int32_t>(image + field.offset + 1);
  const int32_t stamp = LoadLE<int32_t>(image + field.offset + 5);
  // The buffer is this call's own: it closes when the call ends, also when loading fails.
  TBlobBuffer buffer(cursor, recordNumber, field.number, firstBlock, stamp);
  buffer.LoadBlob();
  value.assign(Bytes(buffer.Data(), buffer.Length()));
}

}  // namespace vellum
