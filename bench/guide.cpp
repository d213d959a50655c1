// The guide's two costs per reader, over the sample book, each against the SQLite peers doing
// the same work in the same run:
//   SessionStart  reading every page file and inserting it into a fresh in-memory table
//                 (the user session's LoadBook, whose book table word-indexes its text) against
//                 SQLite :memory: databases with one insert per page into a plain table and
//                 into an FTS5 table, alone and with 32 sessions starting at once; the counter
//                 heap_bytes is what one live session holds. SessionStart_VellumRecords is the
//                 same load into a book table without word-indexed fields (as before the
//                 table had them): the difference is what the word index adds.
//   Search        one search of a reader's own book table, answered with the result markup:
//                 kinds 0 to 5 are single words, two words, prefixes, absent words, common words and
//                 pairs of rare words, from 1 and from 32 sessions at once. Search_Vellum answers through the
//                 word index where its keys give the test's answer; Search_VellumRecords tests
//                 every page's text (a book table without word-indexed fields). The peers
//                 fetch the same pages' names and texts and make the same markup: SQLite FTS5
//                 answering a MATCH from its index (Search_SQLiteFts), and a scan of a plain
//                 table with an SQL function that applies the engine's TEXTSEARCH matcher
//                 (Search_SQLite). Search_VellumLocale is the word-indexed book table under
//                 English (USA), where every search is tested record by record under the
//                 locale (one reader only). p50_us and p95_us are the latency percentiles (averaged
//                 over the threads); pages is the number of pages the last search found.
//   SessionStart_VellumClone  the same session start as the module makes it: the session's
//                 table cloned from the shared book image, built once before the runs.
//   ReaderSearch  the same searches as the page script asks for them (ORDER=best, the first
//                 20 pages): the count of the pages found, the best 20 by relevance, their
//                 headings and passages; against SQLite FTS5 serving the same page of results
//                 (SELECT count(*) ... MATCH, then the best 20 ORDER BY bm25() with snippet()),
//                 and against the plain search of the same run (every page's markup).
// The book is build/sample-book/txt (scripts/site.sh makes it), or $KELVANE_BOOK_DIR. Before the
// runs every search is checked to answer the same through every book (KELVANE_NO_CHECK=1 skips
// that).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/BookFiles.h"
#include "app/BookImage.h"
#include "app/BookTable.h"
#include "app/RankIndex.h"
#include "app/SearchAnswer.h"
#include "app/UserSessionUnit.h"
#include "bench/Figures.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"

