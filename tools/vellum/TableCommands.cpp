// The table commands: create, restructure, info, verify, import-book.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/BookFiles.h"
#include "app/BookTable.h"
#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/index/IndexPage.h"
#include "engine/storage/restructure/TableRestructure.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/storage/text/CharSet.h"
#include "engine/storage/text/TextIndexSettings.h"
#include "engine/storage/text/WordIndex.h"
#include "engine/storage/verify/TableVerifier.h"
#include "engine/storage/verify/TableWriteCheck.h"
#include "engine/support/LanguageList.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/DataLossCheck.h"
#include "tools/vellum/DefinitionJson.h"
#include "tools/vellum/FieldJson.h"
#include "tools/vellum/LeafKeyCount.h"
#include "tools/vellum/ReindexCommand.h"
#include "tools/vellum/SchemaJson.h"
#include "tools/vellum/TextCodec.h"
#include "tools/vellum/ToolCommands.h"
#include "tools/vellum/ToolProgress.h"

namespace kelvane {

using nlohmann::ordered_json;
using namespace vellum;

namespace {

// The wording for losses the engine reports during the copy; those found beforehand go through
// DataLossText. An unknown kind reads like dlPostError, and an empty name leaves out the
// parentheses.
std::string LossText(TDataLossKind kind, const std::string& name) {
  switch (kind) {
    case dlKeyViolation:
      return "a record would repeat a key of the unique index \"" + name + "\"";
    case dlValidity:
      return "a value of field \"" + name + "\" breaks its required, minimum or maximum rule";
    case dlFieldDropped:
      return "field \"" + name + "\" is dropped with its values";
    case dlConversion:
      return "a value of field \"" + name + "\" cannot be converted to its new type";
    case dlPostError:
    default:
      return "a record cannot be copied" + (name.empty() ? std::string() : " (" + name + ")");
  }
}

// Gives the set twice: as decoded text for reading, and as byte values, which stay exact when a
// character is unprintable or looks like another.
ordered_json CharSetJson(const TCharSet& set, const TTextCodec& codec) {
  ordered_json bytes = ordered_json::array();
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. Byte
  // 0 is not listed.
  for (int c = 1; c < 256; ++c)
    if (set.Contains(uint8_t(c))) bytes.push_back(c);
  return {{"text", codec.Decode(set.ToString())}, {"bytes", bytes}};
}

// The guide's book table (app/BookTable.h) in the tool's definition form.
TToolDefinition BookTableDefinition() {
  nlohmann::json fields = nlohmann::json::array();
  for (const TBookTableField& field : kBookTableFields) {
    nlohmann::json item = {{"name", field.Name}, {"type", field.TypeName}};
    // A size of 0 means the type takes none, so the key is left out as a hand-written definition
    // would leave it out.
    if (field.Size != 0) item["size"] = field.Size;
    fields.push_back(item);
  }
  const nlohmann::json json = {
      {"fields", fields},
      {"indexes", {{{"fields", {kBookTablePrimaryKey}}, {"primary", true}}}},
      {"textIndex", {{"fields", {kBookTableTextIndexFields}}}},
      {"blobBlockSize", kBookTableBlobBlockSize},
      {"userVersion", {kBookTableUserMajorVersion, kBookTableUserMinorVersion}}};
  // Going through ParseDefinition gives the book table the same checks and defaults as a
  // definition file. The stop words and character sets are then set directly on the result.
  TToolDefinition definition = ParseDefinition(json, {});
  definition.Words.StopWords = BookStopWords();
  definition.Words.SpaceChars = TCharSet::FromString(BookSpaceChars());
  definition.Words.IncludeChars = TCharSet::FromString(BookIncludeChars());
  return definition;
}

}  // namespace

// The definition is read and parsed before the session opens, so a mistake in the file is reported
// before the folder is touched.
int CommandCreate(const TToolArgs& args) {
  const std::string& table = args.positional[1];
  TToolDefinition definition =
      ParseDefinitionText(ReadWholeFile(args.positional[2]), args.positional[2], {});
  TToolSession session(args.positional[0]);
  if (session.Directory().TableExists(table, false)) {
    // The engine's own refusal, before a password is asked for a table that cannot be made.
    TTableDefinition plain = definition.Table;
    plain.Encrypted = false;
    session.ForChange(table)->CreateTable(plain, definition.PrimaryWithoutFields, definition.Words,
                                          false);
  }
  if (definition.Table.Encrypted) definition.Table.Password = NewTablePassword(table);
  auto cursor = session.ForChange(table);
  cursor->CreateTable(definition.Table, definition.PrimaryWithoutFields, definition.Words, false);
  // CreateTable takes no autoincrement value, so a definition that gives one needs a second step:
  // restructuring the new table to the same definition with that value. A negative LastAutoInc
  // skips it. The final true asks for no backup, as --no-backup does in CommandRestructure.
  if (definition.LastAutoInc >= 0)
    cursor->RestructureTable(definition.Table, definition.PrimaryWithoutFields,
                             definition.LastAutoInc, TWordIndexRequest{}, true);
  return 0;
}

// Works in two passes: a reading pass that checks the table and looks for values the new
// definition would lose, then the change itself, in which the engine may report further losses.
// Under "stop" a loss in either pass ends with status 1 and an unchanged table; under "continue"
// losses are only listed and counted.
int CommandRestructure(const TToolArgs& args) {
  const std::string& table = args.positional[1];
  const std::string onLoss = args.Option("--on-data-loss", "stop");
  if (onLoss != "stop" && onLoss != "continue")
    throw Exception("--on-data-loss takes stop or continue");
  const std::string text = ReadWholeFile(args.positional[2]);
  TToolSession session(args.positional[0]);
  TToolDefinition definition;
  // Declared outside the reading block because the engine's callback compares against it during
  // the change.
  std::vector<TDataLoss> found;
  {
    // The reader lives only in this block, so it is gone before ForChange makes the cursor that
    // alters the table.
    auto reader = session.Open(table, true);
    CheckTableForWrite(reader->Table());  // a damaged table is refused before anything changes
    // Unlike in create, the table's present fields are passed in, so the new definition is parsed
    // against them.
    definition =
        ParseDefinitionText(text, args.positional[2], reader->Table().DataFile().FieldDefs());
    const bool encrypted = reader->Table().DataFile().Header().Encrypted != 0;
    // A table that is already encrypted keeps the session's last password without a question. A
    // new one is asked for when a plain table becomes encrypted, or when the session holds no
    // password.
    if (definition.Table.Encrypted)
      definition.Table.Password = encrypted && !session.Passwords().empty()
                                      ? session.Passwords().back()
                                      : NewTablePassword(table);
    // Every value is read against the new definitions before anything changes: the engine
    // cuts a text to a shorter size without a word, and a stop must come before the copy.
    const TTextCodec codec(reader->LanguageId());
    found = FindDataLosses(*reader, definition.Table.Fields, codec);
  }
  std::vector<std::string> losses;
  for (const TDataLoss& loss : found) losses.push_back(DataLossText(loss));
  // This return comes before any changing cursor exists. It also means that under "stop" `found`
  // is empty from here on, so no loss the engine reports later can be taken for a known one.
  if (!losses.empty() && onLoss == "stop") {
    for (const std::string& loss : losses)
      std::fprintf(stderr, "vellum: data loss: %s\n", loss.c_str());
    std::fprintf(stderr,
                 "vellum: restructuring stopped, the table is unchanged "
                 "(--on-data-loss continue accepts the loss)\n");
    return 1;
  }

  auto cursor = session.ForChange(table);
  TProgressLine progress("restructuring", 0, "");
  progress.Percent(0);
  // Both callbacks hold references to locals of this function, so those must outlive the
  // RestructureTable call.
  cursor->Progress = [&](int percent) { progress.Percent(percent); };
  // Uses the new definition's language, not the reader's: the callback below encodes field names
  // with it to compare them with the names the engine passes.
  const TTextCodec codec(static_cast<uint16_t>(definition.Table.LanguageId));
  // Returning without touching keepGoing lets the engine go on. Without the check against `found`,
  // a dropped field accepted by "continue" would be listed twice, and the summary would say 2
  // losses for one.
  cursor->DataLoss = [&](TDataLossKind kind, const std::string& name, bool&, bool& keepGoing) {
    // A dropped field or a value that does not convert was found above already.
    if (kind == dlFieldDropped || kind == dlConversion)
      for (const TDataLoss& loss : found)
        if (SameName(codec.Encode(loss.Field, "a field name"), name)) return;
    losses.push_back(LossText(kind, name));
    if (onLoss == "stop") keepGoing = false;
  };
  const TRestructureResult result =
      cursor->RestructureTable(definition.Table, definition.PrimaryWithoutFields,
                               definition.LastAutoInc, definition.Words, args.Has("--no-backup"));
  // The progress line is ended first, so that the loss messages start on a line of their own.
  progress.End();
  for (const std::string& loss : losses)
    std::fprintf(stderr, "vellum: data loss: %s\n", loss.c_str());
  if (!result.Completed) {
    std::fprintf(stderr,
                 "vellum: restructuring stopped, the table is unchanged "
                 "(--on-data-loss continue accepts the loss)\n");
    return 1;
  }
  // Any kind other than the first two is reported as a copy of the records.
  const char* kind = result.Kind == TRestructureKind::InPlace        ? "in place"
                     : result.Kind == TRestructureKind::IndexRebuild ? "indexes rebuilt"
                                                                     : "records copied";
  // Prints for example "restructured (in place)", or "restructured (records copied), 3 losses".
  // The temporary string behind c_str() lives until printf has returned.
  std::printf("restructured (%s)%s\n", kind,
              losses.empty()       ? ""
              : losses.size() == 1 ? ", 1 loss"
                                   : (", " + std::to_string(losses.size()) + " losses").c_str());
  return 0;
}

int CommandSchema(const TToolArgs& args) {
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(args.positional[1], false);
  const TTextCodec codec(cursor->LanguageId());
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
  // handler would throw and print no schema at all.
  std::printf("%s\n", SchemaOf(*cursor, codec)
                          .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                          .c_str());
  return 0;
}

// Builds one JSON object from the header, the field and index descriptors, the word index settings
// and the file sizes, and prints it at the end, so a failure on the way leaves no partial output.
// Text stored in the table's code page goes through the codec first.
int CommandInfo(const TToolArgs& args) {
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(args.positional[1], false);
  TDataTable& table = cursor->Table();
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  const TDataFileHeader& header = data.Header();
  const TTextCodec codec(cursor->LanguageId());
  // The lookup can come back null for a language the list does not hold; the name is then printed
  // empty beside the number.
  const TLanguageEntry* language = FindLanguage(static_cast<uint16_t>(header.LanguageId));

  ordered_json info;
  info["table"] = args.positional[1];
  info["folder"] = session.Directory().Path();
  info["records"] = cursor->RecordCount();
  // recordSlots comes from the next number to be given out: with NextRecordNumber 101 there are
  // 100 slots. It can differ from "records", which is the cursor's own count.
  info["header"] = {
      {"version", header.Version},
      {"changeCount", header.ChangeCount},
      {"recordSize", header.RecordSize},
      {"recordSlots", header.NextRecordNumber - 1},
      {"firstFreeRecord", header.FirstFreeRecord},
      {"lastAutoInc", header.LastAutoInc},
      {"lastBlobStamp", header.LastBlobStamp},
      {"fieldCount", header.FieldCount},
      {"blobFieldCount", header.BlobFieldCount},
      {"blobBlockSize", header.EffectiveBlobBlockSize()},
      {"description", codec.Decode(header.Description.Get())},
      {"encrypted", header.Encrypted != 0},
      {"language", header.LanguageId},
      {"languageName", language != nullptr ? std::string(language->Name) : std::string()},
      {"sort", header.SortId},
      {"codePage", codec.CodePageName()},
      {"userVersion", {header.UserMajorVersion, header.UserMinorVersion}},
      {"writerVersion", header.WriterVersion},
  };

  ordered_json fields = ordered_json::array();
  // Field numbers start at 1, so the vector has one entry more than there are fields and names[0]
  // stays empty. Index descriptors can then use their field numbers as subscripts directly.
  std::vector<std::string> names(size_t(cursor->FieldCount()) + 1);
  for (uint16_t n = 1; n <= cursor->FieldCount(); ++n) {
    const TFieldDescriptor& f = cursor->FieldDefinition(n);
    names[n] = codec.Decode(f.Name.Get());
    ordered_json field = {
        {"number", f.FieldNumber}, {"name", names[n]},     {"type", TypeNameOf(f.Type, f.SubType)},
        {"typeCode", f.Type},      {"subType", f.SubType}, {"size", f.Size}};
    if (f.Type == ftvBcd) field["decimals"] = f.Decimals;
    field["offset"] = f.Offset;
    field["storedLength"] = f.StoredLength;
    field["required"] = f.Required != 0;
    field["case"] = f.CharCase == 1 ? "lower" : f.CharCase == 2 ? "upper" : "unchanged";
    // An empty default, limit or description is left out rather than printed as an empty string.
    if (f.DefaultValue.Length()) field["default"] = codec.Decode(f.DefaultValue.Get());
    if (f.MinValue.Length()) field["min"] = codec.Decode(f.MinValue.Get());
    if (f.MaxValue.Length()) field["max"] = codec.Decode(f.MaxValue.Get());
    if (f.Description.Length()) field["description"] = codec.Decode(f.Description.Get());
    fields.push_back(field);
  }
  info["fields"] = fields;

  static constexpr const char* kCompression[] = {"none", "duplicate", "trailing", "full"};
  ordered_json indexes = ordered_json::array();
  // The order of printing: the primary index if there is one, the secondary ones from slot 1, and
  // last kDeletedSlot, which is listed for each table. With a primary and two secondary indexes
  // that is 0, 1, 2 and kDeletedSlot.
  std::vector<int> slots;
  if (!index.NoPrimaryKey()) slots.push_back(0);
  for (int s = 1; s <= index.SecondaryCount(); ++s) slots.push_back(s);
  slots.push_back(kDeletedSlot);
  for (int slot : slots) {
    const TIndexDescriptor d = index.ReadIndex(slot);
    ordered_json keyFields = ordered_json::array();
    // Reads at most 16 field numbers whatever the descriptor's count says, and shows "?" for a
    // number beyond the table's fields, so that a damaged index can still be described.
    for (int i = 0; i < d.FieldCount && i < 16; ++i)
      keyFields.push_back(d.FieldNumbers[i] < names.size() ? names[d.FieldNumbers[i]] : "?");
    TKeyCursor keys;
    // The layout must be set before the count, since it tells whether the index keeps key counts.
    // Where it keeps none, the keys are counted from the leaf pages.
    keys.Layout = index.KeyLayoutOf(slot, data.FieldDefs(), cursor->LanguageId(), cursor->SortId());
    const int32_t count = keys.Layout.noCounts ? CountLeafKeys(index, slot) : index.KeyCount(keys);
    // The mask keeps the compression code within 0 to 3, the bounds of kCompression. Slot 0 is the
    // primary index and is given an empty name.
    ordered_json entry = {{"slot", slot},
                          {"name", slot == 0 ? std::string() : codec.Decode(d.Name.Get())},
                          {"primary", slot == 0},
                          {"fields", keyFields},
                          {"unique", d.Unique != 0},
                          {"descending", d.Descending != 0},
                          {"caseInsensitive", d.CaseInsensitive != 0},
                          {"compression", kCompression[d.Compression & 3]},
                          {"keyLength", d.KeyLength},
                          {"keys", count}};
    if (d.Temporary) entry["temporary"] = true;
    indexes.push_back(entry);
  }
  info["indexes"] = indexes;

  const TIndexDescriptor text = index.ReadIndex(kTextSlot);
  TWordIndex& words = cursor->WordIndex();
  // The settings are loaded on demand, so they must be brought in before they are read; a second
  // load is skipped.
  if (!words.Loaded()) words.LoadTextIndexSettings();
  const TTextIndexSettings& settings = words.TextIndexSettings();
  ordered_json textFields = ordered_json::array();
  for (int i = 0; i < text.FieldCount && i < 16; ++i)
    textFields.push_back(text.FieldNumbers[i] < names.size() ? names[text.FieldNumbers[i]] : "?");
  ordered_json stopWords = ordered_json::array();
  for (const std::string& word : settings.StopWords().Items())
    stopWords.push_back(codec.Decode(word));
  // Without indexed fields there is nothing to count, so the key count is 0 and the leaf pages are
  // not read.
  info["textIndex"] = {{"fields", textFields},
                       {"keyLength", text.KeyLength},
                       {"keys", text.FieldCount ? CountLeafKeys(index, kTextSlot) : 0},
                       {"stopWords", stopWords},
                       {"spaceChars", CharSetJson(settings.SpaceChars(), codec)},
                       {"includeChars", CharSetJson(settings.IncludeChars(), codec)}};

  ordered_json files;
  for (std::string_view extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
    std::error_code error;
    const std::string path = table.FileName(extension);
    // The error_code form does not throw, so a file that is missing, or whose size cannot be read,
    // shows null bytes while the others are still listed.
    const auto size = std::filesystem::file_size(path, error);
    files[std::string(extension.substr(1))] = {
        {"path", path}, {"bytes", error ? ordered_json(nullptr) : ordered_json(size)}};
  }
  info["files"] = files;
  std::printf("%s\n", info.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

// Problems go to standard output, one per line, and the closing count to standard error, so a
// script can collect the list by itself. The status is 0 only when the list is empty.
int CommandVerify(const TToolArgs& args) {
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(args.positional[1], false);
  TDataTable& table = cursor->Table();
  // Another opener may write between our reads: the verifier runs under the table's read lock.
  const bool locked = table.ReadLock(0);
  TVerifyReport report;
  try {
    report = VerifyTableReport(table);
  } catch (...) {
    // The lock must not outlast a verifier that throws, so it is released here before the
    // exception goes on.
    if (locked) table.ReadUnlock(0);
    throw;
  }
  // Released before anything is printed, so that a slow reader of the output does not hold up
  // writers.
  if (locked) table.ReadUnlock(0);
  const std::vector<std::string>& problems = report.Problems;
  const TTextCodec codec(cursor->LanguageId());
  for (const std::string& problem : problems) std::printf("%s\n", codec.Decode(problem).c_str());
  if (report.IndexesOnly)
    std::printf("%s\n", ReindexHint(args.positional[0], args.positional[1]).c_str());
  if (problems.empty()) {
    std::printf("table \"%s\" is sound\n", args.positional[1].c_str());
    return 0;
  }
  std::fprintf(stderr, "vellum: table \"%s\" has %zu problem%s\n", args.positional[1].c_str(),
               problems.size(), problems.size() == 1 ? "" : "s");
  return 1;
}

// Loads each .txt page of a folder as one record of a new table. The work happens under a
// temporary build name, and Commit is the turning point: a failure before it removes the build, a
// failure after it leaves the finished table to be moved into place later. A folder without pages
// gives an empty table and "0 pages imported".
int CommandImportBook(const TToolArgs& args) {
  const std::string& table = args.positional[1];
  const std::string& book = args.positional[2];
  std::error_code error;
  if (!std::filesystem::is_directory(book, error))
    throw Exception("Book folder \"" + book + "\" does not exist");
  std::vector<std::string> pages;
  FindBookFiles(pages, book, "*.txt");

  TToolDefinition definition = BookTableDefinition();
  TToolSession session(args.positional[0]);
  session.Settle(table);
  if (session.Directory().TableExists(table, false))
    session.ForChange(table, false)
        ->CreateTable(definition.Table, false, definition.Words, false);  // raises "exists"
  // The table is built beside its name under a build journal, and takes the name only when
  // every page is in (TableBuild.h): a failure or a kill leaves no part of a table behind,
  // and a table made meanwhile is not replaced.
  const TTablePlan plan = PlanTableBuild(session.Directory().Path(), table, true, false, false);
  // Declared outside the try block, because the handler asks it whether the commit happened and
  // abandons it if not.
  TTableBuild build(plan.journal, table, plan.steps);
  try {
    // The build's files are there already (empty, owner-only): the creation fills them.
    session.ForChange(plan.buildName, false)
        ->CreateTable(definition.Table, false, definition.Words, true);
    // Declared inside the try block, so that unwinding destroys this cursor before the handler
    // calls Abandon on the files it was using.
    auto cursor = session.ForChange(plan.buildName, false);
    cursor->OpenCursor();
    // The pages' word keys go into the index sorted, in passes, as the guide's own load
    // puts them (the same files for the same book).
    cursor->BeginWordKeyBatch();
    // One record buffer serves all pages; InitRecord clears it each time, so nothing of the page
    // before is carried over.
    std::vector<uint8_t> image(static_cast<size_t>(cursor->RecordSize()));
    TProgressLine progress("importing", static_cast<int64_t>(pages.size()), "pages");
    for (const std::string& path : pages) {
      // The loop variable is a reference into the vector, so its address gives the page's index: 0
      // for the first page, which is the number of pages already done. A copy in its place would
      // break this.
      progress.Done(&path - pages.data());
      cursor->InitRecord(image.data());
      const std::string name = PdfNameOf(std::filesystem::path(path).filename().string());
      // Fields are addressed by number, here 2 for the file name and 3 for the page text, so the
      // order of kBookTableFields must agree with these calls.
      cursor->SetField(2, image.data(), name.c_str());
      const std::string text = ReadPageText(path);
      TBlobBuffer& blob = cursor->OpenBlob(3, image.data());
      blob.SetBlobLength(0);
      blob.WriteBytes(0, reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<int32_t>(text.size()));
      cursor->PostInsert(image.data(), false);
    }
    // The order matters: the held word keys are written out first, then the cursor is closed, and
    // only then does Commit declare the table complete.
    cursor->EndWordKeyBatch();
    cursor->CloseCursor();
    build.Commit();
  } catch (const std::exception& error) {
    // Once committed the table counts as made, so it must not be abandoned; the message tells the
    // user that only the move of its files is left.
    if (build.Committed())
      throw Exception(std::string(error.what()) +
                      " (the table is made; the next command that opens it finishes moving its "
                      "files into place)");
    try {
      // If the removal fails too, one exception carries both reasons, since the first error would
      // otherwise be lost behind the second.
      build.Abandon();
    } catch (const std::exception& undo) {
      throw Exception(std::string(error.what()) + " (and the unfinished table could not be " +
                      "removed now: " + undo.what() +
                      "; the next command that opens the table removes it)");
    }
    // The inner handler is over by now, so this rethrows the error that stopped the import, with
    // its own type.
    throw;
  }
  std::printf("%zu %s imported\n", pages.size(), pages.size() == 1 ? "page" : "pages");
  return 0;
}

}  // namespace kelvane
