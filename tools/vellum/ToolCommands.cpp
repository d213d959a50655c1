#include "tools/vellum/ToolCommands.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/support/EngineError.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

using namespace vellum;

TToolSession::TToolSession(const std::string& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    throw Exception("Folder \"" + folder + "\" does not exist");
  StartEngine();
  session_ = std::make_unique<TDataSession>();
  if (const char* password = std::getenv("VELLUM_PASSWORD"); password != nullptr && *password)
    session_->AddPassword(password);
  const std::string path =
      std::filesystem::weakly_canonical(std::filesystem::absolute(folder), error).string();
  directory_ = &session_->OpenDirectory("vellum", path);
}

TToolSession::~TToolSession() {
  if (directory_ != nullptr) session_->CloseDirectory(*directory_);
}

std::unique_ptr<TDataCursor> TToolSession::Open(const std::string& table, bool exclusive) {
  if (!directory_->TableExists(table, false))
    throw Exception("Table \"" + table + "\" does not exist in " + directory_->Path());
  auto cursor = std::make_unique<TDataCursor>(*directory_);
  cursor->SetTableName(table);
  cursor->SetExclusive(exclusive);
  cursor->OpenCursor();
  return cursor;
}

std::unique_ptr<TDataCursor> TToolSession::ForChange(const std::string& table) {
  auto cursor = std::make_unique<TDataCursor>(*directory_);
  cursor->SetTableName(table);
  cursor->SetExclusive(true);
  return cursor;
}

std::string TablePassword() {
  if (const char* password = std::getenv("VELLUM_PASSWORD"); password != nullptr && *password)
    return password;
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty < 0) throw Exception("An encrypted table needs a password: set VELLUM_PASSWORD");
  termios saved{};
  const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  const char prompt[] = "Table password: ";
  [[maybe_unused]] ssize_t written = ::write(tty, prompt, sizeof prompt - 1);
  std::string password;
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n' && c != '\r') password.push_back(c);
  if (isTerminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  written = ::write(tty, "\n", 1);
  ::close(tty);
  if (password.empty()) throw Exception("No password given for the encrypted table");
  return password;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("Cannot read \"" + path + "\"");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kelvane