namespace {

using kelvane::TWebUserSession;
namespace fs = std::filesystem;

std::string gModuleDir;  // the folder whose files/book/txt holds the book
std::atomic<int> gTableNumber{0};

std::string NextTableName() {
  return "Bench" + std::to_string(++gTableNumber);
}

std::unique_ptr<TWebUserSession> StartSession() {
  auto session = kelvane::TComponent::CreateUnowned<TWebUserSession>();
  session->BookPath = gModuleDir;
  session->LoadBook(NextTableName());
  return session;
}

// A session whose book table is restructured first (an empty table, so this costs little):
// with another locale, or without word-indexed fields. LoadBook uses a table of its name as it
// is.
std::unique_ptr<TWebUserSession> StartSessionWith(uint16_t languageId,
                                                  const std::string& textIndexFields) {
  auto session = kelvane::TComponent::CreateUnowned<TWebUserSession>();
  session->BookPath = gModuleDir;
  const std::string name = NextTableName();
  vellum::TVellumTable& table = session->CreateBookTable(name);
  table.Restructure(languageId, 0, kelvane::kBookTableUserMajorVersion,
                    kelvane::kBookTableUserMinorVersion, false, "", "",
                    kelvane::kBookTableBlobBlockSize, -1, textIndexFields, kelvane::BookStopWords(),
                    kelvane::BookSpaceChars(), kelvane::BookIncludeChars(), true);
  session->LoadBook(name);
  return session;
}

// Every page's text tested record by record, as before the table word-indexed it.
std::unique_ptr<TWebUserSession> StartRecordsSession() {
  return StartSessionWith(0, "");
}

// The book table under English (USA) (language id 1033), its text word-indexed: the word index
// answers no search word there, so every search is tested record by record under the locale.
std::unique_ptr<TWebUserSession> StartLocaleSession() {
  return StartSessionWith(1033, kelvane::kBookTableTextIndexFields);
}

// The shared book image, built on first use.
const kelvane::TBookImage& BookImage() {
  static const std::shared_ptr<const kelvane::TBookImage> image =
      kelvane::TBookImage::Build(gModuleDir, "windows-1252", "_BenchImage");
  return *image;
}

std::unique_ptr<TWebUserSession> StartClonedSession() {
  auto session = kelvane::TComponent::CreateUnowned<TWebUserSession>();
  session->BookPath = gModuleDir;
  if (!session->LoadBookFromImage(NextTableName(), BookImage())) std::abort();
  return session;
}

// --- the SQLite peer

struct TSqliteMatcher {
  vellum::TTextIndexSettings settings;  // the book table's word settings are the defaults
  vellum::TTextSearch search;
};

void TextSearchFunction(sqlite3_context* context, int, sqlite3_value** values) {
  auto* matcher = static_cast<TSqliteMatcher*>(sqlite3_user_data(context));
  const auto* words = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[1]));
  const std::string_view searchText = words != nullptr ? words : "";
  if (!matcher->search.PreparedFor(matcher->settings, searchText))
    matcher->search.Prepare(matcher->settings, searchText);
  sqlite3_result_int(context, matcher->search.Matches(text != nullptr ? text : "") ? 1 : 0);
}

void TextOccursFunction(sqlite3_context* context, int, sqlite3_value** values) {
  auto* matcher = static_cast<TSqliteMatcher*>(sqlite3_user_data(context));
  const auto* words = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[1]));
  const std::string_view searchText = words != nullptr ? words : "";
  if (!matcher->search.PreparedFor(matcher->settings, searchText))
    matcher->search.Prepare(matcher->settings, searchText);
  sqlite3_result_int64(context, matcher->search.Occurrences(text != nullptr ? text : ""));
}

