#!/usr/bin/env python3
"""Known-item search quality: does a reader find the one page they are looking for?

Builds a set of known-item searches from a book folder (DIR/txt/**.txt) and runs each through
the guide's reader search (a real web host, ORDER=best, the first page of results), SQLite FTS5
ranked by bm25() (the same pages, its own unicode61 tokenizer, the words as an AND query) and
lunr.js with its defaults (npm's lunr, installed into build/bench-node on first use). For every
system and kind of search it prints the share of searches whose page comes first, the share
whose page is among the first ten, and the mean reciprocal rank over the first ten (0 when the
page is not among them).

Kinds of search:
  heading      the heading of a page as typed, looking for that page. --headings says what a
               heading is: "first-line" (a page's first non-empty line, for books whose pages
               begin with their heading), "sections" (a title line after a section number line
               such as "1.4.7", for the sample book whose pages begin with a running title), or
               "auto" (sections when most pages begin with the same line). Headings that two
               pages share are left out: no single page is meant.
  distinctive  two words of a page that few pages hold (at most --rare pages, 4 letters or
               more), drawn with a fixed seed, looking for that page.

It also measures the guide's passages: for the first ten results of every search above, and of
two-word searches (two words of a page, each on 2 to 30 per cent of the pages) and prefix
searches (the first five letters of a word on many pages, and "*"), the share of passages that
show a search word (a word equal to one the answer marks, or beginning with a marked prefix).

Usage: bench/known-items.py [--book DIR] [--headings auto|first-line|sections] [--limit N]
                            [--rare N] [--systems guide,fts5,lunr] [--json FILE]
The book defaults to build/sample-book. The guide's module and host come from build/ (--build
names another tree). --min-first and --min-passages make it a check: exit 1 below them (the
test reader_known_items runs it so on the sample book); exit 77 without the book.
"""
import argparse
import html
import json
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from collections import Counter, defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORD = re.compile(r"[0-9A-Za-z_\u00c0-\u00ff\u0152\u0153\u0160\u0161\u0178\u017d\u017e]+")
STOP = set("A AN AND BE FOR HOW IN IS IT OF ON OR THAT THE THIS TO WAS WHAT WHEN WHICH WHY WILL"
           .split())
SECTION_NUMBER = re.compile(r"^\d+(\.\d+)+\.?$")


def read_pages(book):
    pages = []
    top = os.path.join(book, "txt")
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            if name.lower().endswith(".txt"):
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    text = f.read().decode("cp1252", errors="replace")
                pages.append({"name": name[:-4] + ".pdf", "text": text})
    return pages


def sections_as_pages(pages):
    """The book cut into one page per section: a section-number line starts a new page, which
    begins with the section's title line (the lines of the table of contents stay where they
    were). Pages before the first section keep their text."""
    cut = []
    current = None
    for page in pages:
        lines = re.split(r"\r\n|\r|\n", page["text"])
        j = 0
        while j < len(lines):
            line = lines[j].strip()
            title = next((l.strip() for l in lines[j + 1:j + 3] if l.strip()), "")
            if (SECTION_NUMBER.match(line) and title and ". . ." not in title
                    and re.search(r"[^\W\d_]", title)):
                current = {"name": "section-%04d.pdf" % (len(cut) + 1), "text": ""}
                cut.append(current)
                j += 1
                continue
            if current is None:
                current = {"name": "front-%04d.pdf" % (len(cut) + 1), "text": ""}
                cut.append(current)
            # Running titles and page numbers of the printed pages are left out.
            if line != "Debian Reference" and not re.fullmatch(r"\d+ / \d+|[ivxlc]+", line):
                current["text"] += lines[j] + "\n"
            j += 1
    for page in cut:
        page["text"] = page["text"].strip("\n") + "\n"
    return cut


def write_book(pages, folder):
    os.makedirs(os.path.join(folder, "txt"))
    for page in pages:
        with open(os.path.join(folder, "txt", page["name"][:-4] + ".txt"), "wb") as f:
            f.write(page["text"].encode("cp1252", errors="replace"))


