/*
 * Resolves UTF-8 field names and the --filter text against an open cursor. Both are first encoded
 * into the table's code page, so a character it lacks raises before a field is compared or a
 * filter added. FieldNamed turns the 0 of FieldNumberOf into an error, while FilterOf returns null
 * without --filter, which its callers must expect.
 */
#include "tools/vellum/ToolFilter.h"

#include "engine/expr/Filter.h"
#include "engine/storage/table/TableDefinition.h"
#include "engine/support/EngineError.h"
#include "engine/support/ErrorCodes.h"
#include "platform/dataset/Exception.h"

namespace kelvane {

using namespace vellum;

uint16_t FieldNumberOf(TDataCursor& cursor, const TTextCodec& codec, const std::string& name) {
  const std::string bytes = codec.Encode(name, "a field name");
  // Fields are numbered from 1, which leaves 0 free to mean that no name matched.
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n)
    if (SameName(cursor.FieldDefinition(n).Name.Get(), bytes)) return n;
  return 0;
}

uint16_t FieldNamed(TDataCursor& cursor, const TTextCodec& codec, const std::string& table,
                    const std::string& name) {
  const uint16_t n = FieldNumberOf(cursor, codec, name);
  if (n != 0) return n;
  // The stored names are 8-bit text and are decoded again for the UTF-8 message.
  std::string list;
  for (uint16_t f = 1; f <= cursor.FieldCount(); ++f)
    list += (f == 1 ? "" : ", ") + codec.Decode(cursor.FieldDefinition(f).Name.Get());
  throw Exception("Table \"" + table + "\" has no field \"" + name + "\" (its fields: " + list +
                  ")");
}

TToolFilter::TToolFilter(TDataCursor& cursor, const TToolArgs& args, const TTextCodec& codec)
    : host_(cursor) {
  const std::string text = codec.Encode(args.Option("--filter"), "the filter");
  TFilterSource source;
  source.text = text;
  source.ignoreCase = args.Has("--case-insensitive");
  source.noPartialCompare = args.Has("--no-partial");
  try {
    host_.ActivateFilter(host_.AddFilter(source));
  } catch (const EVellumEngineError& error) {
    // The parser names the symbol it found; at the end of the text that symbol is empty, and
    // the message alone does not say that the filter stopped short.
    const std::string message = error.what();
    // Only a fault in the filter itself gets the help text; the bare rethrow passes other engine
    // errors on with their code intact.
    if (error.ErrorCode != VELLUM_INVALIDFILTER) throw;
    const std::string help = "'vellum help filters' describes the language";
    if (message.find("symbol ''") != std::string::npos)
      throw Exception(message + " (the filter ends early, after \"" + args.Option("--filter") +
                      "\"); " + help);
    throw Exception(message + "; " + help);
  }
}

std::unique_ptr<TToolFilter> FilterOf(TDataCursor& cursor, const TToolArgs& args,
                                      const TTextCodec& codec) {
  if (!args.Has("--filter")) return nullptr;
  return std::make_unique<TToolFilter>(cursor, args, codec);
}

}  // namespace kelvane
