// The per-record text search as the guide runs it: every search tests the text of every page
// of the book, so TextSearchMatch over all pages is what a search costs. The floor is a
// memmem scan of the same pages for the same words, which finds bytes but not words.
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
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/TextIndexSettings.h"
#include "engine/storage/TextSearch.h"
#include "engine/storage/WordList.h"

namespace {

using vellum::TTextIndexSettings;
using vellum::TTextSearch;

std::vector<std::string> g_pages;
size_t g_bytes = 0;
std::string g_source;

void LoadFolder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    g_pages.push_back(text.str());
  }
  g_source = "folder " + dir.string();
}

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
  std::string dir = argc > 1 ? argv[1] : "";
  if (dir.empty() && std::getenv("KELVANE_BOOK_DIR")) dir = std::getenv("KELVANE_BOOK_DIR");
  if (!dir.empty()) LoadFolder(dir);
  if (g_pages.empty() && !LoadManual()) MakeSynthetic();
  for (const auto& p : g_pages) g_bytes += p.size();
  std::printf("pages: %zu, %.2f MB, from %s\n", g_pages.size(), double(g_bytes) / 1e6,
              g_source.c_str());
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

// The floor: memmem of every search word's letters (without a trailing "*") on each page;
// a page counts when all are found. It finds bytes, not words, and ignores case.
void BM_Memmem(benchmark::State& state, const std::string& searchText) {
  std::vector<std::string> needles;
  size_t start = 0;
  while (start < searchText.size()) {
    size_t end = searchText.find(' ', start);
    if (end == std::string::npos) end = searchText.size();
    std::string needle = searchText.substr(start, end - start);
    if (!needle.empty() && needle.back() == '*') needle.pop_back();
    if (!needle.empty()) needles.push_back(needle);
    start = end + 1;
  }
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

// Keeps the median (or only) real time of every run to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      times[name] = run.GetAdjustedRealTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  LoadPages(argc, argv);
  for (const auto& [name, text] : kSearches) {
    benchmark::RegisterBenchmark(("TextSearchMatch/" + name).c_str(), BM_TextSearchMatch, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Memmem/" + name).c_str(), BM_Memmem, text)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("SplitWords/all_pages", BM_SplitWords)
      ->Unit(benchmark::kMicrosecond);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Times are in microseconds, so bytes per time unit is MB/s.
  std::printf(
      "\nratio TextSearchMatch / memmem (same pages, same run; 1.0 = as fast as memmem):\n");
  for (const auto& [name, text] : kSearches) {
    const auto a = reporter.times.find("TextSearchMatch/" + name);
    const auto b = reporter.times.find("Memmem/" + name);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::printf("  %-10s %-24s %6.2f  (%.0f vs %.0f MB/s)\n", name.c_str(),
                ("\"" + text + "\"").c_str(), a->second / b->second, double(g_bytes) / a->second,
                double(g_bytes) / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
