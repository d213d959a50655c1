// Session starts while the book's folder changes, the way the module starts them (the shelf's
// Serving, then the session's table cloned from the image it gives), over the book in
// $KELVANE_BOOK_DIR (what bench/make-book.py lays out; default: the sample book):
//   SessionStart_Unchanged         a session start while the folder stays as it is: the peer
//                                  of the others.
//   SessionStart_AfterEditInPlace  a session start right after a one-page edit that the shelf
//                                  applies in place (two words of a line swapped: the page keeps
//                                  its words and its length). Each start is checked to see the
//                                  edit (seen, the share that did); update_ms is the change's
//                                  own time (the image's), max_ms the slowest start.
//   SessionStart_DuringBuild       a one-page edit that needs the whole book built again (a line
//                                  with a new word appended), and 8 readers starting sessions
//                                  every 2 ms until one starts on the changed book. The time is
//                                  the slowest start meanwhile; p50_ms, p99_ms, starts, and
//                                  visible_ms (from the edit to the first start that sees it).
//   SessionStart_AfterEditWaiting  the session start as it was before the shelf's worker: after
//                                  the same kind of edit, waiting for the image built again
//                                  (the shelf's Current) and cloning it.
// The program changes a copy of the book made of hard links, and writes each changed page
// under another name first and renames it into place, so the book itself never changes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/BookFiles.h"
#include "app/BookImage.h"
#include "app/UserSessionUnit.h"
#include "bench/Figures.h"
#include "engine/components/VellumSession.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvane::TBookImage;
using kelvane::TBookShelf;
using kelvane::TWebUserSession;