// The pages in an SQLite :memory: database: a plain table searched by a scan with the
// engine's matcher, or an FTS5 table (holding the names and texts too) searched by MATCH.
class TSqliteBook {
 public:
  explicit TSqliteBook(bool fts = false) : fts_(fts) {
    sqlite3_open(":memory:", &db_);
    Exec(fts ? "CREATE VIRTUAL TABLE book USING fts5(pdfname UNINDEXED, text)"
             : "CREATE TABLE book (id INTEGER PRIMARY KEY AUTOINCREMENT, pdfname TEXT, text TEXT)");
    sqlite3_create_function(db_, "textsearch", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &matcher_,
                            &TextSearchFunction, nullptr, nullptr);
    sqlite3_create_function(db_, "textoccurs", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &matcher_,
                            &TextOccursFunction, nullptr, nullptr);
  }
  ~TSqliteBook() {
    sqlite3_finalize(ranked_);
    sqlite3_finalize(count_);
    sqlite3_finalize(search_);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", error);
      std::abort();
    }
  }
  // The same load as LoadBook: the folder walk, each page read and inserted on its own.
  void Load(const std::string& moduleDir) {
    std::vector<std::string> files;
    kelvane::FindBookFiles(files, moduleDir + "/files/book/txt", "*.txt");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO book (pdfname, text) VALUES (?, ?)", -1, &insert, nullptr);
    for (const std::string& path : files) {
      const std::string name = kelvane::PdfNameOf(path.substr(path.rfind('/') + 1));
      const std::string text = kelvane::ReadPageText(path);
      sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  std::string Search(const std::string& words) {
    if (search_ == nullptr) {
      sqlite3_prepare_v2(db_,
                         fts_ ? "SELECT pdfname, text FROM book WHERE book MATCH ? ORDER BY rowid"
                              : "SELECT pdfname, text FROM book WHERE textsearch(?, text)",
                         -1, &search_, nullptr);
    }
    kelvane::TResultMarkup markup(words);
    sqlite3_bind_text(search_, 1, words.data(), static_cast<int>(words.size()), SQLITE_STATIC);
    int step;
    while ((step = sqlite3_step(search_)) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(search_, 0));
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(search_, 1));
      markup.AddPage(name, std::string_view(text, sqlite3_column_bytes(search_, 1)));
    }
    if (step != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite: %s: %s\n", words.c_str(), sqlite3_errmsg(db_));
      std::abort();
    }
    sqlite3_reset(search_);
    return markup.Answer();
  }

  // The reader's page of results as FTS5 serves it: the count, then the best 20 by bm25()
  // with a snippet of each.
  std::string SearchBest(const std::string& words) {
    if (ranked_ == nullptr) {
      sqlite3_prepare_v2(db_, "SELECT count(*) FROM book WHERE book MATCH ?1", -1, &count_,
                         nullptr);
      sqlite3_prepare_v2(db_,
                         "SELECT pdfname, snippet(book, 1, '<mark>', '</mark>', '...', 40) "
                         "FROM book WHERE book MATCH ?1 ORDER BY bm25(book) LIMIT 20",
                         -1, &ranked_, nullptr);
    }
    std::string answer;
    sqlite3_bind_text(count_, 1, words.data(), static_cast<int>(words.size()), SQLITE_STATIC);
    if (sqlite3_step(count_) == SQLITE_ROW)
      answer = "<ul data-total=\"" + std::to_string(sqlite3_column_int64(count_, 0)) + "\">\r\n";
    sqlite3_reset(count_);
    sqlite3_bind_text(ranked_, 1, words.data(), static_cast<int>(words.size()), SQLITE_STATIC);
    while (sqlite3_step(ranked_) == SQLITE_ROW) {
      answer += "<li><A href=\"#\" data-pdf=\"";
      answer += reinterpret_cast<const char*>(sqlite3_column_text(ranked_, 0));
      answer += "\"></A>\r\n<div class=\"searchtext\">";
      answer +=
          kelvane::HtmlTextEscape(reinterpret_cast<const char*>(sqlite3_column_text(ranked_, 1)));
      answer += "</div>\r\n</li>\r\n";
    }
    sqlite3_reset(ranked_);
    return answer + "</ul>\r\n";
  }

 private:
  bool fts_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* search_ = nullptr;
  sqlite3_stmt* ranked_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  TSqliteMatcher matcher_;
};

// --- session start

// The bytes malloc has handed out and not had back: those of its arenas and the large blocks
// it maps on their own (which uordblks alone leaves out).
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One iteration: `readers` sessions start at once, one thread each, and are all live at the
// end; heap_bytes is what they hold then, per session.
template <class Book>
void SessionStart(benchmark::State& state, Book (*start)()) {
  const int readers = static_cast<int>(state.range(0));
  size_t heap = 0;
  for (auto _ : state) {
    std::vector<Book> books(readers);
    const size_t before = HeapInUse();
    if (readers == 1) {
      books[0] = start();
    } else {
      std::vector<std::thread> threads;
      for (int r = 0; r < readers; ++r) threads.emplace_back([&, r] { books[r] = start(); });
      for (std::thread& t : threads) t.join();
    }
    state.PauseTiming();
    heap = (HeapInUse() - before) / readers;
    books.clear();
    state.ResumeTiming();
  }
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["sessions_per_s"] = benchmark::Counter(
      static_cast<double>(readers), benchmark::Counter::kIsIterationInvariantRate);
}

std::unique_ptr<TSqliteBook> StartSqliteBook() {
  auto book = std::make_unique<TSqliteBook>();
  book->Load(gModuleDir);
  return book;
}

std::unique_ptr<TSqliteBook> StartSqliteFtsBook() {
  auto book = std::make_unique<TSqliteBook>(true);
  book->Load(gModuleDir);
  return book;
}

