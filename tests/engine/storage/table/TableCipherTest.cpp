// Encrypted tables: the key and verifier on their own, then whole tables on disk: made
// encrypted, filled, reopened with the right password and refused with wrong ones, their
// files searched for any plain text, and restructured to, from and between passwords.
#include "engine/storage/table/TableCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/cursor/DataCursor.h"
#include "engine/storage/restructure/TableRecordWriter.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/session/DataSession.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/storage/ErrorCodeOf.h"
#include "tests/engine/storage/TableFixtures.h"
#include "tests/engine/storage/files/FileLayerFixture.h"

namespace vellum {
namespace {

using testing::CodeOf;

using testing::MakeField;
using testing::MakeIndex;

constexpr const char* kPassword = "Tangerine42";

std::vector<uint8_t> Bytes(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST(TableKeyTest, TheVerifierOpensOnlyItsOwnPasswordAndHoldsNothingOfIt) {
  std::unique_ptr<TTableKey> key = TTableKey::ForNewPassword(kPassword);
  const std::string verifier = key->Verifier();
  ASSERT_EQ(verifier.size(), static_cast<size_t>(kCipherVerifierBytes));
  EXPECT_EQ(verifier.find("Tang"), std::string::npos);
  EXPECT_NE(TTableKey::ForVerifier(kPassword, verifier), nullptr);
  // Case counts; so does every other byte; a verifier of another length opens nothing.
  for (const char* wrong : {"tangerine42", "Tangerine4", "Tangerine42 ", ""})
    EXPECT_EQ(TTableKey::ForVerifier(wrong, verifier), nullptr) << wrong;
  EXPECT_EQ(TTableKey::ForVerifier(kPassword, verifier.substr(0, 14)), nullptr);
  // A new salt each time the password is set.
  EXPECT_NE(TTableKey::ForNewPassword(kPassword)->Verifier(), verifier);
}

TEST(TableKeyTest, UnitsRoundTripAndDependOnTheirPlaceAndFile) {
  std::unique_ptr<TTableKey> key = TTableKey::ForNewPassword(kPassword);
  std::unique_ptr<TTableKey> again = TTableKey::ForVerifier(kPassword, key->Verifier());
  ASSERT_NE(again, nullptr);
  // The key is random, so a run of a few bytes can match by chance (1 in 256 for one byte):
  // the checks that output differs take runs of 9 bytes or more, where a chance match is
  // about 1 in 2^72, and the single byte is checked across many places below.
  for (size_t count : {1u, 9u, 15u, 16u, 17u, 51u, 64u, 4096u, 768u * 3}) {
    const std::vector<uint8_t> plain = Bytes(count, 3);
    std::vector<uint8_t> a = plain;
    key->Apply(true, TCipherFile::Data, a.data(), count, 127);
    std::vector<uint8_t> b = plain;
    key->Apply(true, TCipherFile::Data, b.data(), count, 127 + 4096);
    std::vector<uint8_t> c = plain;
    key->Apply(true, TCipherFile::Blob, c.data(), count, 127);
    if (count >= 9) {
      EXPECT_NE(a, plain) << count;
      EXPECT_NE(a, b) << count;
      EXPECT_NE(a, c) << count;
    }
    // The key derived again from the verifier reads what the first one wrote.
    again->Apply(false, TCipherFile::Data, a.data(), count, 127);
    EXPECT_EQ(a, plain) << count;
  }
  // One byte at 16 places in the data and the BLOB file: if the place did not reach the
  // key stream the 16 data bytes would all be alike, if the file did not they would match
  // the BLOB bytes at every place (each a chance of about 1 in 2^120).
  std::vector<uint8_t> data, blob;
  for (int64_t place = 0; place < 16; ++place) {
    uint8_t d = 3, b = 3;
    key->Apply(true, TCipherFile::Data, &d, 1, 127 + place * 4096);
    key->Apply(true, TCipherFile::Blob, &b, 1, 127 + place * 4096);
    data.push_back(d);
    blob.push_back(b);
  }
  EXPECT_LT(std::count(data.begin(), data.end(), data.front()), 16);
  EXPECT_NE(data, blob);
}

// code, a long name, a counter and a memo; primary index on id, a secondary one on code.
TTableDefinition SecretDefinition(bool encrypted, const std::string& password = kPassword) {
  TTableDefinition d;
  d.UserMajorVersion = 1;
  d.BlobBlockSize = 64;
  d.Encrypted = encrypted;
  d.Password = encrypted ? password : std::string();
  d.Description = "Ledger of the harbour";
  d.Fields = {MakeField(1, "id", ftvInteger, fstAutoInc),
              MakeField(2, "codename", ftvString, 0, 40), MakeField(3, "tally", ftvInteger),
              MakeField(4, "dossier", ftvBlob, fstMemo)};
  d.PrimaryIndex = MakeIndex("", {1}, true);
  d.SecondaryIndexes = {MakeIndex("bycodename", {2}, false)};
  return d;
}

struct TRow {
  std::string code;
  int32_t tally;
  std::string dossier;
};

std::vector<TRow> SampleRows() {
  std::vector<TRow> rows;
  for (int i = 0; i < 40; ++i)
    rows.push_back({"Nightjar" + std::to_string(i), i * 11,
                    "Moonlit cargo manifest " + std::to_string(i) + std::string(150, 'q')});
  return rows;
}

class TableCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    std::filesystem::create_directory(folder_.Path("private"));
    NewSession();
  }
  void TearDown() override {
    session_.reset();
    StopEngine();
  }

