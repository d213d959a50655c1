// The cost of the expression layer in a guide search: the filter TEXTSEARCH("..." IN text),
// checked (so it reads TEXTSEARCH(...) = TRUE) and prepared as the cursor does it, evaluated
// record by record over every page of the book, against TextSearchMatch called directly on
// the same page texts through the same word index.
//
// Usage: bench_expreval [benchmark flags] [BOOK_DIR]
//   BOOK_DIR (or $KELVANE_BOOK_DIR): a folder whose *.txt files, found recursively, are the
//   pages (what scripts/sample-book.sh lays out). Without one, synthetic pages are made. The
//   pages used are printed first.
//
// The table stands in for the cursor: records are images of the book table (id, pdfname,
// text memo) and the memo is read whole from memory for each evaluation, as the BLOB file's
// cache would give it; so the ratio shows the expression layer (node pool, value copies, the
// memo copy into the value) and not the BLOB file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/BookPages.h"
#include "bench/Figures.h"
#include "bench/MedianReporter.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/support/ErrorCodes.h"
#include "tests/engine/expr/FakeExpressionTable.h"

namespace {

using vellum::testing::TFakeExpressionTable;

std::vector<std::string> g_pages;
size_t g_bytes = 0;
std::string g_source;

void MakeSynthetic() {
  std::mt19937 rng(7);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 5000; ++i) {
    std::string word;
    const int length = 2 + int(rng() % 9);
    for (int k = 0; k < length; ++k) word += char('a' + rng() % 26);
    vocabulary.push_back(word);
  }
  vocabulary[0] = "package";
  vocabulary[1] = "configuration";
  for (int p = 0; p < 1000; ++p) {
    std::string page;
    while (page.size() < 3000) {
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
  if (!dir.empty() && std::filesystem::is_directory(dir))
    g_source = kelvane::LoadBookFolder(dir, g_pages);
  if (g_pages.empty()) MakeSynthetic();
  g_bytes = kelvane::PrintBookPages(g_pages, g_source);
}

const std::map<std::string, std::string> kSearches = {
    {"common", "package"},
    {"two_words", "package configuration"},
    {"prefix", "config*"},
    {"absent", "zzyzxq"},
};

// The book table with one record per page.
struct TBook {
  TBook()
      : table({TFakeExpressionTable::Field("id", vellum::ftvInteger, vellum::fstAutoInc),
               TFakeExpressionTable::Field("pdfname", vellum::ftvString, 0, 100),
               TFakeExpressionTable::Field("text", vellum::ftvBlob, vellum::fstMemo)}) {
    int32_t id = 0;
    for (const std::string& page : g_pages) {
      images.push_back(table.NewImage());
      table.SetValue<int32_t>(images.back(), "id", ++id);
      table.Set(images.back(), "pdfname", "page-" + std::to_string(id) + ".pdf");
      table.Set(images.back(), "text", page);
    }
  }
  TFakeExpressionTable table;
  std::vector<std::vector<uint8_t>> images;
};

TBook& Book() {
  static TBook book;
  return book;
}

void BM_Filter(benchmark::State& state, const std::string& searchText) {
  TBook& book = Book();
  vellum::TExpressionParser parser(&book.table);
  vellum::TExpTokenPtr tree =
      parser.ParseFilter("Memory", "book", "TEXTSEARCH(\"" + searchText + "\" IN text)");
  vellum::CheckExpression(vellum::VELLUM_INVALIDFILTER, "Memory", "book", true, true,
                          vellum::ResolveColumn, &book.table, tree, "filter expression");
  vellum::TExpTokenPtr prepared =
      vellum::PrepareExpression(*tree, &book.table, vellum::LoadColumnValue, false, false, 0, 0);
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& image : book.images) {
      vellum::TExpTokenPtr result = vellum::EvaluateExpression(*prepared, image.data(), &book.table,
                                                               0, 0, vellum::LoadColumnValue);
      matches += vellum::ResultIsTrue(*result) ? 1 : 0;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
  state.counters["pages_matched"] = double(matches);
}

void BM_Direct(benchmark::State& state, const std::string& searchText) {
  TBook& book = Book();
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& page : g_pages)
      matches += book.table.TextSearchMatch(searchText, page) ? 1 : 0;
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_bytes));
  state.counters["pages_matched"] = double(matches);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  LoadPages(argc, argv);
  for (const auto& [name, text] : kSearches) {
    benchmark::RegisterBenchmark(("Filter/" + name).c_str(), BM_Filter, text)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("TextSearchMatch/" + name).c_str(), BM_Direct, text)
        ->Unit(benchmark::kMicrosecond);
    kelvane::DeclareFigure(
        "filter TEXTSEARCH(\"" + text + "\" IN text) over every page", "Filter/" + name,
        {kelvane::Floor("TextSearchMatch called directly", "TextSearchMatch/" + name)});
  }
  kelvane::TMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nratio filter evaluation / TextSearchMatch (same pages, same run; 1.0 = no "
      "overhead):\n");
  for (const auto& [name, text] : kSearches) {
    const auto a = reporter.Medians().find("Filter/" + name);
    const auto b = reporter.Medians().find("TextSearchMatch/" + name);
    if (a == reporter.Medians().end() || b == reporter.Medians().end() || b->second <= 0) continue;
    std::printf("  %-10s %-26s %6.2f  (%.0f vs %.0f us per pass over %zu pages)\n", name.c_str(),
                ("\"" + text + "\"").c_str(), a->second / b->second, a->second, b->second,
                g_pages.size());
  }
  benchmark::Shutdown();
  return 0;
}