void BM_SessionStart_Vellum(benchmark::State& state) {
  SessionStart<std::unique_ptr<TWebUserSession>>(state, &StartSession);
}

void BM_SessionStart_VellumClone(benchmark::State& state) {
  BookImage();
  SessionStart<std::unique_ptr<TWebUserSession>>(state, &StartClonedSession);
}

void BM_SessionStart_VellumRecords(benchmark::State& state) {
  SessionStart<std::unique_ptr<TWebUserSession>>(state, &StartRecordsSession);
}

void BM_SessionStart_SQLite(benchmark::State& state) {
  SessionStart<std::unique_ptr<TSqliteBook>>(state, &StartSqliteBook);
}

void BM_SessionStart_SQLiteFts(benchmark::State& state) {
  SessionStart<std::unique_ptr<TSqliteBook>>(state, &StartSqliteFtsBook);
}

// --- search

// Words of the scaled books (bench/make-book.py) and of the sample book. On the scaled books the
// single words are on 15 to 20 per cent of the pages, the common ones on 40 to 50.
const char* const kSearches[][3] = {
    {"kernel", "module", "interface"},                                // single words
    {"network interface", "package configuration", "kernel module"},  // two words
    {"config*", "net*", "sys*"},                                      // prefixes
    {"zzyzxq", "qwxpvt", "flurbish"},                                 // absent words
    {"package", "system", "file"},                                    // common words
    // Two words that one page of the 1,000-page book alone holds (made-up words of the tail),
    // as a reader looking for a page they remember types them.
    {"algiti esilhepo", "hidoosfain inonhole", "befoel fijokiarir"},  // rare pairs
};
constexpr int kKinds = 6;
const char* const kKindNames[kKinds] = {"single words", "two words",    "prefixes",
                                        "absent words", "common words", "rare pairs"};

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p95_us"] = benchmark::Counter(at(0.95), benchmark::Counter::kAvgThreads);
}

// The pages an answer lists.
size_t PagesOf(const std::string& answer) {
  size_t n = 0;
  for (size_t at = answer.find("<li>"); at != std::string::npos; at = answer.find("<li>", at + 4))
    ++n;
  return n;
}

template <class Searcher>
void RunSearches(benchmark::State& state, Searcher search) {
  const auto& words = kSearches[state.range(0)];
  std::vector<double> micros;
  size_t i = 0, bytes = 0, pages = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = search(words[i++ % 3]);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    bytes += answer.size();
    pages = PagesOf(answer);
    benchmark::DoNotOptimize(answer.data());
  }
  ReportPercentiles(state, micros);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["pages"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgThreads);
}

// One reader's own book: made for each thread when 32 search at once; a single reader's book
// of each kind is made once and kept for the five kinds of search (a word-indexed book of
// 50,000 pages takes minutes to load).
template <class Book>
class TReaderBook {
 public:
  explicit TReaderBook(Book (*start)()) : start_(start) {}
  // A book of the calling thread's own, or the one kept for single readers.
  auto& For(bool ownBook) {
    if (ownBook) {
      own_ = start_();
      return *own_;
    }
    if (!kept_) kept_ = start_();
    return *kept_;
  }
  // The kept book, and the calling thread's own (the main thread reads too when several
  // threads run), go before the engine stops.
  void Release() {
    kept_.reset();
    own_.reset();
  }

 private:
  Book (*start_)();
  static thread_local Book own_;
  Book kept_;
};
template <class Book>
thread_local Book TReaderBook<Book>::own_;

using TSessionBook = TReaderBook<std::unique_ptr<TWebUserSession>>;
using TSqliteReaderBook = TReaderBook<std::unique_ptr<TSqliteBook>>;

void SearchSession(benchmark::State& state, TSessionBook& books) {
  TWebUserSession& session = books.For(state.threads() > 1);  // each thread is one reader
  RunSearches(state, [&](const char* words) {
    std::string answer;
    session.SearchBook(words, answer);
    return answer;
  });
}

