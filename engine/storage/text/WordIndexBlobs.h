// The memo side of the word index: a cursor's open BLOB values as the word index reads them,
// and a memo value read whole from the BLOB file for an in-place rebuild.
//
// Record image bytes of a BLOB field (at the field's offset): the null flag, then the first
// block of the value's chain (signed 32-bit) and its change stamp (signed 32-bit); a blank
// field holds no chain.
//
// Ownership: nothing is kept; the views handed out point into the cursor's buffers and live
// as long as those stay open and unchanged. Thread use: the cursor's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/blob/BlobBuffer.h"
#include "engine/storage/text/WordIndex.h"

namespace vellum {

// The values of `field` among the cursor's open BLOB values, with their current bytes, the
// bytes kept as loaded, and whether they were changed.
void CollectOpenBlobValues(const TBlobBufferList& open, uint16_t field,
                           std::vector<TOpenBlobValue>& values);

// Opens the memo value that the image's BLOB field names, loads it whole into `value` and
// closes it again; BLOB errors pass out with their codes. A blank field gives an empty value.
void ReadBlobValueOfImage(TBlobCursor& cursor, const uint8_t* image, const TTextField& field,
                          int32_t recordNumber, std::string& value);

}  // namespace vellum