  void NewSession() {
    session_.reset();
    session_ = std::make_unique<TDataSession>();
    session_->SetPrivateDirectory(folder_.Path("private"));
    disk_ = &session_->OpenDirectory("data", folder_.Path(""));
  }

  static const TFieldDescriptor* Field(TTableAccess& access, const std::string& name) {
    for (const TFieldDescriptor& f : access.Fields())
      if (SameName(f.Name.Get(), name)) return &f;
    return nullptr;
  }

  template <typename F>
  void WithTable(F&& f) {
    TDataTable* table = nullptr;
    const int32_t result = disk_->OpenTable("ledger", false, false, true, table);
    if (result < 0) RaiseEngineError(static_cast<uint16_t>(-result), {.table = "ledger"});
    {
      TTableAccess access(*table);
      f(access);
    }
    disk_->CloseTable(*table, false);
  }

  void AddRows(const std::vector<TRow>& rows) {
    WithTable([&](TTableAccess& access) {
      for (const TRow& row : rows) {
        std::vector<uint8_t> image(static_cast<size_t>(access.Data().RecordSize()));
        StoreLE<int32_t>(image.data() + 5, access.Data().NextAutoInc());
        const TFieldDescriptor* code = Field(access, "codename");
        image[code->Offset] = 1;
        std::memcpy(image.data() + code->Offset + 1, row.code.data(), row.code.size());
        const TFieldDescriptor* tally = Field(access, "tally");
        image[tally->Offset] = 1;
        StoreLE<int32_t>(image.data() + tally->Offset + 1, row.tally);
        std::vector<TRecordBlob> blobs{{Field(access, "dossier"), row.dossier}};
        PostTableRecord(access, image, blobs);
      }
    });
  }

  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    WithTable([&](TTableAccess& access) {
      TDataFile& data = access.Data();
      const TFieldDescriptor* code = Field(access, "codename");
      const TFieldDescriptor* tally = Field(access, "tally");
      const TFieldDescriptor* dossier = Field(access, "dossier");
      for (int32_t n = 1; n <= data.RecordCount(); ++n) {
        THeldRecord record(data, data.GetRecord(nullptr, n, TReadDirection::Forward, false, false));
        if (record->Deleted()) continue;
        const uint8_t* image = record->Image();
        std::string memo;
        access.ReadBlobValue(image, dossier->FieldNumber, memo);
        rows.push_back(std::string(reinterpret_cast<const char*>(image + code->Offset + 1)) + "|" +
                       std::to_string(LoadLE<int32_t>(image + tally->Offset + 1)) + "|" + memo);
      }
      EXPECT_EQ(data.Description(), "Ledger of the harbour");
      EXPECT_EQ(VerifyTable(access.Table()), std::vector<std::string>{});
    });
    return rows;
  }

  static std::vector<std::string> Expected(const std::vector<TRow>& rows) {
    std::vector<std::string> out;
    for (const TRow& r : rows)
      out.push_back(r.code + "|" + std::to_string(r.tally) + "|" + r.dossier);
    return out;
  }

