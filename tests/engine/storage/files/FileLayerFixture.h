// Shared fixture of the file layer tests: a fresh process registry and a scratch folder that
// is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/files/FileList.h"

namespace vellum::testing {

class TScratchFolder {
 public:
  // In memory (/dev/shm) when the system has it: disk tables flush their rollback journal
  // and files at every commit, which on a real device makes the tests of many writes slow and
  // tells nothing more about the engine. Otherwise below $TMPDIR.
  TScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::error_code error;
    const bool shm =
        ::access("/dev/shm", W_OK) == 0 && std::filesystem::is_directory("/dev/shm", error);
    std::string pattern = std::string(shm                              ? "/dev/shm"
                                      : tmp != nullptr && *tmp != '\0' ? tmp
                                                                       : "/tmp") +
                          "/vellum-files-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TScratchFolder() {
    std::error_code ignored;
    // Read-only files in the folder are writable again first, so removal does not stop.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;

  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // Runs of repeated bytes mixed with noise, so compressed copies are neither trivial nor
    // incompressible.
    bytes[i] =
        (i / 512) % 2 == 0 ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(i / 512);
  }
  return bytes;
}

inline void WriteDiskFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own registry, as an engine start would make it.
class FileLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFileList(); }
  void TearDown() override { StopFileList(); }

  TFileList& Registry() { return *FileList(); }

  TScratchFolder folder_;
};

}  // namespace vellum::testing