std::string gModuleDir;  // ends with '/'
std::unique_ptr<TBookShelf> gShelf;
std::atomic<int> gTableNumber{0};
int gNextPage = 0;  // the page the next edit changes (counted from 0)
int gNextWord = 0;  // numbers the words the edits that need a build add

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes a page as a publisher should: under another name, then renamed into place.
void WritePage(const fs::path& path, const std::string& bytes) {
  const fs::path part = path.string() + ".part";
  std::ofstream(part, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(part, path);
}

// A session start as the module makes one: the image served, its clone opened.
std::unique_ptr<TWebUserSession> StartSession() {
  auto session = kelvane::TComponent::CreateUnowned<TWebUserSession>();
  session->BookPath = gModuleDir;
  const std::shared_ptr<const TBookImage> image = gShelf->Serving();
  const std::string name = "Bench" + std::to_string(++gTableNumber);
  if (!image || !session->LoadBookFromImage(name, *image)) session->LoadBook(name);
  return session;
}

// The text of page `record` (from 1) of a session's book.
std::string TextOf(TWebUserSession& session, int record) {
  session.BookTable->SetRecNo(record);
  return session.BookTable->FieldByName("text").AsString();
}

// The next page to edit: its record number and file.
int NextPage(fs::path& file) {
  const std::shared_ptr<const TBookImage> image = gShelf->Current();
  const auto& pages = image->PageFiles();
  const int record = static_cast<int>(static_cast<size_t>(gNextPage++) * 7919 % pages.size()) + 1;
  file = fs::path(gModuleDir) / kelvane::kBookPagesFolder /
         pages[static_cast<size_t>(record) - 1].path;
  return record;
}

// Two words of a line swapped, past the page's first lines: the same words, the same length.
// False when the page has no line with two different words.
bool SwapTwoWords(std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (size_t l = std::min<size_t>(8, lines.size()); l < lines.size(); ++l) {
    std::string& line = lines[l];
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    const size_t next = line.find(' ', space + 1);
    const std::string first = line.substr(0, space);
    const std::string second =
        line.substr(space + 1, next == std::string::npos ? next : next - space - 1);
    if (second.empty() || first == second) continue;
    line = second + " " + first + (next == std::string::npos ? "" : line.substr(next));
    text.clear();
    for (const std::string& kept : lines) text += kept + "\n";
    return true;
  }
  return false;
}

void BM_SessionStart_Unchanged(benchmark::State& state) {
  gShelf->Current();
  for (auto _ : state) {
    const auto started = Clock::now();
    auto session = StartSession();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    benchmark::DoNotOptimize(session.get());
  }
}

void BM_SessionStart_AfterEditInPlace(benchmark::State& state) {
  std::vector<double> starts, updates;
  int seen = 0, edits = 0;
  for (auto _ : state) {
    gShelf->Current();  // nothing pending from the iteration before
    fs::path file;
    int record = 0;
    std::string text;
    do {
      record = NextPage(file);
      text = ReadFile(file);
    } while (!SwapTwoWords(text));
    WritePage(file, text);
    const std::string expected = kelvane::ReadPageText(file.string());
    const auto started = Clock::now();
    auto session = StartSession();
    const double took = Ms(Clock::now() - started);
    state.SetIterationTime(took / 1000);
    starts.push_back(took);
    ++edits;
    if (TextOf(*session, record) == expected) ++seen;
    const std::shared_ptr<const TBookImage> image = gShelf->Current();
    if (image->Updated()) updates.push_back(Ms(image->BuildTime()));
    session.reset();
  }
  state.counters["seen"] = edits > 0 ? static_cast<double>(seen) / edits : 0;
  state.counters["max_ms"] = Percentile(starts, 1);
  state.counters["p50_ms"] = Percentile(starts, 0.5);
  state.counters["update_ms"] = Percentile(updates, 0.5);
  state.counters["in_place"] = edits > 0 ? static_cast<double>(updates.size()) / edits : 0;
}

// A line with a word the book has not held appended to the next page: a build of the whole
// book. Returns the page's record; `expected` gets its text as the book table will hold it.
int AppendLine(std::string& expected) {
  fs::path file;
  const int record = NextPage(file);
  const std::string word = "zqxbench" + std::to_string(++gNextWord);
  WritePage(file, ReadFile(file) + "A line added at the end, with " + word + ".\n");
  expected = kelvane::ReadPageText(file.string());
  return record;
}

void BM_SessionStart_DuringBuild(benchmark::State& state) {
  constexpr int kReaders = 8;
  std::vector<double> starts, visible;
  for (auto _ : state) {
    gShelf->Current();
    std::string expected;
    const int record = AppendLine(expected);
    const auto edited = Clock::now();
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<double> these;
    Clock::time_point first{};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader)
      readers.emplace_back([&] {
        while (!done.load()) {
          const auto started = Clock::now();
          auto session = StartSession();
          const auto ended = Clock::now();
          const bool sees = TextOf(*session, record) == expected;
          {
            std::lock_guard guard(lock);
            these.push_back(Ms(ended - started));
            if (sees && !done.exchange(true)) first = ended;
          }
          session.reset();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    for (std::thread& reader : readers) reader.join();
    state.SetIterationTime(Percentile(these, 1) / 1000);
    visible.push_back(Ms(first - edited));
    starts.insert(starts.end(), these.begin(), these.end());
  }
  state.counters["starts"] = static_cast<double>(starts.size());
  state.counters["p50_ms"] = Percentile(starts, 0.5);
  state.counters["p99_ms"] = Percentile(starts, 0.99);
  state.counters["max_ms"] = Percentile(starts, 1);
  state.counters["visible_ms"] = Percentile(visible, 0.5);
}

void BM_SessionStart_AfterEditWaiting(benchmark::State& state) {
  for (auto _ : state) {
    gShelf->Current();
    std::string expected;
    const int record = AppendLine(expected);
    const auto started = Clock::now();
    auto session = kelvane::TComponent::CreateUnowned<TWebUserSession>();
    session->BookPath = gModuleDir;
    if (!session->LoadBookFromImage("Bench" + std::to_string(++gTableNumber), *gShelf->Current()))
      std::abort();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (TextOf(*session, record) != expected) state.SkipWithError("the edit is not seen");
    session.reset();
  }
}

BENCHMARK(BM_SessionStart_Unchanged)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionStart_AfterEditInPlace)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionStart_DuringBuild)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionStart_AfterEditWaiting)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A copy of the book's pages made of hard links (copies where a link cannot be made).
void LinkBook(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      std::error_code error;
      fs::create_hard_link(entry.path(), target, error);
      if (error) fs::copy_file(entry.path(), target);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* book = std::getenv("KELVANE_BOOK_DIR");
  const fs::path bookDir =
      book != nullptr
          ? fs::path(book)
          : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "sample-book";
  if (!fs::is_directory(bookDir / "txt")) {
    std::fprintf(stderr, "no book in %s: run scripts/site.sh build/site first\n", bookDir.c_str());
    return 1;
  }
  // Beside the book, so that its files can be linked.
  const fs::path module =
      fs::absolute(bookDir).parent_path() / (".bench-bookchange-" + std::to_string(getpid()));
  fs::remove_all(module);
  LinkBook(bookDir / "txt", module / "files/book/txt");
  gModuleDir = module.string() + "/";
  size_t pages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(module / "files/book/txt"))
    if (entry.is_regular_file()) ++pages;
  benchmark::AddCustomContext("book_pages", std::to_string(pages));
  kelvane::DeclareFigure("session start right after a one-page edit applied in place",
                         "BM_SessionStart_AfterEditInPlace",
                         {kelvane::Peer("no edit", "BM_SessionStart_Unchanged"),
                          kelvane::Peer("waiting for the book built again (before)",
                                        "BM_SessionStart_AfterEditWaiting")});
  kelvane::DeclareFigure("slowest session start during a build of the whole book",
                         "BM_SessionStart_DuringBuild",
                         {kelvane::Peer("no edit", "BM_SessionStart_Unchanged"),
                          kelvane::Peer("waiting for the book built again (before)",
                                        "BM_SessionStart_AfterEditWaiting")});
  vellum::StartComponents();
  const auto started = Clock::now();
  gShelf = std::make_unique<TBookShelf>(gModuleDir, "windows-1252", nullptr, nullptr);
  gShelf->Start();
  if (gShelf->Current() == nullptr) {
    std::fprintf(stderr, "the book in %s cannot be built\n", bookDir.c_str());
    return 1;
  }
  std::fprintf(stderr, "book of %zu pages, first image in %.0f ms\n", pages,
               Ms(Clock::now() - started));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "%d builds of the whole book, %d changes in place\n", gShelf->Builds(),
               gShelf->Updates());
  gShelf.reset();
  vellum::StopComponents();
  fs::remove_all(module);
  return 0;
}
