/*
 * Converts the data file header, field descriptors and index descriptors between their in-memory
 * structs and fixed little-endian byte images, and produces the header's time value. Members are
 * placed by explicit offsets, so struct padding and host byte order do not affect the file. Each
 * Decode has an Encode that mirrors it offset for offset, and the two must be changed together.
 * Values are taken as they come, without range checks; for the header and fields, VerifyDataHeader
 * does the judging afterwards. The caller supplies a buffer that holds the whole image.
 */
#include "engine/storage/table/TableHeader.h"

#include <algorithm>
#include <ctime>

#include "engine/support/LittleEndian.h"

namespace vellum {
namespace {

template <int N>
void GetString(const uint8_t* in, TShortString<N>& s) {
  // Copies the whole fixed-width slot, including what lies beyond the end of the text, so decoding
  // and encoding again gives back the same bytes.
  std::copy(in, in + TShortString<N>::kWidth, s.bytes.begin());
}
template <int N>
void PutString(uint8_t* out, const TShortString<N>& s) {
  std::copy(s.bytes.begin(), s.bytes.end(), out);
}
template <size_t N>
void GetBytes(const uint8_t* in, std::array<uint8_t, N>& a) {
  std::copy(in, in + N, a.begin());
}
template <size_t N>
void PutBytes(uint8_t* out, const std::array<uint8_t, N>& a) {
  std::copy(a.begin(), a.end(), out);
}

}  // namespace

// The image is packed without alignment: FirstFreeRecord begins at byte 9, straight after the
// one-byte version, which is why multi-byte values go through LoadLE.
void TDataFileHeader::Decode(const uint8_t* in) {
  ChangeCount = LoadLE<int32_t>(in + 0);
  BlobBlockSize = LoadLE<uint32_t>(in + 4);
  Version = in[8];
  FirstFreeRecord = LoadLE<int32_t>(in + 9);
  NextRecordNumber = LoadLE<int32_t>(in + 13);
  LastAutoInc = LoadLE<int32_t>(in + 17);
  RecordSize = LoadLE<uint16_t>(in + 21);
  FieldCount = LoadLE<uint16_t>(in + 23);
  BlobFieldCount = LoadLE<int16_t>(in + 25);
  LastWriteTime = LoadLE<double>(in + 27);
  GetString(in + 35, Description);
  Encrypted = in[86];
  GetString(in + 87, PasswordVerifier);
  LanguageId = LoadLE<int16_t>(in + 103);
  SortId = LoadLE<int16_t>(in + 105);
  UserMajorVersion = LoadLE<int16_t>(in + 107);
  UserMinorVersion = LoadLE<int16_t>(in + 109);
  HeaderChanged = in[111];
  LastBlobStamp = LoadLE<int32_t>(in + 112);
  WriterVersion = LoadLE<int64_t>(in + 116);
  // Reserved bytes are kept so that rewriting the header preserves them.
  GetBytes(in + 124, Reserved);
}

// No widths are named here, unlike in Decode, so a member's declared type must stay the one Decode
// loads.
void TDataFileHeader::Encode(uint8_t* out) const {
  StoreLE(out + 0, ChangeCount);
  StoreLE(out + 4, BlobBlockSize);
  out[8] = Version;
  StoreLE(out + 9, FirstFreeRecord);
  StoreLE(out + 13, NextRecordNumber);
  StoreLE(out + 17, LastAutoInc);
  StoreLE(out + 21, RecordSize);
  StoreLE(out + 23, FieldCount);
  StoreLE(out + 25, BlobFieldCount);
  StoreLE(out + 27, LastWriteTime);
  PutString(out + 35, Description);
  out[86] = Encrypted;
  PutString(out + 87, PasswordVerifier);
  StoreLE(out + 103, LanguageId);
  StoreLE(out + 105, SortId);
  StoreLE(out + 107, UserMajorVersion);
  StoreLE(out + 109, UserMinorVersion);
  out[111] = HeaderChanged;
  StoreLE(out + 112, LastBlobStamp);
  StoreLE(out + 116, WriterVersion);
  PutBytes(out + 124, Reserved);
}

// The three value texts fill equal 51-byte slots at 94, 145 and 196, ending at byte 247, where
// NotStored begins. Widening one would shift everything after it.
void TFieldDescriptor::Decode(const uint8_t* in) {
  FieldNumber = LoadLE<uint16_t>(in + 0);
  GetString(in + 2, Name);
  GetString(in + 33, Description);
  Type = in[84];
  SubType = in[85];
  Size = in[86];
  Decimals = in[87];
  StoredLength = in[88];
  StoredDecimals = in[89];
  Offset = LoadLE<uint16_t>(in + 90);
  Required = in[92];
  CharCase = in[93];
  GetString(in + 94, MinValue);
  GetString(in + 145, MaxValue);
  GetString(in + 196, DefaultValue);
  NotStored = in[247];
  GetBytes(in + 248, Reserved);
}

void TFieldDescriptor::Encode(uint8_t* out) const {
  StoreLE(out + 0, FieldNumber);
  PutString(out + 2, Name);
  PutString(out + 33, Description);
  out[84] = Type;
  out[85] = SubType;
  out[86] = Size;
  out[87] = Decimals;
  out[88] = StoredLength;
  out[89] = StoredDecimals;
  StoreLE(out + 90, Offset);
  out[92] = Required;
  out[93] = CharCase;
  PutString(out + 94, MinValue);
  PutString(out + 145, MaxValue);
  PutString(out + 196, DefaultValue);
  out[247] = NotStored;
  PutBytes(out + 248, Reserved);
}

void TIndexDescriptor::Decode(const uint8_t* in) {
  GetString(in + 0, Name);
  KeyLength = LoadLE<int16_t>(in + 31);
  Descending = in[33];
  CaseInsensitive = in[34];
  Unique = in[35];
  Compression = in[36];
  FieldCount = in[37];
  GetBytes(in + 38, FieldDescending);
  // All 16 number slots are read whatever FieldCount says: 54 + 2 * 16 = 86, where RootPage
  // begins.
  for (int i = 0; i < 16; ++i) FieldNumbers[i] = LoadLE<uint16_t>(in + 54 + 2 * i);
  RootPage = LoadLE<int32_t>(in + 86);
  FreePage = LoadLE<int32_t>(in + 90);
  StoreMark = in[94];
  Reserved95 = in[95];
  ParameterPage = LoadLE<int32_t>(in + 96);
  NoCounts = in[100];
  Temporary = in[101];
  GetBytes(in + 102, Reserved);
}

void TIndexDescriptor::Encode(uint8_t* out) const {
  PutString(out + 0, Name);
  StoreLE(out + 31, KeyLength);
  out[33] = Descending;
  out[34] = CaseInsensitive;
  out[35] = Unique;
  out[36] = Compression;
  out[37] = FieldCount;
  PutBytes(out + 38, FieldDescending);
  for (int i = 0; i < 16; ++i) StoreLE(out + 54 + 2 * i, FieldNumbers[i]);
  StoreLE(out + 86, RootPage);
  StoreLE(out + 90, FreePage);
  out[94] = StoreMark;
  out[95] = Reserved95;
  StoreLE(out + 96, ParameterPage);
  out[100] = NoCounts;
  out[101] = Temporary;
  PutBytes(out + 102, Reserved);
}

// Gives local wall-clock time in days, with the time of day as the fraction. The value follows the
// machine's time zone and daylight saving, so the difference between two values need not be the
// time elapsed.
double HeaderTimeStampNow() {
  // Days from 30 December 1899 to 1 January 1970.
  constexpr double kUnixEpochDays = 25569.0;
  constexpr double kHeaderBias = 693594.0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  const time_t seconds = now.tv_sec;
  // Called for tm_gmtoff, the local offset from UTC in seconds, positive east of it.
  localtime_r(&seconds, &local);
  // The local wall-clock time taken as if it were UTC gives the local day number.
  const double localSeconds =
      static_cast<double>(seconds + local.tm_gmtoff) + static_cast<double>(now.tv_nsec) / 1e9;
  // Local noon on 2 January 1970 is 1.5 days after the epoch and gives 25569 + 1.5 - 693594 =
  // -668023.5, so present-day values are negative and rise towards zero.
  return kUnixEpochDays + localSeconds / 86400.0 - kHeaderBias;
}

}  // namespace vellum
