// vellum list DIR [TABLE] [--format table|jsonl|json|csv]
//
// Without TABLE: one row per table of the folder (a data file TABLE.DAT whose name does not
// start with "."; the hidden ones are tables being built), by name: its records, fields,
// indexes, word index fields and bytes on disk. An encrypted table that no password of the
// session opens is listed with what its files tell (it is never asked for: a list asks no
// questions); a table that cannot be read is listed as far as its files go, its reason on
// stderr, and the command then exits 1.
//
// With TABLE: one row per field, index and word index of the table, in field and index order.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/index/IndexFile.h"
#include "engine/storage/index/IndexKey.h"
#include "engine/storage/session/DataTable.h"
#include "engine/storage/table/FieldTypes.h"
#include "engine/support/EngineError.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/CommandLine.h"
#include "tools/vellum/DefinitionJson.h"
#include "tools/vellum/RowWriter.h"
#include "tools/vellum/ShellCommands.h"
#include "tools/vellum/TextCodec.h"

namespace kelvane {

using nlohmann::json;
using namespace vellum;
namespace fs = std::filesystem;

namespace {

// The names of the tables of a folder, sorted.
std::vector<std::string> TableNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string file = entry->path().filename().string();
    if (file.size() <= kDataExtension.size() || file[0] == '.' ||
        file.compare(file.size() - kDataExtension.size(), kDataExtension.size(), kDataExtension) !=
            0)
      continue;
    if (!entry->is_regular_file(error)) continue;
    names.push_back(file.substr(0, file.size() - kDataExtension.size()));
  }
  if (error) throw Exception("Cannot list \"" + folder + "\": " + error.message());
  std::sort(names.begin(), names.end());
  return names;
}

json IndexNames(TDataCursor& cursor, const TTextCodec& codec) {
  TIndexFile& index = cursor.Table().IndexFile();
  json names = json::array();
  if (!index.NoPrimaryKey()) names.push_back("(primary)");
  for (int slot = 1; slot <= index.SecondaryCount(); ++slot)
    if (!index.ReadIndex(slot).Temporary) names.push_back(codec.Decode(index.IndexName(slot)));
  return names;
}

json FieldNames(TDataCursor& cursor, const TTextCodec& codec, const TIndexDescriptor& d) {
  json names = json::array();
  for (int i = 0; i < d.FieldCount && i < kMaxIndexFields; ++i) {
    const uint16_t n = d.FieldNumbers[i];
    names.push_back(n >= 1 && n <= cursor.FieldCount()
                        ? codec.Decode(cursor.FieldDefinition(n).Name.Get())
                        : std::string("?"));
  }
  return names;
}

int ListTables(TToolSession& session, TOutputFormat format) {
  const std::string& folder = session.Directory().Path();
  TRowWriter writer(format, {"table", "records", "fields", "indexes", "textIndex", "bytes"},
                    {false, true, true, false, false, true}, "table", "tables");
  int status = 0;
  for (const std::string& name : TableNames(folder)) {
    json records = nullptr, fields = nullptr, indexes = nullptr, words = nullptr;
    try {
      // What a stopped command left is settled first: a finished drop leaves no table.
      session.Settle(name);
      if (!session.Directory().TableExists(name, false)) continue;
      auto cursor = session.Open(name, false, false);
      const TTextCodec codec(cursor->LanguageId());
      records = cursor->RecordCount();
      fields = cursor->FieldCount();
      indexes = IndexNames(*cursor, codec);
      words = FieldNames(*cursor, codec, cursor->Table().IndexFile().ReadIndex(kTextSlot));
    } catch (const EVellumEngineError& error) {
      std::fprintf(stderr, "vellum: table \"%s\": %s\n", name.c_str(),
                   MessageLine(error.what()).c_str());
      status = 1;
    } catch (const TNoPassword&) {
      // No password of the session opens it: listed with what its files tell.
      indexes = "(encrypted)";
    }
    int64_t bytes = 0;
    for (std::string_view extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
      std::error_code error;
      const auto size = fs::file_size(TableFileName(folder, name, extension), error);
      if (!error) bytes += static_cast<int64_t>(size);
    }
    writer.AddValues({name, records, fields, indexes, words, bytes});
  }
  writer.Finish();
  return status;
}

int ListTable(TToolSession& session, const std::string& table, TOutputFormat format) {
  auto cursor = session.Open(table, false);
  const TTextCodec codec(cursor->LanguageId());
  TRowWriter writer(format, {"kind", "name", "type", "size", "fields", "flags"},
                    {false, false, false, true, false, false}, "entry", "entries");
  for (uint16_t n = 1; n <= cursor->FieldCount(); ++n) {
    const TFieldDescriptor& f = cursor->FieldDefinition(n);
    std::string flags;
    auto add = [&](const std::string& flag) { flags += (flags.empty() ? "" : ", ") + flag; };
    if (f.Type == ftvBcd) add(std::to_string(f.Decimals) + " decimals");
    if (f.Required) add("required");
    if (f.DefaultValue.Length()) add("default " + codec.Decode(f.DefaultValue.Get()));
    if (f.MinValue.Length()) add("min " + codec.Decode(f.MinValue.Get()));
    if (f.MaxValue.Length()) add("max " + codec.Decode(f.MaxValue.Get()));
    if (f.CharCase == 1) add("lower case");
    if (f.CharCase == 2) add("upper case");
    if (f.Description.Length()) add("\"" + codec.Decode(f.Description.Get()) + "\"");
    writer.AddValues({"field", codec.Decode(f.Name.Get()), TypeNameOf(f.Type, f.SubType),
                      f.Size != 0 ? json(f.Size) : json(nullptr), nullptr, flags});
  }
  TIndexFile& index = cursor->Table().IndexFile();
  static constexpr const char* kCompression[] = {"", "duplicate", "trailing", "full"};
  for (int slot = index.NoPrimaryKey() ? 1 : 0; slot <= index.SecondaryCount(); ++slot) {
    const TIndexDescriptor d = index.ReadIndex(slot);
    if (d.Temporary) continue;
    std::string flags;
    auto add = [&](const std::string& flag) { flags += (flags.empty() ? "" : ", ") + flag; };
    if (slot != 0 && d.Unique) add("unique");
    if (d.Descending) add("descending");
    if (d.CaseInsensitive) add("case-insensitive");
    if ((d.Compression & 3) != 0)
      add(std::string(kCompression[d.Compression & 3]) + " compression");
    writer.AddValues({slot == 0 ? "primary index" : "index",
                      slot == 0 ? std::string() : codec.Decode(d.Name.Get()), nullptr, nullptr,
                      FieldNames(*cursor, codec, d), flags});
  }
  const TIndexDescriptor words = index.ReadIndex(kTextSlot);
  if (words.FieldCount != 0)
    writer.AddValues({"word index", "", nullptr, nullptr, FieldNames(*cursor, codec, words), ""});
  writer.Finish();
  return 0;
}

}  // namespace

int CommandList(const TToolArgs& args) {
  const TOutputFormat format = OutputFormatOf(args.Option("--format", "table"));
  TToolSession session(args.positional[0]);
  if (args.positional.size() > 1) return ListTable(session, args.positional[1], format);
  return ListTables(session, format);
}

}  // namespace kelvane
