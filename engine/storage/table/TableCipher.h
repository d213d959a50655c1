// TTableKey, TTableFileCipher: the cipher of encrypted tables.
//
// Purpose: derives a table's keys from its password, makes and checks the password verifier
// kept in the data file header, and enciphers and deciphers every stored unit of the table's
// three files in place, length-preserving, at the unit's file offset.
//
// Ownership: a TTableKey belongs to the open table that derived it (TDataTable) and lives
// while the table is open; the TTableFileCipher views refer to it, one per file of the table.
// Thread use: one thread at a time (the thread of the table's session); the key keeps its own
// cipher contexts, so two tables never share state.
//
// File format (for any reader of encrypted tables):
//
//   Password verifier, data file header bytes 87..102 (a short string of capacity 15):
//
//   | Offset | Width | Content                                                            |
//   |--------|-------|--------------------------------------------------------------------|
//   | 87     | 1     | length, always 15                                                  |
//   | 88     | 8     | salt S: random bytes chosen when the password is set               |
//   | 96     | 7     | check value C: the first 7 bytes of HMAC-SHA256(M, "verifier")     |
//
//   Key derivation: M = PBKDF2-HMAC-SHA256(password bytes as stored, S, 600,000 iterations,
//   32 bytes). From M: K1 = HMAC-SHA256(M, "xts data key"), K2 = HMAC-SHA256(M, "xts tweak
//   key") (the 64-byte AES-256-XTS key K1 || K2), and K3 = HMAC-SHA256(M, "ctr key") (the
//   AES-256-CTR key for units shorter than 16 bytes). Labels are the ASCII bytes shown,
//   without terminator. A password matches when its C equals the stored one.
//
//   Tweak of a unit (16 bytes): bytes 0..7 the unit's file offset as unsigned 64-bit
//   little-endian, byte 8 the file (1 data file, 2 index file, 3 BLOB file), bytes 9..15 zero.
//   A unit of 16 bytes or more is one AES-256-XTS data unit (ciphertext stealing for a length
//   that is not a multiple of 16) with that tweak; a shorter unit is XORed with the AES-256-CTR
//   key stream of K3 started at the tweak as the initial counter block.
//
//   Units enciphered (each whole, at its own offset):
//   | File  | Unit                                   | Offset                              |
//   |-------|----------------------------------------|-------------------------------------|
//   | data  | description, header bytes 35..85       | 35                                  |
//   | data  | field definitions block (768 × fields) | 127                                 |
//   | data  | every record slot (record size)        | 127 + 768 × fields + size × (n - 1) |
//   | index | header (4,096 bytes)                   | 0                                   |
//   | index | every page (4,096 bytes)               | page number × 4,096                 |
//   | BLOB  | header (its header size)               | 0                                   |
//   | BLOB  | every block (block size)               | its block offset                    |
//   The rest of the data file header (counts, sizes, version, flags, verifier) stays clear:
//   it is read before the password is known. A temporary index file of an encrypted table is
//   enciphered like the index file.
//
// Invariants:
//   1. The password is never written anywhere; only S and C are, and C costs one full PBKDF2
//      run per guess.
//   2. Encipher and Decipher of the same bytes, count and offset are inverse; equal contents
//      at different offsets or in different files encipher differently.
//   3. A key derives once, when made; every later unit uses the derived keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/table/DataFile.h"

namespace vellum {

inline constexpr int kCipherSaltBytes = 8;
inline constexpr int kCipherCheckBytes = 7;
inline constexpr int kCipherVerifierBytes = kCipherSaltBytes + kCipherCheckBytes;
inline constexpr int kCipherIterations = 600000;

// The file a unit lies in; part of the tweak.
enum class TCipherFile : uint8_t { Data = 1, Index = 2, Blob = 3 };

class TTableKey {
  struct TDerive {};  // only the two makers below derive keys

 public:
  TTableKey(TDerive, std::string_view password, const uint8_t* salt);
  ~TTableKey();
  TTableKey(const TTableKey&) = delete;
  TTableKey& operator=(const TTableKey&) = delete;

  // A key for a new password with a fresh random salt.
  static std::unique_ptr<TTableKey> ForNewPassword(std::string_view password);
  // The key of this password when it matches the verifier; nullptr otherwise (also for a
  // verifier of the wrong length).
  static std::unique_ptr<TTableKey> ForVerifier(std::string_view password,
                                                std::string_view verifier);

  // The 15 verifier bytes: salt and check value.
  std::string Verifier() const;
  // Whether this key was derived from exactly this password (case-sensitive).
  bool IsPassword(std::string_view password) const { return password == password_; }

  void Apply(bool encipher, TCipherFile file, uint8_t* bytes, size_t count, int64_t offset);

 private:
  std::string password_;
  std::array<uint8_t, kCipherSaltBytes> salt_{};
  std::array<uint8_t, kCipherCheckBytes> check_{};
  std::array<uint8_t, 64> xtsKey_{};
  std::array<uint8_t, 32> ctrKey_{};
  struct TContexts;
  std::unique_ptr<TContexts> contexts_;
};

// The cipher of one file of a table, over the table's key.
class TTableFileCipher : public TTableCipher {
 public:
  TTableFileCipher(TTableKey& key, TCipherFile file) : key_(key), file_(file) {}
  void Encipher(uint8_t* bytes, size_t count, int64_t fileOffset) override {
    key_.Apply(true, file_, bytes, count, fileOffset);
  }
  void Decipher(uint8_t* bytes, size_t count, int64_t fileOffset) override {
    key_.Apply(false, file_, bytes, count, fileOffset);
  }
  // The verifier of the key when it is this password's; a password the key was not made
  // from gets an empty verifier (it would not open the table).
  std::string PasswordVerifier(std::string_view password) override {
    return key_.IsPassword(password) ? key_.Verifier() : std::string();
  }

 private:
  TTableKey& key_;
  TCipherFile file_;
};

}  // namespace vellum
