// A module folder of the test's own for the guide's tests that run the user session module:
// a fresh temporary folder (the module's folder, with its book under files/book/txt), the
// engine's components started for the test and stopped after it, and the folder removed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/UserSessionUnit.h"
#include "engine/components/VellumSession.h"
#include "engine/storage/files/FileList.h"

namespace kelvane::testing {

class TModuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvane-module-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    module_ = std::string(pattern) + "/";
    vellum::StartComponents();
  }
  void TearDown() override {
    vellum::StopComponents();
    std::filesystem::remove_all(module_);
  }

  std::filesystem::path PagePath(const std::string& relative) const {
    return std::filesystem::path(module_) / "files/book/txt" / relative;
  }
  // Writes a page as a publisher should: into a temporary name, then renamed into place, so
  // that no reader of the folder sees it half written.
  void Page(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path path = PagePath(relative);
    std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path temporary =
        path.parent_path() / (path.filename().string() + ".part");
    std::ofstream(temporary, std::ios::binary) << bytes;
    std::filesystem::rename(temporary, path);
  }

  // A user session module over this folder that has not loaded the book yet.
  std::unique_ptr<TWebUserSession> Module() const {
    auto session = TComponent::CreateUnowned<TWebUserSession>();
    session->BookPath = module_;
    return session;
  }
  // What the controller does for a new browser session when each session loads its own book.
  std::unique_ptr<TWebUserSession> LoadedSession(const std::string& id) const {
    auto session = Module();
    session->LoadBook(id);
    return session;
  }

  // The files the engine's registry holds (in-memory tables are three each).
  static size_t RegistryCount() {
    return vellum::FileList() != nullptr ? vellum::FileList()->Count() : 0;
  }

  std::string module_;  // ends with '/'
};

}  // namespace kelvane::testing