def lines_of(text):
    return [line.strip() for line in re.split(r"\r\n|\r|\n", text)]


def headings(pages, mode):
    firsts = Counter()
    for page in pages:
        first = next((l for l in lines_of(page["text"]) if l), "")
        firsts[first] += 1
    if mode == "auto":
        common = firsts.most_common(1)
        mode = "sections" if common and common[0][1] > len(pages) / 2 else "first-line"
    found = defaultdict(set)
    for i, page in enumerate(pages):
        lines = lines_of(page["text"])
        if mode == "first-line":
            first = next((l for l in lines if l), "")
            if WORD.search(first):
                found[first].add(i)
            continue
        for j, line in enumerate(lines):
            if not SECTION_NUMBER.match(line):
                continue
            title = next((l for l in lines[j + 1:j + 3] if l), "")
            # A line of the table of contents (dot leaders, a page number) names a section
            # that stands elsewhere.
            if (title and re.search(r"[^\W\d_]", title) and ". . ." not in title
                    and not re.search(r"\d+ / \d+", title)):
                found[title].add(i)
    return mode, [(h, next(iter(p))) for h, p in found.items() if len(p) == 1]


def distinctive(pages, rare, seed):
    df = Counter()
    words_of = []
    for page in pages:
        words = set(w.upper() for w in WORD.findall(page["text"]))
        words_of.append(words)
        df.update(words)
    rng = random.Random(seed)
    searches = []
    for i, words in enumerate(words_of):
        candidates = sorted(w for w in words
                            if df[w] <= rare and len(w) >= 4 and w not in STOP and not w.isdigit())
        if len(candidates) >= 2:
            pair = rng.sample(candidates, 2)
            searches.append((" ".join(w.lower() for w in pair), i))
    return searches


