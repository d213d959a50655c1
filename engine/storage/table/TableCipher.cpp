/*
 * Derives a table's keys from its password and enciphers or deciphers units in place with OpenSSL.
 * The constructor stretches password and salt into a master value, takes the check value and
 * cipher keys from it, and loads the keys into three contexts. ForNewPassword and ForVerifier both
 * go through it, one with a random salt, the other with the stored salt and a check afterwards.
 * Apply reuses those contexts and sets a new tweak in one of them, so calls on one key must not
 * overlap.
 */
#include "engine/storage/table/TableCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace vellum {
namespace {

// OpenSSL reports success here as exactly 1 and may fail with a negative value, so a test for
// nonzero would miss errors. Passing 0 forces the throw.
void CheckOk(int result, const char* what) {
  if (result != 1) throw std::runtime_error(std::string("table cipher: ") + what + " failed");
}

// One HMAC per label gives separate 32-byte outputs from a single master value, so the slow PBKDF2
// step runs once per key object.
void Label(const uint8_t* master, std::string_view label, uint8_t* out32) {
  unsigned int length = 32;
  const unsigned char* done =
      HMAC(EVP_sha256(), master, 32, reinterpret_cast<const unsigned char*>(label.data()),
           label.size(), out32, &length);
  if (done == nullptr || length != 32) CheckOk(0, "HMAC");
}

struct TCipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~TCipherContext() { EVP_CIPHER_CTX_free(ctx); }
  TCipherContext() {
    if (ctx == nullptr) throw std::bad_alloc();
  }
  TCipherContext(const TCipherContext&) = delete;
  TCipherContext& operator=(const TCipherContext&) = delete;
};

}  // namespace

// The key schedules, set once; each unit only sets its tweak.
struct TTableKey::TContexts {
  TCipherContext xtsEncipher;
  TCipherContext xtsDecipher;
  TCipherContext ctr;
};

TTableKey::TTableKey(TDerive, std::string_view password, const uint8_t* salt)
    : password_(password), contexts_(std::make_unique<TContexts>()) {
  std::memcpy(salt_.data(), salt, kCipherSaltBytes);
  std::array<uint8_t, 32> master{};
  CheckOk(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt_.data(),
                            kCipherSaltBytes, kCipherIterations, EVP_sha256(), 32, master.data()),
          "PBKDF2");
  std::array<uint8_t, 32> check{};
  Label(master.data(), "verifier", check.data());
  std::memcpy(check_.data(), check.data(), kCipherCheckBytes);
  Label(master.data(), "xts data key", xtsKey_.data());
  Label(master.data(), "xts tweak key", xtsKey_.data() + 32);
  Label(master.data(), "ctr key", ctrKey_.data());
  // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(check.data(), check.size());
  CheckOk(EVP_EncryptInit_ex(contexts_->xtsEncipher.ctx, EVP_aes_256_xts(), nullptr, xtsKey_.data(),
                             nullptr),
          "XTS key");
  CheckOk(EVP_DecryptInit_ex(contexts_->xtsDecipher.ctx, EVP_aes_256_xts(), nullptr, xtsKey_.data(),
                             nullptr),
          "XTS key");
  CheckOk(
      EVP_EncryptInit_ex(contexts_->ctr.ctx, EVP_aes_256_ctr(), nullptr, ctrKey_.data(), nullptr),
      "CTR key");
}

TTableKey::~TTableKey() {
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(xtsKey_.data(), xtsKey_.size());
  OPENSSL_cleanse(ctrKey_.data(), ctrKey_.size());
}

std::unique_ptr<TTableKey> TTableKey::ForNewPassword(std::string_view password) {
  std::array<uint8_t, kCipherSaltBytes> salt{};
  CheckOk(RAND_bytes(salt.data(), kCipherSaltBytes), "random salt");
  return std::make_unique<TTableKey>(TDerive{}, password, salt.data());
}

std::unique_ptr<TTableKey> TTableKey::ForVerifier(std::string_view password,
                                                  std::string_view verifier) {
  if (verifier.size() != kCipherVerifierBytes) return nullptr;
  const auto* stored = reinterpret_cast<const uint8_t*>(verifier.data());
  auto key = std::make_unique<TTableKey>(TDerive{}, password, stored);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of the check value matched.
  if (CRYPTO_memcmp(key->check_.data(), stored + kCipherSaltBytes, kCipherCheckBytes) != 0)
    return nullptr;
  return key;
}

std::string TTableKey::Verifier() const {
  std::string verifier(kCipherVerifierBytes, '\0');
  std::memcpy(verifier.data(), salt_.data(), kCipherSaltBytes);
  std::memcpy(verifier.data() + kCipherSaltBytes, check_.data(), kCipherCheckBytes);
  return verifier;
}

void TTableKey::Apply(bool encipher, TCipherFile file, uint8_t* bytes, size_t count,
                      int64_t offset) {
  if (count == 0) return;
  std::array<uint8_t, 16> tweak{};
  const auto position = static_cast<uint64_t>(offset);
  // Shifts give little-endian order on any host: offset 4096 (0x1000) sets tweak[0] to 0 and
  // tweak[1] to 0x10.
  for (int i = 0; i < 8; ++i) tweak[i] = static_cast<uint8_t>(position >> (8 * i));
  tweak[8] = static_cast<uint8_t>(file);
  // XTS cannot process fewer than 16 bytes, so a 15-byte unit goes to CTR and a 16-byte one to
  // XTS.
  EVP_CIPHER_CTX* ctx = count >= 16
                            ? (encipher ? contexts_->xtsEncipher.ctx : contexts_->xtsDecipher.ctx)
                            : contexts_->ctr.ctx;
  // CTR is its own inverse, so the short units always run the enciphering direction.
  const int direction = count >= 16 ? (encipher ? 1 : 0) : 1;
  // Null cipher and key arguments keep the schedule loaded by the constructor; only the tweak is
  // replaced.
  CheckOk(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, tweak.data(), direction), "tweak");
  int done = 0;
  // The whole unit goes in one call, since XTS treats each update as a complete data unit.
  CheckOk(EVP_CipherUpdate(ctx, bytes, &done, bytes, static_cast<int>(count)), "cipher");
  if (static_cast<size_t>(done) != count) CheckOk(0, "cipher length");
}

}  // namespace vellum