void SearchSqlite(benchmark::State& state, TSqliteReaderBook& books) {
  TSqliteBook& book = books.For(state.threads() > 1);
  RunSearches(state, [&](const char* words) { return book.Search(words); });
}

TSessionBook gIndexedBooks(&StartClonedSession);  // as the module starts a session
TSessionBook gRecordsBooks(&StartRecordsSession);
TSessionBook gLocaleBooks(&StartLocaleSession);
TSqliteReaderBook gSqliteBooks(&StartSqliteBook);
TSqliteReaderBook gFtsBooks(&StartSqliteFtsBook);

void BM_Search_Vellum(benchmark::State& state) {
  SearchSession(state, gIndexedBooks);
}
void BM_Search_VellumRecords(benchmark::State& state) {
  SearchSession(state, gRecordsBooks);
}
void BM_Search_VellumLocale(benchmark::State& state) {
  SearchSession(state, gLocaleBooks);
}
void BM_Search_SQLite(benchmark::State& state) {
  SearchSqlite(state, gSqliteBooks);
}
void BM_Search_SQLiteFts(benchmark::State& state) {
  SearchSqlite(state, gFtsBooks);
}

void BM_ReaderSearch_Vellum(benchmark::State& state) {
  TWebUserSession& session = gIndexedBooks.For(state.threads() > 1);
  RunSearches(state, [&](const char* words) {
    kelvane::TBookSearchRequest request;
    request.Words = words;
    request.Order = kelvane::TSearchOrder::Best;
    std::string answer;
    session.SearchBook(request, answer);
    return answer;
  });
  // What the book image's rank index holds (once for every session of the image), against
  // the image's three files.
  if (session.RankIndex()) {
    state.counters["rank_index_bytes"] = static_cast<double>(session.RankIndex()->MemoryBytes());
    state.counters["image_bytes"] = static_cast<double>(BookImage().Bytes());
  }
}

void BM_ReaderSearch_SQLiteFts(benchmark::State& state) {
  TSqliteBook& book = gFtsBooks.For(state.threads() > 1);
  RunSearches(state, [&](const char* words) { return book.SearchBest(words); });
}

void SearchArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("kind")->DenseRange(0, kKinds - 1)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// Every search of the benchmarks answered the same by our book, with and without the word
// index, and by the FTS5 peer (whose word rules are its own: for these words they agree).
void CheckAnswers() {
  TWebUserSession& indexed = gIndexedBooks.For(false);
  TWebUserSession& records = gRecordsBooks.For(false);
  TSqliteBook& fts = gFtsBooks.For(false);
  for (const auto& kind : kSearches) {
    for (const char* words : kind) {
      std::string a, b;
      indexed.SearchBook(words, a);
      records.SearchBook(words, b);
      const std::string c = fts.Search(words);
      if (a != b || a != c)
        std::fprintf(stderr,
                     "search \"%s\": %zu pages through the index, %zu record by record, "
                     "%zu by FTS5%s\n",
                     words, PagesOf(a), PagesOf(b), PagesOf(c),
                     a == b ? " (ours byte for byte the same)" : "");
    }
  }
}

