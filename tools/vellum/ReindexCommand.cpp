#include "tools/vellum/ReindexCommand.h"

#include <cstdio>
#include <string>

#include "engine/storage/restructure/TableReindex.h"
#include "platform/dataset/Exception.h"
#include "tools/vellum/ToolProgress.h"

namespace kelvane {

int CommandReindex(const TToolArgs& args) {
  const std::string& name = args.positional[1];
  TToolSession session(args.positional[0]);
  session.Settle(name);
  if (!session.Directory().TableExists(name, false))
    throw Exception("Table \"" + name + "\" does not exist in " + session.Directory().Path());
  TProgressLine progress("reindexing", 0, "");
  progress.Percent(0);
  const vellum::TReindexResult result = vellum::ReindexTable(
      session.Directory(), name, false, [&](int32_t percent) { progress.Percent(percent); });
  progress.End();
  if (result.DefinitionsLost)
    std::fprintf(stderr,
                 "vellum: the index file of \"%s\" was missing: its index definitions are lost, "
                 "only the record slots are indexed\n",
                 name.c_str());
  if (result.WordSettingsLost)
    std::fprintf(stderr,
                 "vellum: the word index settings of \"%s\" could not be read: the defaults are "
                 "used\n",
                 name.c_str());
  std::printf("%d records in %d slots indexed: %d index%s%s; the old index file is kept as .IBK\n",
              result.Records, result.Slots, result.Indexes, result.Indexes == 1 ? "" : "es",
              result.WordIndex ? " and the word index" : "");
  return 0;
}

std::string ReindexHint(const std::string& folder, const std::string& table) {
  return "only the indexes are damaged: 'vellum reindex " + folder + " " + table +
         "' builds them again from the data file";
}

}  // namespace kelvane
