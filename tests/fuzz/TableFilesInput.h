// The input layout of the table files fuzz target, shared by the target and the program that
// writes its seed corpus. Table files are mostly zeros (a 4,096-byte index header holds a few
// dozen bytes), so each file is given with its zero runs packed, which keeps the inputs small
// and puts the fuzzer's mutations on the bytes that matter:
//
//   offset  width  field
//   0       4      packed length D of the data file (little-endian)
//   4       4      packed length I of the index file (little-endian)
//   8       D      data file (.DAT), packed
//   8+D     I      index file (.IDX), packed
//   8+D+I   rest   BLOB file (.BLB), packed
//
// Packing: a 0 byte followed by the 16-bit little-endian number n stands for n + 1 zero bytes;
// every other byte stands for itself. Lengths past the end of the input are cut to what is
// there, a run cut short counts as one zero, and an unpacked file stops at 1 MiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

// The in-memory table the target reads ("fuzz.DAT", "fuzz.IDX", "fuzz.BLB").
inline constexpr std::string_view kFuzzTableName = "fuzz";
inline constexpr size_t kMaxUnpackedFile = size_t(1) << 20;

inline std::string UnpackTableFile(std::string_view packed) {
  std::string bytes;
  for (size_t i = 0; i < packed.size() && bytes.size() < kMaxUnpackedFile; ++i) {
    if (packed[i] != 0) {
      bytes.push_back(packed[i]);
      continue;
    }
    size_t zeros = 1;
    if (i + 2 < packed.size())
      zeros += uint8_t(packed[i + 1]) | size_t(uint8_t(packed[i + 2])) << 8;
    i += 2;
    bytes.append(std::min(zeros, kMaxUnpackedFile - bytes.size()), '\0');
  }
  return bytes;
}

inline std::string PackTableFile(std::string_view bytes) {
  std::string packed;
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] != 0) {
      packed.push_back(bytes[i++]);
      continue;
    }
    size_t run = 1;
    while (run < 65536 && i + run < bytes.size() && bytes[i + run] == 0) ++run;
    packed.push_back('\0');
    packed.push_back(static_cast<char>((run - 1) & 0xFF));
    packed.push_back(static_cast<char>((run - 1) >> 8));
    i += run;
  }
  return packed;
}

struct TTableFiles {
  std::string data, index, blob;
};

inline TTableFiles SplitTableFiles(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  auto length = [&](size_t at) {
    uint32_t n = 0;
    for (size_t i = 0; i < 4 && at + i < size; ++i) n |= uint32_t(bytes[at + i]) << (8 * i);
    return size_t(n);
  };
  std::string_view rest = size > 8 ? input.substr(8) : std::string_view();
  auto take = [&](size_t n) {
    const std::string_view part = rest.substr(0, std::min(n, rest.size()));
    rest.remove_prefix(part.size());
    return UnpackTableFile(part);
  };
  TTableFiles files;
  files.data = take(length(0));
  files.index = take(length(4));
  files.blob = UnpackTableFile(rest);
  return files;
}

inline std::string JoinTableFiles(std::string_view data, std::string_view index,
                                  std::string_view blob) {
  const std::string packedData = PackTableFile(data), packedIndex = PackTableFile(index);
  std::string input;
  for (size_t n : {packedData.size(), packedIndex.size()})
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  input.append(packedData).append(packedIndex).append(PackTableFile(blob));
  return input;
}

}  // namespace vellum