BENCHMARK(BM_SessionStart_Vellum)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SessionStart_VellumClone)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SessionStart_VellumRecords)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SessionStart_SQLite)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SessionStart_SQLiteFts)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Search_Vellum)->Apply(SearchArgs);
BENCHMARK(BM_Search_VellumRecords)->Apply(SearchArgs);
BENCHMARK(BM_Search_VellumLocale)->Apply(SearchArgs);
BENCHMARK(BM_Search_SQLiteFts)->Apply(SearchArgs);
BENCHMARK(BM_Search_SQLite)->Apply(SearchArgs);
BENCHMARK(BM_ReaderSearch_Vellum)->Apply(SearchArgs);
BENCHMARK(BM_ReaderSearch_SQLiteFts)->Apply(SearchArgs);
BENCHMARK(BM_Search_Vellum)->Apply(SearchArgs)->Threads(32);
BENCHMARK(BM_Search_VellumRecords)->Apply(SearchArgs)->Threads(32);
BENCHMARK(BM_Search_SQLiteFts)->Apply(SearchArgs)->Threads(32);
BENCHMARK(BM_Search_SQLite)->Apply(SearchArgs)->Threads(32);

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
  // The book's size, for the report's plots against it.
  size_t pages = 0;
  uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bookDir / "txt")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".txt") continue;
    ++pages;
    bytes += entry.file_size();
  }
  benchmark::AddCustomContext("book_pages", std::to_string(pages));
  benchmark::AddCustomContext("book_bytes", std::to_string(bytes));
  // The module folder the sessions read: a folder whose files/book is the book.
  const fs::path module = fs::temp_directory_path() / ("bench-guide-" + std::to_string(getpid()));
  fs::create_directories(module / "files");
  fs::create_directory_symlink(fs::absolute(bookDir), module / "files/book");
  gModuleDir = module.string() + "/";
  for (const char* readers : {"1", "32"}) {
    const std::string at = std::string(readers) == "1" ? "one reader" : "32 readers at once";
    const std::string suffix = std::string("/readers:") + readers;
    kelvane::DeclareFigure(
        "session start (" + at + ")", "BM_SessionStart_Vellum" + suffix,
        {kelvane::Peer("SQLite", "BM_SessionStart_SQLite" + suffix),
         kelvane::Peer("SQLite FTS5", "BM_SessionStart_SQLiteFts" + suffix),
         kelvane::Peer("ours without the word index", "BM_SessionStart_VellumRecords" + suffix)});
    kelvane::DeclareFigure(
        "session start from the shared book image (" + at + ")",
        "BM_SessionStart_VellumClone" + suffix,
        {kelvane::Peer("SQLite", "BM_SessionStart_SQLite" + suffix),
         kelvane::Peer("the session's own load", "BM_SessionStart_Vellum" + suffix)});
  }
  for (const char* threads : {"", "/threads:32"}) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const std::string run = "/kind:" + std::to_string(kind) + threads;
      kelvane::DeclareFigure(
          std::string("search, ") + kKindNames[kind] +
              (*threads != 0 ? " (32 readers at once)" : " (one reader)"),
          "BM_Search_Vellum" + run,
          {kelvane::Peer("SQLite FTS5", "BM_Search_SQLiteFts" + run),
           kelvane::Peer("SQLite scan", "BM_Search_SQLite" + run),
           kelvane::Peer("ours record by record", "BM_Search_VellumRecords" + run)});
    }
  }
  for (int kind = 0; kind < kKinds; ++kind) {
    const std::string run = "/kind:" + std::to_string(kind);
    kelvane::DeclareFigure(
        std::string("reader's search, best 20 of ") + kKindNames[kind] + " (one reader)",
        "BM_ReaderSearch_Vellum" + run,
        {kelvane::Peer("SQLite FTS5 bm25", "BM_ReaderSearch_SQLiteFts" + run),
         kelvane::Peer("plain search", "BM_Search_Vellum" + run)});
  }
  for (int kind = 0; kind < kKinds; ++kind) {
    const std::string run = "/kind:" + std::to_string(kind);
    kelvane::DeclareFigure(
        std::string("search under English (USA), ") + kKindNames[kind] + " (one reader)",
        "BM_Search_VellumLocale" + run,
        {kelvane::Peer("ours under language 0", "BM_Search_Vellum" + run),
         kelvane::Peer("SQLite FTS5", "BM_Search_SQLiteFts" + run)});
  }
  vellum::StartComponents();
  // The check loads every kind of book; KELVANE_NO_CHECK skips it for a quick run of a few
  // benchmarks.
  if (std::getenv("KELVANE_NO_CHECK") == nullptr) CheckAnswers();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (TSessionBook* books : {&gIndexedBooks, &gRecordsBooks, &gLocaleBooks}) books->Release();
  gSqliteBooks.Release();
  gFtsBooks.Release();
  vellum::StopComponents();
  fs::remove_all(module);
  return 0;
}