class Guide:
    """The guide on a real host over a module folder of the book."""

    def __init__(self, book, build):
        self.top = tempfile.mkdtemp(prefix="known-items-")
        site = os.path.join(self.top, "site")
        os.makedirs(os.path.join(site, "files", "book"))
        shutil.copy(os.path.join(build, "lib", "KelvaneGuide.so"), site)
        shutil.copytree(os.path.join(ROOT, "templates"), os.path.join(site, "templates"))
        os.symlink(os.path.abspath(os.path.join(book, "txt")), os.path.join(site, "files", "book", "txt"))
        with open(os.path.join(site, "KelvaneGuide.conf"), "w") as f:
            f.write("SessionTimeout=0\n")
        self.host = subprocess.Popen(
            [os.path.join(build, "bin", "webhost"), "--module",
             os.path.join(site, "KelvaneGuide.so"), "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.host.stdout.readline()
        match = re.search(r"listening on (http://\S+)", line)
        if not match:
            raise SystemExit("the host did not start: " + line)
        self.url = match.group(1)
        page = urllib.request.urlopen(self.url, timeout=600).read().decode("cp1252")
        self.session = re.search(r'id="WEB_SessionID"[^>]*value="([^"]*)"', page).group(1)

    def answer(self, words):
        body = urllib.parse.urlencode({"OPER": "SEARCHBOOK", "WEB_SessionID": self.session,
                                       "SEARCHSTRING": words.encode("cp1252", errors="replace"),
                                       "ORDER": "best", "COUNT": "10"})
        return urllib.request.urlopen(self.url, body.encode(), timeout=60).read().decode("cp1252")

    def ranked(self, words):
        return re.findall(r'data-pdf="([^"]*)"', self.answer(words))

    def passages(self, words):
        """(passages of the first ten that show a marked word, passages)"""
        answer = self.answer(words)
        marked = re.search(r'data-words="([^"]*)"', answer)
        if not marked or not marked.group(1):
            return 0, 0
        terms = html.unescape(marked.group(1)).split()
        whole = set(t for t in terms if not t.endswith("*"))
        prefixes = [t[:-1] for t in terms if t.endswith("*")]
        shown = total = 0
        for passage in re.findall(r'<div class="searchtext">(.*?)</div>', answer, re.S):
            total += 1
            words_of = [w.upper() for w in WORD.findall(html.unescape(passage))]
            if any(w in whole or any(w.startswith(p) for p in prefixes) for w in words_of):
                shown += 1
        return shown, total

    def close(self):
        self.host.terminate()
        self.host.wait()
        shutil.rmtree(self.top, ignore_errors=True)


class Fts5:
    def __init__(self, pages):
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE VIRTUAL TABLE book USING fts5(name UNINDEXED, text)")
        self.db.executemany("INSERT INTO book VALUES (?, ?)", [(p["name"], p["text"]) for p in pages])

    def ranked(self, words):
        tokens = re.findall(r"[^\W_]+", words)
        if not tokens:
            return []
        match = " ".join('"' + t.replace('"', '""') + '"' for t in tokens)
        return [row[0] for row in self.db.execute(
            "SELECT name FROM book WHERE book MATCH ? ORDER BY bm25(book) LIMIT 10", (match,))]


def lunr_ranks(pages, searches):
    folder = os.path.join(ROOT, "build", "bench-node")
    if not os.path.exists(os.path.join(folder, "node_modules", "lunr")):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund",
                        "--save-exact", "lunr@2.3.9"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data.json")
        with open(data, "w") as f:
            json.dump({"pages": pages, "searches": [s for s, _ in searches]}, f)
        out = subprocess.run(["node", os.path.join(ROOT, "bench", "lunr-rank.mjs"), data],
                             check=True, capture_output=True, text=True,
                             env=dict(os.environ, NODE_PATH=os.path.join(folder, "node_modules")))
        return json.loads(out.stdout)


def passage_searches(pages, seed):
    """Two-word searches and prefix searches over words many pages hold."""
    df = Counter()
    words_of = []
    for page in pages:
        words = set(w.upper() for w in WORD.findall(page["text"]))
        words_of.append(sorted(words))
        df.update(words)
    n = len(pages)
    common = [w for w, c in df.items() if 0.02 * n <= c <= 0.3 * n and len(w) >= 4
              and w not in STOP and not w.isdigit()]
    rng = random.Random(seed)
    searches = []
    for i in rng.sample(range(n), min(n, 150)):
        mine = [w for w in words_of[i] if w in set(common)]
        if len(mine) >= 2:
            searches.append(" ".join(w.lower() for w in rng.sample(mine, 2)))
    many = sorted((w for w in common if len(w) >= 6), key=lambda w: -df[w])[:40]
    searches += [w[:5].lower() + "*" for w in many]
    return searches


def score(results, searches, pages):
    first = top10 = 0
    rr = 0.0
    for (words, target), ranked in zip(searches, results):
        name = pages[target]["name"]
        if name in ranked[:10]:
            rank = ranked.index(name) + 1
            top10 += 1
            rr += 1.0 / rank
            if rank == 1:
                first += 1
    n = max(len(searches), 1)
    return {"first": first / n, "top10": top10 / n, "mrr10": rr / n, "searches": len(searches)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--book", default=os.path.join(ROOT, "build", "sample-book"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build tree whose module and host run (build/ by default)")
    parser.add_argument("--headings", default="auto", choices=["auto", "first-line", "sections"])
    parser.add_argument("--limit", type=int, default=400, help="searches of each kind at most")
    parser.add_argument("--rare", type=int, default=3)
    parser.add_argument("--seed", type=int, default=36)
    parser.add_argument("--systems", default="guide,fts5,lunr")
    parser.add_argument("--json")
    parser.add_argument("--misses", action="store_true", help="print the guide's misses")
    parser.add_argument("--min-first", type=float, default=0.0,
                        help="exit 1 when the guide puts the page first for fewer of the searches "
                             "of either kind (a share, 0 to 1)")
    parser.add_argument("--min-passages", type=float, default=0.0,
                        help="exit 1 when fewer of the guide's passages show a search word")
    parser.add_argument("--sections-as-pages", action="store_true",
                        help="cut the book into one page per section first (each page then begins "
                             "with its heading)")
    args = parser.parse_args()

    if not os.path.isdir(os.path.join(args.book, "txt")):
        print(f"SKIPPED: no book in {args.book} (scripts/sample-book.sh makes the sample book)")
        sys.exit(77)
    pages = read_pages(args.book)
    cut_book = None
    if args.sections_as_pages:
        pages = sections_as_pages(pages)
        cut_book = tempfile.mkdtemp(prefix="known-items-book-")
        shutil.rmtree(cut_book)
        write_book(pages, cut_book)
        args.book = cut_book
    mode, heading_searches = headings(pages, args.headings)
    rng = random.Random(args.seed)
    kinds = {"heading": heading_searches, "distinctive": distinctive(pages, args.rare, args.seed)}
    for kind in kinds:
        if len(kinds[kind]) > args.limit:
            kinds[kind] = rng.sample(kinds[kind], args.limit)
    systems = args.systems.split(",")
    report = {"book": args.book, "pages": len(pages), "headings": mode, "results": {}}
    guide = Guide(args.book, args.build) if "guide" in systems else None
    fts = Fts5(pages) if "fts5" in systems else None
    try:
        for kind, searches in kinds.items():
            for system in systems:
                started = time.time()
                if system == "guide":
                    results = [guide.ranked(w) for w, _ in searches]
                elif system == "fts5":
                    results = [fts.ranked(w) for w, _ in searches]
                else:
                    results = lunr_ranks(pages, searches)
                figures = score(results, searches, pages)
                figures["seconds"] = round(time.time() - started, 2)
                report["results"].setdefault(kind, {})[system] = figures
                if system == "guide":
                    shown = total = 0
                    for words, _ in searches:
                        a, b = guide.passages(words)
                        shown += a
                        total += b
                    figures["passages"] = shown / max(total, 1)
                if args.misses and system == "guide":
                    for (words, target), ranked in zip(searches, results):
                        if not ranked or ranked[0] != pages[target]["name"]:
                            print(f"  miss {kind}: {words!r} -> want {pages[target]['name']}, "
                                  f"got {ranked[:3]}", file=sys.stderr)
        if guide:
            shown = total = 0
            extra = passage_searches(pages, args.seed)
            for words in extra:
                a, b = guide.passages(words)
                shown += a
                total += b
            report["passages"] = {"searches": len(extra), "passages": total,
                                  "showing": shown / max(total, 1)}
    finally:
        if guide:
            guide.close()
        if cut_book:
            shutil.rmtree(cut_book, ignore_errors=True)
    if guide is None and "guide" in systems:
        pass
    print(f"book {args.book}: {len(pages)} pages, headings as {mode}")
    print(f"{'search':<12} {'system':<6} {'n':>5} {'first':>7} {'top 10':>7} {'MRR@10':>7}"
          f" {'passages':>9}")
    for kind, by_system in report["results"].items():
        for system, f in by_system.items():
            shown = f"{f['passages']:>9.1%}" if "passages" in f else ""
            print(f"{kind:<12} {system:<6} {f['searches']:>5} {f['first']:>7.1%} {f['top10']:>7.1%} "
                  f"{f['mrr10']:>7.3f} {shown}")
    if "passages" in report:
        p = report["passages"]
        print(f"passages of the first ten of {p['searches']} two-word and prefix searches: "
              f"{p['showing']:.1%} of {p['passages']} show a search word")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    low = []
    for kind, by_system in report["results"].items():
        guide_figures = by_system.get("guide")
        if guide_figures and guide_figures["first"] < args.min_first:
            low.append(f"{kind}: the page first for {guide_figures['first']:.1%}")
        if guide_figures and guide_figures.get("passages", 1) < args.min_passages:
            low.append(f"{kind}: passages with a search word {guide_figures['passages']:.1%}")
    if report.get("passages", {}).get("showing", 1) < args.min_passages:
        low.append(f"two-word and prefix searches: passages {report['passages']['showing']:.1%}")
    if low:
        print("below the bounds asked for: " + "; ".join(low))
        sys.exit(1)


if __name__ == "__main__":
    main()
