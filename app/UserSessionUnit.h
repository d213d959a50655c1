// TWebUserSession: the data module of one browser session. It holds the session's own copy
// of the book, an in-memory table with one record per page, and answers its searches.
//
// Made by the controller's OnNewSession, owned by the framework's session (its UserData) and
// freed with it. Its design's components, made in this order while it loads:
//   qry              TVellumQuery     Memory, kept for the design; nothing uses it
//   VellumSession1   TVellumSession   automatic name ("VellumSession1_<n>"), active: the
//                                     session's own engine session
//   VellumTable1     TVellumTable     kept for the design; the book table is BookTable
//   VellumDatabase1  TVellumDatabase  binds the in-memory database "Memory" to the session
// The design's client data set _pdftxt is not carried over: it only held an empty snapshot
// of the book table's fields, and nothing ever read or wrote it.
// The components name the session "VellumSession1_1" in the design; once loading ends the
// session gives them the name it actually took, so every browser session has an engine
// session of its own.
//
// Book table (BookTable, made in code without an owner), in "Memory", opened exclusively: the
// guide's book table of app/BookTable.h (id, pdfname, text; BLOB blocks of 64 bytes, the text
// field in the word index, the guide's stop words, space and include characters).
//
// Thread use: one request at a time (the framework's session lock); the destructor runs on
//   whichever thread ends the session.
// Invariants:
//   1. The book table is named after the browser session's id, which no other live session
//      has, so sessions never share a table or a cursor.
//   2. When the module is freed its book table is closed and freed and its in-memory table
//      deleted, before its engine session goes: a long-running server holds only the books
//      of its live sessions.
//   3. SearchBook always sets its answer and raises no exception of the class library.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/SearchDispatch.h"
#include "app/WebFramework.h"
#include "engine/components/VellumTable.h"
#include "platform/dataset/Component.h"

namespace kelvane {

class TBookImage;
class TRankIndex;
class TReaderSearch;

// The book's folder below the module's folder, and the names of its page files.
inline constexpr const char* kBookPagesFolder = "files/book/txt/";
inline constexpr const char* kBookPageMask = "*.txt";

// One page as the book table holds it: the PDF name (converted from the file name, UTF-8 on
// disk, into the book encoding; a name that is not UTF-8 is kept as its bytes) and the text.
struct TBookPage {
  std::string PdfName;
  std::string Text;
};
// Reads the page file at `path` (a full name, as FindBookFiles gives it). Raises what
// ReadPageText raises.
TBookPage ReadBookPage(const std::string& path, const std::string& encoding);

class TWebUserSession : public TDataModule, public TWebUserSessionBase, public IBookSearch {
 public:
  explicit TWebUserSession(TComponent* owner);
  ~TWebUserSession() override;

  // Makes the design's components (the module is made with CreateUnowned).
  void AfterConstruction() override;

  // Components of the design.
  vellum::TVellumQuery* qry = nullptr;
  vellum::TVellumSession* VellumSession1 = nullptr;
  vellum::TVellumTable* VellumTable1 = nullptr;
  vellum::TVellumDatabase* VellumDatabase1 = nullptr;

  std::unique_ptr<vellum::TVellumTable> BookTable;
  std::string BookTableName;
  std::string BookPath;  // the module's folder, ending with '/'
  // The 8-bit encoding of the book; the PDF names of the page files (UTF-8 on disk) are
  // converted into it, as every page and answer is sent in it.
  std::string BookEncoding = "windows-1252";

  // Builds the book table `tableName` and fills it with one record per page file below
  // BookPath + "files/book/txt". A missing folder gives an empty table. An unreadable file or
  // an engine failure raises, with the pages before it in the table.
  void LoadBook(const std::string& tableName);
  // Asked before each page of LoadBook when set: true stops the load with an exception (the
  // module's stop does not wait for a whole book image to be built).
  std::function<bool()> StopLoad;
  // Told before each page of LoadBook when set: the pages loaded so far and the page files
  // found (the book image's build reports its progress from it).
  std::function<void(size_t pagesDone, size_t pages)> LoadProgress;
  // Told the page files that LoadBook found, in load order (record 1 first), before it reads
  // the first of them (the book image notes which files its pages came from).
  std::function<void(const std::vector<std::string>& files)> LoadFiles;

  // Makes the book table `tableName` a clone of the image (see app/BookImage.h) and opens it:
  // the table then holds what LoadBook would put into it. False, with nothing changed, when
  // the table cannot be cloned (a table of that name exists already, say); the caller then
  // loads the book with LoadBook.
  bool LoadBookFromImage(const std::string& tableName, const TBookImage& image);

  // The book table component, defined and (unless a table of that name exists, which is then
  // used as it is) created and restructured; closed.
  vellum::TVellumTable& CreateBookTable(const std::string& tableName);

  void SearchBook(const std::string& words, std::string& answer) override;
  // With ORDER the reader's answer (app/ReaderSearch.h): one slice of the pages found, in that
  // order; words holding a letter or digit that BookEncoding cannot represent answer "KO".
  void SearchBook(const TBookSearchRequest& request, std::string& answer) override;

  // The rank index the reader's searches use: the image's, or one built from this session's
  // own book at its first reader's search.
  const std::shared_ptr<const TRankIndex>& RankIndex() const { return rankIndex_; }

 private:
  // Closes and frees the book table component, deleting its in-memory table when asked.
  void ReleaseBookTable(bool deleteTable);

  std::shared_ptr<const TRankIndex> rankIndex_;
  std::unique_ptr<TReaderSearch> reader_;  // made at the first reader's search; uses BookTable
};

}  // namespace kelvane
