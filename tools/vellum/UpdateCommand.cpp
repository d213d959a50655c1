// vellum update DIR TABLE --filter EXPR --set FIELD=VALUE...: the records the filter selects
// are marked first, then each gets the values with the filter off, so that what is changed is
// exactly what the filter matched before the first change (a value that makes a record leave
// or enter the filter changes nothing about which records are updated). Every change is one
// write of the table (TToolWrite): a value that does not fit, a key that would repeat a
// unique key, a failed write or a kill leaves the table's files as they were.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/table/FieldTypes.h"
#include "engine/storage/table/TableDefinition.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/FieldJson.h"
#include "tools/vellum/ShellCommands.h"
#include "tools/vellum/TextCodec.h"
#include "tools/vellum/ToolFilter.h"
#include "tools/vellum/ToolProgress.h"

namespace kelvane {

using nlohmann::json;
using namespace vellum;

int CommandUpdate(const TToolArgs& args) {
  const std::string& table = args.positional[1];
  const std::vector<std::string> sets = args.Values("--set");
  if (sets.empty()) throw Exception("update needs at least one --set FIELD=VALUE");
  TToolSession session(args.positional[0]);
  auto cursor = session.Open(table, true);
  const TTextCodec codec(cursor->LanguageId());

  // The values, each checked against its field before anything is written (a value of a
  // field kept in the BLOB file is checked as it is stored).
  std::vector<std::pair<uint16_t, json>> values;
  std::vector<uint8_t> scratch(static_cast<size_t>(cursor->RecordSize()));
  cursor->InitRecord(scratch.data());
  for (const std::string& set : sets) {
    const size_t equals = set.find('=');
    if (equals == std::string::npos || equals == 0)
      throw Exception("--set takes FIELD=VALUE, not \"" + set + "\"");
    const std::string name = set.substr(0, equals);
    const uint16_t n = FieldNamed(*cursor, codec, table, name);
    const TFieldDescriptor& field = cursor->FieldDefinition(n);
    if (IsAutoIncField(field))
      throw Exception("Field \"" + name + "\" is numbered by the engine: it cannot be set");
    for (const auto& [earlier, value] : values)
      if (earlier == n) throw Exception("--set names field \"" + name + "\" twice");
    // As a field of CSV: the text as it is, nothing for a blank field.
    const std::string text = set.substr(equals + 1);
    json value = text.empty() ? json(nullptr) : json(text);
    if (field.Type != ftvBlob) FieldFromJson(*cursor, scratch.data(), n, value, codec);
    values.emplace_back(n, std::move(value));
  }

  TToolWrite write(*cursor);
  size_t updated = 0;
  try {
    auto filter = FilterOf(*cursor, args, codec);
    std::vector<uint8_t> image(static_cast<size_t>(cursor->RecordSize()));
    std::vector<std::vector<uint8_t>> marks;
    cursor->First();
    for (int32_t status = cursor->GetCurrentRecord(image.data()); status == 0;
         status = cursor->Next(image.data()))
      marks.push_back(cursor->GetBookmark());
    if (filter) filter->Drop();
    TProgressLine progress("updating", static_cast<int64_t>(marks.size()), "records");
    for (const std::vector<uint8_t>& mark : marks) {
      progress.Done(static_cast<int64_t>(updated));
      if (!cursor->GoToBookmark(mark) || cursor->BeginEdit(image.data()) != 0) continue;
      for (const auto& [n, value] : values) FieldFromJson(*cursor, image.data(), n, value, codec);
      cursor->PostUpdate(image.data(), false);
      ++updated;
    }
    filter.reset();
    write.Commit();
  } catch (const std::exception& error) {
    throw Exception(error.what() + write.Undo("nothing was updated"));
  }
  std::printf("%zu %s updated\n", updated, updated == 1 ? "record" : "records");
  return 0;
}

}  // namespace kelvane