  // Every file of the folder that holds `text`.
  std::vector<std::string> FilesHolding(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.Path(""))) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find(text) != std::string::npos) found.push_back(entry.path().filename());
    }
    return found;
  }

  // An engine cursor opening the table, with a password callback.
  int32_t OpenWith(const std::function<bool()>& callback, std::string* message = nullptr) {
    TDataCursor cursor(*disk_);
    cursor.SetTableName("ledger");
    cursor.PasswordCallback = callback;
    try {
      cursor.OpenCursor();
    } catch (const EVellumEngineError& e) {
      if (message != nullptr) *message = e.what();
      return e.ErrorCode;
    }
    const int32_t count = cursor.Table().DataFile().RecordCount();
    cursor.CloseCursor();
    return count > 0 ? 0 : -1;
  }

  testing::TScratchFolder folder_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* disk_ = nullptr;
};

TEST_F(TableCipherTest, AnEncryptedTableReadsBackWithItsPasswordAndShowsNothingInItsFiles) {
  CreateTable(*disk_, "ledger", false, SecretDefinition(true), true, {}, false);
  EXPECT_EQ(session_->Passwords(), std::vector<std::string>{}) << "creation adds no password";
  EXPECT_EQ(CodeOf([&] { AddRows(SampleRows()); }), VELLUM_NOTSUFFTABLERIGHTS);
  session_->AddPassword(kPassword);
  AddRows(SampleRows());

  NewSession();
  session_->AddPassword(kPassword);
  EXPECT_EQ(Rows(), Expected(SampleRows()));

  for (const char* text : {"Nightjar", "Moonlit", "qqqqqqqq", "codename", "tally", "dossier",
                           "bycodename", "harbour", kPassword, "Tangerine"})
    EXPECT_EQ(FilesHolding(text), std::vector<std::string>{}) << text;
  // The three files are there, and a plain table of the same rows would show the texts.
  EXPECT_TRUE(std::filesystem::exists(folder_.Path("ledger.BLB")));
  disk_->DeleteTable("ledger", false);
  CreateTable(*disk_, "ledger", false, SecretDefinition(false), true, {}, false);
  AddRows(SampleRows());
  for (const char* text : {"Nightjar", "Moonlit", "codename", "bycodename", "harbour"})
    EXPECT_FALSE(FilesHolding(text).empty()) << text;
}

