// The peer of bench/known-items.py: lunr.js with its defaults over the same pages. Reads
// { pages: [{ name, text }], searches: [words] } from the JSON file given and prints, for each
// search, the names of its first ten pages as a JSON array of arrays.
// Characters of lunr's query syntax (: ^ ~ + - *) are read as blanks, as a reader's words
// would be by a site that hands them to lunr.
import fs from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const lunr = require("lunr");
const { pages, searches } = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const index = lunr(function () {
  this.ref("name");
  this.field("text");
  for (const page of pages) this.add(page);
});
const results = searches.map((words) => {
  const query = words.replace(/[:^~+\-*]/g, " ").trim();
  if (query === "") return [];
  try {
    return index.search(query).slice(0, 10).map((hit) => hit.ref);
  } catch {
    return [];
  }
});
process.stdout.write(JSON.stringify(results));
