// The per-record text search as the guide runs it: every search tests the text of every page
// of the book, so TextSearchMatch over all pages is what a search costs. The floor is a
// memmem scan of the same pages for the same words, which finds bytes but not words. The
// peers are SQLite over the same pages in memory: its full-text index (FTS5) answering a MATCH
// query, built once before the searches and timed on its own (FtsBuild), and a LIKE scan of a
// plain table, which like our search reads every page.
//
// Usage: bench_wordindex [benchmark flags] [BOOK_DIR]
//   BOOK_DIR (or $KELVANE_BOOK_DIR): a folder whose *.txt files, found recursively, are the
//   pages (what scripts/sample-book.sh lays out). Without one, the reference manual's text
//   from the system's documentation is cut into pages of 60 lines; without that, synthetic
//   pages are made. The pages used are printed first.
//
// Reported: MB of page text per second for each case, and the ratio of each text search
// time to the memmem time of the same word measured in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/BookPages.h"
#include "bench/Figures.h"
#include "bench/MedianReporter.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/TextSearch.h"
#include "engine/storage/text/WordList.h"

namespace {

using vellum::TTextIndexSettings;
using vellum::TTextSearch;

std::vector<std::string> g_pages;
size_t g_bytes = 0;
std::string g_source;

bool LoadManual() {
  const char* path = "/usr/share/debian-reference/debian-reference.en.txt.gz";
  gzFile in = gzopen(path, "rb");
  if (in == nullptr) return false;
  std::string all;
  char buffer[65536];
  int n;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) all.append(buffer, size_t(n));
  gzclose(in);
  std::string page;
  int lines = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    page.append(all, start, end - start);
    page += "\r\n";
    start = end + 1;
    if (++lines == 60) {
      g_pages.push_back(page);
      page.clear();
      lines = 0;
    }
  }
  if (!page.empty()) g_pages.push_back(page);
  g_source = std::string("reference manual text ") + path + ", 60 lines a page";
  return !g_pages.empty();
}

void MakeSynthetic() {
  std::mt19937 rng(7);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    const int n = 2 + int(rng() % 10);
    for (int k = 0; k < n; ++k) w.push_back(char('a' + rng() % 26));
    vocabulary.push_back(w);
  }
  vocabulary[0] = "package";
  vocabulary[1] = "system";
  for (int p = 0; p < 1000; ++p) {
    std::string page;
    while (page.size() < 3000) {
      // Zipf-like: low indexes are common.
      const size_t index = size_t(std::pow(double(rng() % 10000) / 10000.0, 3.0) * 5000);
      page += vocabulary[std::min<size_t>(index, 4999)];
      page += (rng() % 12 == 0) ? ".\r\n" : " ";
    }
    g_pages.push_back(page);
  }
  g_source = "synthetic pages (1,000 x 3 KB)";
}

void LoadPages(int argc, char** argv) {
  const std::string dir = kelvane::BookFolderArgument(argc, argv);
  if (!dir.empty()) g_source = kelvane::LoadBookFolder(dir, g_pages);
  if (g_pages.empty() && !LoadManual()) MakeSynthetic();
  g_bytes = kelvane::PrintBookPages(g_pages, g_source);
}

// Search texts: a word on many pages, two words, a prefix, and a word on none (a full scan
// of every page for both sides).
const std::map<std::string, std::string> kSearches = {
    {"common", "package"},
    {"two_words", "package configuration"},
    {"prefix", "config*"},
    {"absent", "zzyzxq"},
};

void BM_TextSearchMatch(benchmark::State& state, const std::string& searchText) {
  TTextIndexSettings settings;
  TTextSearch search;
  search.Prepare(settings, searchText);
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& page : g_pages) matches += search.Matches(page) ? 1 : 0;
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
  state.counters["pages_matched"] = double(matches);
}

// The words of the search text, without a trailing "*" on those that have it.
std::vector<std::string> SearchWords(const std::string& searchText, bool keepStar) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < searchText.size()) {
    size_t end = searchText.find(' ', start);
    if (end == std::string::npos) end = searchText.size();
    std::string word = searchText.substr(start, end - start);
    if (!keepStar && !word.empty() && word.back() == '*') word.pop_back();
    if (!word.empty()) words.push_back(word);
    start = end + 1;
  }
  return words;
}

// The floor: memmem of every search word's letters (without a trailing "*") on each page;
// a page counts when all are found. It finds bytes, not words, and ignores case.
void BM_Memmem(benchmark::State& state, const std::string& searchText) {
  const std::vector<std::string> needles = SearchWords(searchText, false);
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& page : g_pages) {
      bool all = true;
      for (const std::string& n : needles)
        if (memmem(page.data(), page.size(), n.data(), n.size()) == nullptr) {
          all = false;
          break;
        }
      matches += all ? 1 : 0;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
  state.counters["pages_matched"] = double(matches);
}