TEST_F(TableCipherTest, WrongPasswordsAreRefusedAfterTheCallbackGivesUp) {
  CreateTable(*disk_, "ledger", false, SecretDefinition(true), true, {}, false);
  session_->AddPassword(kPassword);
  AddRows(SampleRows());
  NewSession();

  // No password and no callback.
  std::string message;
  EXPECT_EQ(OpenWith(nullptr, &message), VELLUM_NOTSUFFTABLERIGHTS);
  EXPECT_NE(message.find("ledger"), std::string::npos);

  // Wrong passwords (one differs only in case); the callback adds another wrong one, then
  // gives up.
  session_->AddPassword("tangerine42");
  int asked = 0;
  auto wrongThenGiveUp = [&] {
    ++asked;
    if (asked == 1) session_->AddPassword("Clementine");
    return asked == 1;
  };
  EXPECT_EQ(OpenWith(wrongThenGiveUp, &message), VELLUM_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(message.find(kPassword), std::string::npos);
  EXPECT_EQ(message.find("Clementine"), std::string::npos);

  // Restructuring and the table's files are refused alike without the password.
  EXPECT_EQ(CodeOf([&] {
              RestructureTable(*disk_, "ledger", false, SecretDefinition(false), true, -1, {}, true,
                               {});
            }),
            VELLUM_NOTSUFFTABLERIGHTS);

  // A callback that adds the right password opens the table.
  asked = 0;
  EXPECT_EQ(OpenWith([&] {
              ++asked;
              session_->AddPassword(kPassword);
              return true;
            }),
            0);
  EXPECT_EQ(asked, 1);

  // A second opener of the open table needs the password in the session as well.
  TDataCursor first(*disk_);
  first.SetTableName("ledger");
  first.OpenCursor();
  session_->RemovePassword(kPassword);
  EXPECT_EQ(OpenWith(nullptr), VELLUM_NOTSUFFTABLERIGHTS);
  first.CloseCursor();
}

TEST_F(TableCipherTest, RestructuringToFromAndBetweenPasswordsKeepsTheRecords) {
  CreateTable(*disk_, "ledger", false, SecretDefinition(false), true, {}, false);
  AddRows(SampleRows());

  // To encrypted: the password is in the session only for the copy.
  EXPECT_EQ(
      RestructureTable(*disk_, "ledger", false, SecretDefinition(true), true, -1, {}, true, {})
          .Kind,
      TRestructureKind::Copy);
  EXPECT_EQ(session_->Passwords(), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding("Nightjar"), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding("codename"), std::vector<std::string>{});
  session_->AddPassword(kPassword);
  EXPECT_EQ(Rows(), Expected(SampleRows()));

  // A new password enciphers the table again: the old one opens it no more.
  EXPECT_EQ(RestructureTable(*disk_, "ledger", false, SecretDefinition(true, "Persimmon"), true, -1,
                             {}, true, {})
                .Kind,
            TRestructureKind::Copy);
  EXPECT_EQ(CodeOf([&] { Rows(); }), VELLUM_NOTSUFFTABLERIGHTS);
  session_->AddPassword("Persimmon");
  EXPECT_EQ(Rows(), Expected(SampleRows()));
  // The same password changes nothing that needs a copy.
  EXPECT_NE(RestructureTable(*disk_, "ledger", false, SecretDefinition(true, "Persimmon"), true, -1,
                             {}, true, {})
                .Kind,
            TRestructureKind::Copy);

  // From encrypted back to plain.
  RestructureTable(*disk_, "ledger", false, SecretDefinition(false), true, -1, {}, true, {});
  session_->RemoveAllPasswords();
  EXPECT_EQ(Rows(), Expected(SampleRows()));
  EXPECT_FALSE(FilesHolding("Nightjar").empty());
  for (const char* password : {kPassword, "Persimmon"})
    EXPECT_EQ(FilesHolding(password), std::vector<std::string>{}) << password;
}

// Reads the files with OpenSSL alone, from the layout the cipher documents: the verifier's
// salt and check value, the derived keys, the definitions block and the index header.
TEST_F(TableCipherTest, TheFilesFollowTheDocumentedLayout) {
  CreateTable(*disk_, "ledger", false, SecretDefinition(true), true, {}, false);
  auto read = [&](const std::string& name) {
    std::ifstream in(folder_.Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::string data = read("ledger.DAT");
  ASSERT_GE(data.size(), 127u + 4 * 768);
  EXPECT_EQ(data[86], 1);
  EXPECT_EQ(data[87], 15);
  EXPECT_EQ(static_cast<uint8_t>(data[23]), 4) << "the field count stays clear";
  auto* salt = reinterpret_cast<const unsigned char*>(data.data() + 88);
  unsigned char master[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(std::strlen(kPassword)), salt, 8, 600000,
                              EVP_sha256(), 32, master),
            1);
  auto label = [&](const char* text, unsigned char* out) {
    unsigned int length = 32;
    HMAC(EVP_sha256(), master, 32, reinterpret_cast<const unsigned char*>(text), std::strlen(text),
         out, &length);
  };
  unsigned char check[32], xts[64];
  label("verifier", check);
  EXPECT_EQ(std::memcmp(check, data.data() + 96, 7), 0);
  label("xts data key", xts);
  label("xts tweak key", xts + 32);
  auto decipher = [&](std::string& bytes, size_t offset, size_t count, uint8_t file) {
    unsigned char tweak[16] = {};
    for (int i = 0; i < 8; ++i) tweak[i] = static_cast<unsigned char>(offset >> (8 * i));
    tweak[8] = file;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int done = 0;
    auto* at = reinterpret_cast<unsigned char*>(bytes.data() + offset);
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, xts, tweak), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, at, &done, at, static_cast<int>(count)), 1);
    EVP_CIPHER_CTX_free(ctx);
  };
  decipher(data, 127, 4 * 768, 1);
  EXPECT_EQ(data.substr(127 + 768 + 2, 9), std::string("\x08"
                                                       "codename"));
  decipher(data, 35, 51, 1);
  EXPECT_EQ(data.substr(36, 21), "Ledger of the harbour");
  std::string index = read("ledger.IDX");
  ASSERT_GE(index.size(), 4096u);
  decipher(index, 0, 4096, 2);
  EXPECT_NE(index.substr(0, 4096).find("\x0a"
                                       "bycodename"),
            std::string::npos);
}

}  // namespace
}  // namespace vellum
