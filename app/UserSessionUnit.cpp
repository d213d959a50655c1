#include "app/UserSessionUnit.h"

#include <cstdio>

#include "app/BookFiles.h"
#include "app/BookImage.h"
#include "app/BookTable.h"
#include "app/RankIndex.h"
#include "app/ReaderSearch.h"
#include "app/SearchAnswer.h"
#include "platform/web/WebEncoding.h"

namespace kelvane {

using vellum::TVellumDatabase;
using vellum::TVellumQuery;
using vellum::TVellumSession;
using vellum::TVellumTable;

namespace {

constexpr const char* kDesignSessionName = "VellumSession1_1";

// The file name of a full path (the text after its last '/').
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TBookPage ReadBookPage(const std::string& path, const std::string& encoding) {
  TBookPage page;
  const std::string fileName = FileNameOf(path);
  std::string name;
  if (!Utf8ToPageEncoding(fileName, encoding, name)) name = fileName;
  page.PdfName = PdfNameOf(name);
  page.Text = ReadPageText(path);
  return page;
}

TWebUserSession::TWebUserSession(TComponent* owner) : TDataModule(owner) {}

void TWebUserSession::AfterConstruction() {
  BeginLoading();
  qry = &Create<TVellumQuery>(*this);
  qry->SetName("qry");
  qry->SetDatabaseName("Memory");
  qry->SetSessionName(kDesignSessionName);
  qry->MaxRowCount = -1;
  qry->AutoDisplayLabels = false;
  qry->CopyOnAppend = false;

  VellumSession1 = &Create<TVellumSession>(*this);
  VellumSession1->SetName("VellumSession1");
  VellumSession1->SetAutoSessionName(true);
  VellumSession1->SetLockRetryCount(15);
  VellumSession1->SetLockWaitTime(100);
  VellumSession1->SetLockProtocol(vellum::lpPessimistic);
  VellumSession1->SetProgressSteps(20);
  VellumSession1->SetSessionType(vellum::stLocal);
  VellumSession1->SetRemoteType(vellum::rtLAN);
  VellumSession1->SetRemoteAddress("127.0.0.1");
  VellumSession1->SetRemotePort(12005);
  VellumSession1->SetRemoteTrace(false);
  VellumSession1->SetActive(true);  // takes effect when loading ends

  VellumTable1 = &Create<TVellumTable>(*this);
  VellumTable1->SetName("VellumTable1");
  VellumTable1->SetSessionName(kDesignSessionName);
  VellumTable1->AutoDisplayLabels = false;
  VellumTable1->CopyOnAppend = false;

  VellumDatabase1 = &Create<TVellumDatabase>(*this);
  VellumDatabase1->SetName("VellumDatabase1");
  VellumDatabase1->SetDatabaseName("Memory");
  VellumDatabase1->SetSessionName(kDesignSessionName);
  EndLoading();
}

TWebUserSession::~TWebUserSession() {
  ReleaseBookTable(/*deleteTable=*/true);
  // The components go before the members they were set up with.
  DestroyComponents();
}

void TWebUserSession::ReleaseBookTable(bool deleteTable) {
  reader_.reset();
  if (!BookTable) return;
  try {
    BookTable->Close();
    if (deleteTable && BookTable->Exists()) BookTable->DeleteTable();
  } catch (const Exception& error) {
    // A destructor cannot pass this on; the table then stays until the engine stops.
    std::fprintf(stderr,
                 "KelvaneGuide: the book table %s of an ended session was not deleted: %s\n",
                 BookTableName.c_str(), error.what());
  }
  BookTable.reset();
}

TVellumTable& TWebUserSession::CreateBookTable(const std::string& tableName) {
  // A table made before under another name is this module's alone and goes; one of this
  // name is used as it is. Either way its pages may differ from what the rank index knew.
  ReleaseBookTable(/*deleteTable=*/BookTable && !SameText(BookTable->TableName(), tableName));
  rankIndex_.reset();
  BookTable = CreateUnowned<TVellumTable>();
  TVellumTable& table = *BookTable;
  table.SetDatabaseName("Memory");
  table.SetTableName(tableName);
  table.SetSessionName(VellumSession1->SessionName());
  table.SetExclusive(true);

  table.FieldDefs().Clear();
  for (const TBookTableField& field : kBookTableFields)
    table.FieldDefs().Add(field.Name, field.DataType, field.Size, false);
  table.IndexDefs().Clear();
  table.IndexDefs().Add("", kBookTablePrimaryKey, ixPrimary | ixUnique);

  if (table.Exists()) return table;  // used as it is

  table.CreateTable();
  table.RestructureFieldDefs().Clear();
  for (const TBookTableField& field : kBookTableFields)
    table.RestructureFieldDefs().Add(field.Number, field.Name, field.DataType, field.Size, false,
                                     "", "", "", "", 0);
  table.RestructureIndexDefs().Clear();
  table.RestructureIndexDefs().Add("", kBookTablePrimaryKey, ixPrimary | ixUnique, 0);
  const std::optional<std::vector<std::string>> stopWords = BookStopWords();
  table.Restructure(/*languageId=*/0, /*sortId=*/0, kBookTableUserMajorVersion,
                    kBookTableUserMinorVersion, /*encrypted=*/false, /*password=*/"",
                    /*description=*/"", kBookTableBlobBlockSize, /*lastAutoInc=*/-1,
                    kBookTableTextIndexFields, stopWords, BookSpaceChars(), BookIncludeChars(),
                    /*suppressBackups=*/true);
  return table;
}

void TWebUserSession::LoadBook(const std::string& tableName) {
  BookTableName = tableName;
  TVellumTable& table = CreateBookTable(tableName);
  table.Open();

  std::vector<std::string> files;
  FindBookFiles(files, BookPath + "/" + kBookPagesFolder, kBookPageMask);
  if (LoadFiles) LoadFiles(files);
  // The word keys of the pages go in sorted, many at a time, and all of them before the load
  // returns: the table is the session's alone meanwhile.
  table.Cursor().BeginWordKeyBatch();
  size_t pagesDone = 0;
  for (const std::string& path : files) {
    if (LoadProgress) LoadProgress(pagesDone++, files.size());
    if (StopLoad && StopLoad()) throw Exception("The book load was stopped.");
    const TBookPage page = ReadBookPage(path, BookEncoding);
    table.Append();
    table.FieldByName("pdfname").SetAsString(page.PdfName);
    table.FieldByName("text").SetAsString(page.Text);
    table.Post();
  }
  table.Cursor().EndWordKeyBatch();
}

bool TWebUserSession::LoadBookFromImage(const std::string& tableName, const TBookImage& image) {
  if (!image.CloneAs(tableName)) return false;
  BookTableName = tableName;
  // The table exists now, so its component is defined and used as it is.
  TVellumTable& table = CreateBookTable(tableName);
  table.Open();
  rankIndex_ = image.RankIndex();
  return true;
}

void TWebUserSession::SearchBook(const std::string& words, std::string& answer) {
  TBookSearchRequest request;
  request.Words = words;
  SearchBook(request, answer);
}

void TWebUserSession::SearchBook(const TBookSearchRequest& request, std::string& answer) {
  answer = kNoMatchAnswer;
  try {
    // A word with a letter the book encoding has no byte for can be on no page; converted,
    // that letter would have become '?', which the word rules drop.
    if (!request.SentWords.empty() && HoldsLetterOutsideEncoding(request.SentWords, BookEncoding))
      return;
    const std::string searched = WithoutZeroBytes(request.Words);
    if (!BookTable) DatabaseError("The session has no book table.");
    TVellumTable& table = *BookTable;
    if (request.Order) {
      if (!reader_) {
        if (!rankIndex_) rankIndex_ = BuildRankIndex(table);
        reader_ = std::make_unique<TReaderSearch>(table, rankIndex_);
      }
      answer = reader_->Answer(searched, request.Order == TSearchOrder::Best, request.Start,
                               request.Count);
      return;
    }
    TResultMarkup markup(searched);
    table.SetFilter(SearchFilterOf(searched));
    table.SetFiltered(true);
    while (!table.Eof()) {
      markup.AddPage(table.FieldByName("pdfname").AsString(), table.FieldByName("text").AsString());
      table.Next();
    }
    answer = markup.Answer();
  } catch (const Exception& error) {
    answer = error.Message();
  }
}

}  // namespace kelvane