// SQLite holding the pages in memory twice: an FTS5 table and a plain table.
class TSqlitePages {
 public:
  TSqlitePages() {
    sqlite3_open(":memory:", &db_);
    Exec("CREATE VIRTUAL TABLE fts USING fts5(text)");
    Exec("CREATE TABLE plain(text TEXT)");
  }
  ~TSqlitePages() { sqlite3_close(db_); }
  TSqlitePages(const TSqlitePages&) = delete;
  TSqlitePages& operator=(const TSqlitePages&) = delete;

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "SQLite: %s: %s\n", sql, error != nullptr ? error : "?");
      std::exit(1);
    }
  }
  void Fill(const char* table) {
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, (std::string("INSERT INTO ") + table + "(text) VALUES(?)").c_str(), -1,
                       &insert, nullptr);
    for (const auto& page : g_pages) {
      sqlite3_bind_text(insert, 1, page.data(), int(page.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  // The number of rows the query counts; the parameter, if any, is bound to ?1.
  size_t Count(sqlite3_stmt* query) {
    size_t count = 0;
    if (sqlite3_step(query) == SQLITE_ROW) count = size_t(sqlite3_column_int64(query, 0));
    sqlite3_reset(query);
    return count;
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "SQLite: %s: %s\n", sql.c_str(), sqlite3_errmsg(db_));
      std::exit(1);
    }
    return statement;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Both tables filled once, at the first SQLite search.
TSqlitePages& SqlitePages() {
  static TSqlitePages pages;
  static const bool filled = [] {
    pages.Fill("fts");
    pages.Fill("plain");
    return true;
  }();
  (void)filled;
  return pages;
}

// Filling an FTS5 table with every page: what the peer pays before its first search.
void BM_FtsBuild(benchmark::State& state) {
  for (auto _ : state) {
    TSqlitePages pages;
    pages.Fill("fts");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
}

// FTS5 MATCH with the search words as they are: implicit AND, "word*" a prefix.
void BM_Fts5Match(benchmark::State& state, const std::string& searchText) {
  TSqlitePages& pages = SqlitePages();
  sqlite3_stmt* query = pages.Prepare("SELECT count(*) FROM fts WHERE fts MATCH ?1");
  const std::string match = searchText;
  sqlite3_bind_text(query, 1, match.c_str(), -1, SQLITE_STATIC);
  size_t matches = 0;
  for (auto _ : state) {
    matches = pages.Count(query);
    benchmark::DoNotOptimize(matches);
  }
  sqlite3_finalize(query);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
  state.counters["pages_matched"] = double(matches);
}

// A LIKE '%word%' scan of the plain table for every word: bytes, not words, case ignored
// for ASCII letters.
void BM_SqliteLike(benchmark::State& state, const std::string& searchText) {
  TSqlitePages& pages = SqlitePages();
  std::string sql = "SELECT count(*) FROM plain WHERE 1";
  for (const std::string& word : SearchWords(searchText, false))
    sql += " AND text LIKE '%" + word + "%'";
  sqlite3_stmt* query = pages.Prepare(sql);
  size_t matches = 0;
  for (auto _ : state) {
    matches = pages.Count(query);
    benchmark::DoNotOptimize(matches);
  }
  sqlite3_finalize(query);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
  state.counters["pages_matched"] = double(matches);
}

// The full word list of every page, as TEXTOCCURS and the index upkeep build it.
void BM_SplitWords(benchmark::State& state) {
  TTextIndexSettings settings;
  vellum::TWordList words;
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& page : g_pages) {
      vellum::SplitWords(settings, page.data(), page.size(), false, words);
      total += size_t(words.Count());
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
  state.counters["distinct_words"] = double(total);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  LoadPages(argc, argv);
  benchmark::AddCustomContext("book_pages", std::to_string(g_pages.size()));
  benchmark::AddCustomContext("book_bytes", std::to_string(g_bytes));
  benchmark::AddCustomContext("book_source", g_source);
  for (const auto& [name, text] : kSearches) {
    benchmark::RegisterBenchmark(("TextSearchMatch/" + name).c_str(), BM_TextSearchMatch, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Fts5Match/" + name).c_str(), BM_Fts5Match, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("SqliteLike/" + name).c_str(), BM_SqliteLike, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Memmem/" + name).c_str(), BM_Memmem, text)
        ->Unit(benchmark::kMicrosecond);
    kelvane::DeclareFigure("search \"" + text + "\" (" + name + ")", "TextSearchMatch/" + name,
                           {kelvane::Peer("SQLite FTS5", "Fts5Match/" + name),
                            kelvane::Peer("SQLite LIKE scan", "SqliteLike/" + name),
                            kelvane::Floor("memmem", "Memmem/" + name)});
  }
  benchmark::RegisterBenchmark("FtsBuild/all_pages", BM_FtsBuild)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("SplitWords/all_pages", BM_SplitWords)
      ->Unit(benchmark::kMicrosecond);
  kelvane::TMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times are in microseconds, so bytes per time unit is MB/s.
  std::printf(
      "\nratio of TextSearchMatch's time to each other's (same pages, same run; 1.0 = as "
      "fast):\n  %-10s %-24s %8s %8s %8s\n",
      "", "", "memmem", "FTS5", "LIKE");
  for (const auto& [name, text] : kSearches) {
    const auto ours = reporter.Medians().find("TextSearchMatch/" + name);
    if (ours == reporter.Medians().end()) continue;
    std::printf("  %-10s %-24s", name.c_str(), ("\"" + text + "\"").c_str());
    for (const char* other : {"Memmem/", "Fts5Match/", "SqliteLike/"}) {
      const auto it = reporter.Medians().find(other + name);
      if (it == reporter.Medians().end() || it->second <= 0)
        std::printf(" %8s", "-");
      else
        std::printf(" %8.2f", ours->second / it->second);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
