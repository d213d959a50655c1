#!/usr/bin/env python3
"""Turns one run's benchmark output (bench/out/) into bench/REPORT.md and PNG plots.

Reads every bench/out/*.json that a Google Benchmark program wrote with --benchmark_out, the
list of programs that bench/run.sh ran (programs.txt) and bench/web.sh's figures (web.txt).
A program's figures come from its JSON context (bench/Figures.h): our run, its peers and its
floor. Every time is the median real time of the repetitions of this run; every ratio is our
median divided by the other's, both from the same process. Runs that belong to no figure are
listed with their medians. The text search and the guide, run once per scaled book, also give
the tables and plots of search time, session start and heap per session against the book's size. Plots are drawn by gnuplot (pngcairo or png terminal).

Standard library only. Usage: report.py --out DIR --report FILE --plots DIR [--repetitions N]
"""
import argparse
import datetime
import glob
import json
import math
import os
import re
import shutil
import subprocess

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# Parts Google Benchmark appends to a run's name for the way it ran, not for what it measures.
RUN_NAME_EXTRAS = re.compile(
    r"/(repeats|iterations|min_time|min_warmup_time):[^/]*|/(real_time|manual_time|process_time)")
SEARCHES = ["common", "two_words", "prefix", "absent"]


def base_name(run_name):
    return RUN_NAME_EXTRAS.sub("", run_name)


def fmt_time(ns):
    if ns is None:
        return "—"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_ratio(r):
    if r is None:
        return "—"
    return f"{r:.3g}×" if r < 100 else f"{r:.0f}×"


class Program:
    """One program's JSON: its context, its figures and its runs' medians in ns."""

    def __init__(self, path):
        self.path = path
        self.key = os.path.splitext(os.path.basename(path))[0]
        with open(path) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        self.runs = {}  # base name -> dict(ns, cv, counters, error, label)
        cvs = {}
        for b in data.get("benchmarks", []):
            name = base_name(b.get("run_name", b["name"]))
            agg = b.get("aggregate_name")
            if agg == "cv":
                cvs[name] = b.get("real_time")  # a fraction, not a time
                continue
            if b.get("run_type") == "aggregate" and agg != "median":
                continue
            if agg is None and name in self.runs and self.runs[name].get("median"):
                continue
            entry = {
                "ns": b["real_time"] * UNIT_NS.get(b.get("time_unit", "ns"), 1.0),
                "median": agg == "median",
                "counters": {k: v for k, v in b.items() if isinstance(v, (int, float))
                             and k not in ("real_time", "cpu_time", "iterations",
                                           "repetitions", "repetition_index", "threads",
                                           "family_index", "per_family_instance_index")},
                "error": b.get("error_message") if b.get("error_occurred") else None,
                "label": b.get("label", ""),
            }
            if agg is None and name in self.runs:
                continue  # several single runs (no aggregates): keep the first
            self.runs[name] = entry
        for name, cv in cvs.items():
            if name in self.runs:
                self.runs[name]["cv"] = cv
        self.figures = []
        for key in sorted(k for k in self.context if k.startswith("figure.")):
            parts = self.context[key].split("|")
            fig = {"title": parts[0], "ours": None, "others": []}
            for part in parts[1:]:
                role_name, _, run = part.partition("=")
                if role_name == "ours":
                    fig["ours"] = run
                else:
                    role, _, what = role_name.partition(":")
                    fig["others"].append((role, what, run))
            self.figures.append(fig)

    def ns(self, run):
        r = self.runs.get(run)
        return None if r is None or r["error"] else r["ns"]


def describe(source):
    """The first paragraph of the comment that opens a benchmark's source file."""
    if not os.path.exists(source):
        return ""
    lines = []
    with open(source, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("//"):
                break
            text = line[2:].strip()
            if not text:
                if lines:
                    break
                continue
            lines.append(text)
    return " ".join(lines)


def ratio_plot(program, plots_dir):
    """Horizontal bars: our time over each peer's and floor's, one group of bars a figure."""
    rows = []
    for fig in program.figures:
        ours = program.ns(fig["ours"])
        for role, what, run in fig["others"]:
            other = program.ns(run)
            if ours and other:
                rows.append((fig["title"], f"{role}: {what}", ours / other, role))
    if not rows:
        return None
    data = os.path.join(plots_dir, f"{program.key}.dat")
    ytics = []
    with open(data, "w") as f:
        for i, (title, what, ratio, role) in enumerate(rows):
            y = len(rows) - i
            f.write(f"{y} {ratio:.6g} {0 if role == 'peer' else 1}\n")
            label = f"{title} / {what}".replace('"', "'")
            ytics.append(f'"{label}" {y}')
    lo = min(min(r[2] for r in rows), 1) / 1.6
    hi = max(max(r[2] for r in rows), 1) * 2.5
    # Tics at 1, 2 and 5 times the powers of ten inside the range.
    tics = [m * 10.0 ** e for e in range(-6, 7) for m in (1, 2, 5) if lo <= m * 10.0 ** e <= hi]
    script = f"""
set title "{program.key}: our median time ÷ the other's, same run (left of 1: we take less time)"
set termoption noenhanced
set logscale x
set xrange [{lo:.6g}:{hi:.6g}]
set xtics ({", ".join(f"'{t:g}' {t:g}" for t in tics)})
set yrange [0.3:{len(rows) + 0.7}]
set ytics ({", ".join(ytics)}) font ',9'
set grid xtics
set key below
set style fill solid 0.7
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb 'black'
plot '{data}' using 2:1:($2 < 1 ? $2 : 1):($2 < 1 ? 1 : $2):($1-0.35):($1+0.35):($3 == 0 ? 0x3a6ea5 : 0xd08030) \\
       with boxxyerror lc rgb variable notitle, \\
     '' using ($2 > 1 ? $2 : 1):1:(sprintf('%.3g', $2)) with labels left offset 0.6,0 notitle, \\
     NaN with boxes lc rgb '#3a6ea5' title 'against a peer', \\
     NaN with boxes lc rgb '#d08030' title 'against the floor'
"""
    height = max(300, 90 + 26 * len(rows))
    return gnuplot_sized(script, plots_dir, f"ratios-{program.key}.png", height)


def gnuplot_sized(script, plots_dir, name, height):
    if shutil.which("gnuplot") is None:
        return None
    png = os.path.join(plots_dir, name)
    full = (f"set terminal pngcairo size 1200,{height} font ',10'\nset output '{png}'\n"
            + script)
    result = subprocess.run(["gnuplot"], input=full, capture_output=True, text=True)
    if result.returncode != 0:
        full = full.replace("pngcairo", "png", 1)
        result = subprocess.run(["gnuplot"], input=full, capture_output=True, text=True)
    if result.returncode != 0:
        print(f"gnuplot failed for {name}: {result.stderr}")
        return None
    return name


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    return cpu, os.cpu_count(), mem


def git_commit(root):
    try:
        rev = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no", "--",
                                ".", ":!bench/REPORT.md", ":!bench/plots"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except OSError:
        return "?"


def figure_table(program):
    lines = ["| figure | ours | peer | ours ÷ peer | floor | ours ÷ floor | noise |",
             "|---|---:|---|---:|---|---:|---:|"]
    for fig in program.figures:
        ours = program.ns(fig["ours"])
        cells = {"peer": ([], []), "floor": ([], [])}
        cvs = [program.runs.get(fig["ours"], {}).get("cv")]
        for role, what, run in fig["others"]:
            other = program.ns(run)
            r = program.runs.get(run)
            if r is not None:
                cvs.append(r.get("cv"))
            text = f"{what} {fmt_time(other)}" if r is not None and not r["error"] else \
                f"{what}: {'error: ' + r['error'] if r else 'no result in this run'}"
            cells[role][0].append(text)
            cells[role][1].append(fmt_ratio(ours / other) if ours and other else "—")
        ours_text = fmt_time(ours)
        if fig["ours"] in program.runs and program.runs[fig["ours"]]["error"]:
            ours_text = "error: " + program.runs[fig["ours"]]["error"]
        elif fig["ours"] not in program.runs:
            ours_text = "not run"
        known = [c for c in cvs if c is not None]
        noise = f"{max(known) * 100:.0f} %" if known else "—"
        lines.append("| " + " | ".join([
            fig["title"], ours_text,
            "<br>".join(cells["peer"][0]) or "—", "<br>".join(cells["peer"][1]) or "—",
            "<br>".join(cells["floor"][0]) or "—", "<br>".join(cells["floor"][1]) or "—",
            noise]) + " |")
    return lines


def other_runs(program):
    in_figures = set()
    for fig in program.figures:
        in_figures.add(fig["ours"])
        in_figures.update(run for _, _, run in fig["others"])
    rest = [(n, r) for n, r in program.runs.items() if n not in in_figures]
    if not rest:
        return []
    lines = ["", "Runs in no figure:", "", "| run | median | counters |", "|---|---:|---|"]
    for name, r in rest:
        counters = ", ".join(f"{k} {v:.4g}" for k, v in sorted(r["counters"].items()))
        lines.append(f"| {name}{' (' + r['label'] + ')' if r['label'] else ''} | "
                     f"{'error: ' + r['error'] if r['error'] else fmt_time(r['ns'])} | "
                     f"{counters or '—'} |")
    return lines


def summary(programs):
    """Per program and comparison: how many figures, and the range and geometric mean of the
    ratios."""
    lines = ["## Summary", "",
             "Our median time ÷ the other's, over the figures of each program below (each "
             "ratio from one process of this run).", "",
             "| program | against | figures | lowest | geometric mean | highest |",
             "|---|---|---:|---:|---:|---:|"]
    for program in programs:
        groups = {}
        for fig in program.figures:
            ours = program.ns(fig["ours"])
            for role, what, run in fig["others"]:
                other = program.ns(run)
                if ours and other:
                    groups.setdefault((role, what), []).append(ours / other)
        for (role, what), ratios in groups.items():
            mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
            lines.append(f"| bench_{program.key} | {role}: {what} | {len(ratios)} | "
                         f"{fmt_ratio(min(ratios))} | {fmt_ratio(mean)} | "
                         f"{fmt_ratio(max(ratios))} |")
    return lines + [""]


def search_growth(books, plots_dir):
    """Tables and a plot of the text search against the book's size, from wordindex-<pages>."""
    books = sorted(books, key=lambda p: int(p.context.get("book_pages", 0)))
    contenders = [("TextSearchMatch", "ours (TextSearchMatch)"), ("Fts5Match", "SQLite FTS5"),
                  ("SqliteLike", "SQLite LIKE scan"), ("Memmem", "memmem (floor)")]
    lines = ["## How search cost grows with the book", "",
             "bench_wordindex on the scaled books of bench/make-book.py (synthetic pages of "
             "about 2.2 KB in nested folders), one process per book; each line is that "
             "process's medians. The FTS5 peer answers from its index, built once per "
             "process (FtsBuild below, which our search does not need); our search and the "
             "LIKE scan read every page, as the guide's filter does.", ""]
    header = "| pages | MB | search | ours | SQLite FTS5 | ours ÷ FTS5 | LIKE scan | ours ÷ LIKE | memmem | ours ÷ memmem | pages matched (ours / FTS5) |"
    lines += [header, "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    data = os.path.join(plots_dir, "search-growth.dat")
    with open(data, "w") as f:
        for search in SEARCHES:
            f.write(f"# {search}\n")
            for book in books:
                pages = int(book.context.get("book_pages", 0))
                mb = int(book.context.get("book_bytes", 0)) / 1e6
                t = {c: book.ns(f"{c}/{search}") for c, _ in contenders}
                if t["TextSearchMatch"] is None:
                    continue
                f.write(f"{pages} " + " ".join(
                    f"{t[c] / 1e6:.6g}" if t[c] else "NaN" for c, _ in contenders) + "\n")
                ours = t["TextSearchMatch"]
                m_ours = book.runs[f"TextSearchMatch/{search}"]["counters"].get("pages_matched")
                fts = book.runs.get(f"Fts5Match/{search}")
                m_fts = fts["counters"].get("pages_matched") if fts else None
                cells = [f"{pages:,}", f"{mb:.1f}", search, fmt_time(ours)]
                for c in ("Fts5Match", "SqliteLike", "Memmem"):
                    cells += [fmt_time(t[c]), fmt_ratio(ours / t[c]) if t[c] else "—"]
                cells.append(f"{m_ours:.0f} / {m_fts:.0f}" if m_ours is not None and
                             m_fts is not None else "—")
                lines.append("| " + " | ".join(cells) + " |")
            f.write("\n\n")
    builds = [(int(b.context.get("book_pages", 0)), b.ns("FtsBuild/all_pages")) for b in books]
    if any(ns for _, ns in builds):
        lines += ["", "FTS5 index build (once per process): " + ", ".join(
            f"{p:,} pages {fmt_time(ns)}" for p, ns in builds if ns) + "."]
    titles = {"common": '"package"', "two_words": '"package configuration"',
              "prefix": '"config*"', "absent": '"zzyzxq" (no page)'}
    script = "set multiplot layout 2,2 title 'Text search time against the book size (median, ms; log-log)'\n"
    script += "set termoption noenhanced\nset logscale xy\nset xlabel 'pages'\nset ylabel 'ms'\nset grid\nset key top left\n"
    sizes = [int(b.context.get("book_pages", 0)) for b in books] or [1]
    script += f"set format x '%.0s%c'\nset xrange [{min(sizes) / 1.5:g}:{max(sizes) * 1.5:g}]\n"
    for i, search in enumerate(SEARCHES):
        script += f"set title '{titles[search]}'\n"
        script += "plot " + ", ".join(
            f"'{data}' index {i} using 1:{k + 2} with linespoints lw 2 pt 7 title '{label}'"
            for k, (_, label) in enumerate(contenders)) + "\n"
    script += "unset multiplot\n"
    png = gnuplot_sized(script, plots_dir, "search-growth.png", 800)
    if png:
        lines += ["", f"![search time against book size](plots/{png})"]
    lines += ["", "The same searches end to end in a guide session (the session's filter over "
              "its book table and the result markup), against the SQLite peer, are in the "
              "lower panels of the plot in the next section."]
    return lines


GUIDE_SEARCHES = [("kind:0", "single words"), ("kind:1", "two words"), ("kind:2", "prefixes")]


def fmt_bytes(n):
    if n is None:
        return "—"
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n:.0f} B"


def guide_growth(books, plots_dir):
    """Tables and a plot of session start, heap per session and end-to-end search latency
    against the book's size, from guide-<pages>."""
    books = sorted(books, key=lambda p: int(p.context.get("book_pages", 0)))
    lines = ["## Session start, memory per session and search latency against the book's size",
             "",
             "bench_guide on the same scaled books, one process per book, ours against the "
             "SQLite peer in that process: a session start reads every page file and inserts it "
             "into the session's own in-memory table (SQLite: a :memory: database, one insert "
             "per page), alone and 32 at once (until the last has started); heap per session "
             "is what one live session holds (malloc's in-use bytes after the start less "
             "before, the counter heap_bytes); a search is one reader's search of its own book, "
             "answered with the result markup (three searches of each kind).", "",
             "The heap counts malloc's arenas and the large blocks it maps on their own "
             "(uordblks + hblkhd).", "",
             "| pages | MB | session start: ours | SQLite | ours ÷ SQLite | 32 at once: ours | "
             "SQLite | ours ÷ SQLite | heap per session: ours | SQLite | ours ÷ SQLite |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    data = os.path.join(plots_dir, "guide-growth.dat")
    rows = []
    for book in books:
        pages = int(book.context.get("book_pages", 0))
        mb = int(book.context.get("book_bytes", 0)) / 1e6

        def heap(run):
            r = book.runs.get(run)
            return None if r is None or r["error"] else r["counters"].get("heap_bytes")

        def latency(run):  # the median search's latency, in ns
            r = book.runs.get(run)
            us = None if r is None or r["error"] else r["counters"].get("p50_us")
            return us * 1e3 if us else None

        start = [book.ns(f"BM_SessionStart_{w}/readers:1") for w in ("Vellum", "SQLite")]
        start32 = [book.ns(f"BM_SessionStart_{w}/readers:32") for w in ("Vellum", "SQLite")]
        heaps = [heap(f"BM_SessionStart_{w}/readers:1") for w in ("Vellum", "SQLite")]
        search = [[book.ns(f"BM_Search_{w}/{k}") for w in ("Vellum", "SQLite")]
                  for k, _ in GUIDE_SEARCHES]
        search32 = [[latency(f"BM_Search_{w}/{k}/threads:32") for w in ("Vellum", "SQLite")]
                     for k, _ in GUIDE_SEARCHES]
        rows.append((pages, mb, start, start32, heaps, search, search32))

        def ratio(pair):
            return fmt_ratio(pair[0] / pair[1]) if pair[0] and pair[1] else "—"

        lines.append("| " + " | ".join([
            f"{pages:,}", f"{mb:.1f}", fmt_time(start[0]), fmt_time(start[1]), ratio(start),
            fmt_time(start32[0]), fmt_time(start32[1]), ratio(start32),
            fmt_bytes(heaps[0]), fmt_bytes(heaps[1]), ratio(heaps)]) + " |")
    lines += ["", "End-to-end search latency: one reader alone (the median time of a search), "
              "and 32 readers searching their own books at once (the median search's latency, "
              "p50_us, averaged over the readers). The figure tables above set the 32 readers' "
              "wall time per search against the peer's instead, which is their throughput.", "",
              "| pages | search | ours | SQLite | ours ÷ SQLite | 32 at once: ours | SQLite | "
              "ours ÷ SQLite |", "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for pages, _, _, _, _, search, search32 in rows:
        for (_, what), one, many in zip(GUIDE_SEARCHES, search, search32):
            lines.append("| " + " | ".join([
                f"{pages:,}", what, fmt_time(one[0]), fmt_time(one[1]),
                fmt_ratio(one[0] / one[1]) if one[0] and one[1] else "—",
                fmt_time(many[0]), fmt_time(many[1]),
                fmt_ratio(many[0] / many[1]) if many[0] and many[1] else "—"]) + " |")

    def num(v, scale):
        return f"{v / scale:.6g}" if v else "NaN"

    with open(data, "w") as f:
        f.write("# pages start_ours start_sqlite start32_ours start32_sqlite (ms)\n")
        for pages, _, start, start32, _, _, _ in rows:
            f.write(f"{pages} " + " ".join(num(v, 1e6) for v in start + start32) + "\n")
        f.write("\n\n# pages heap_ours heap_sqlite (MB)\n")
        for pages, _, _, _, heaps, _, _ in rows:
            f.write(f"{pages} " + " ".join(num(v, 1e6) for v in heaps) + "\n")
        f.write("\n\n# pages, per kind: ours sqlite (ms, one reader)\n")
        for pages, _, _, _, _, search, _ in rows:
            f.write(f"{pages} " + " ".join(num(v, 1e6) for pair in search for v in pair) + "\n")
        f.write("\n\n# pages, per kind: ours sqlite (ms, 32 readers)\n")
        for pages, _, _, _, _, _, search32 in rows:
            f.write(f"{pages} " + " ".join(num(v, 1e6) for pair in search32 for v in pair)
                    + "\n")
    sizes = [r[0] for r in rows] or [1]
    script = ("set multiplot layout 2,2 title 'The guide against the book size: ours and the "
              "SQLite peer (medians; log-log)'\n"
              "set termoption noenhanced\nset logscale xy\nset xlabel 'pages'\nset grid\n"
              "set key top left\nset format x '%.0s%c'\n"
              f"set xrange [{min(sizes) / 1.5:g}:{max(sizes) * 1.5:g}]\n")
    line = "with linespoints lw 2"
    script += ("set title 'session start'\nset ylabel 'ms'\n"
               f"plot '{data}' index 0 using 1:2 {line} lc 1 pt 7 title 'ours, one reader', "
               f"'' index 0 using 1:3 {line} lc 1 dt 2 pt 6 title 'SQLite, one reader', "
               f"'' index 0 using 1:4 {line} lc 2 pt 7 title 'ours, 32 at once', "
               f"'' index 0 using 1:5 {line} lc 2 dt 2 pt 6 title 'SQLite, 32 at once'\n")
    script += ("set title 'heap per session'\nset ylabel 'MB'\n"
               f"plot '{data}' index 1 using 1:2 {line} lc 1 pt 7 title 'ours', "
               f"'' index 1 using 1:3 {line} lc 1 dt 2 pt 6 title 'SQLite'\n")
    for index, who in ((2, "one reader"), (3, "each of 32 readers at once")):
        script += f"set title 'search latency, {who}'\nset ylabel 'ms'\nplot " + ", ".join(
            f"'{data}' index {index} using 1:{2 + 2 * k + w} {line} lc {k + 1} "
            + ("pt 7 " if w == 0 else "dt 2 pt 6 ") + f"title '{'ours' if w == 0 else 'SQLite'}, {what}'"
            for k, (_, what) in enumerate(GUIDE_SEARCHES) for w in (0, 1)) + "\n"
    script += "unset multiplot\n"
    png = gnuplot_sized(script, plots_dir, "guide-growth.png", 900)
    if png:
        lines += ["", f"![session start, heap per session and search latency against book size]"
                  f"(plots/{png})"]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--plots", required=True)
    parser.add_argument("--repetitions", default="3")
    parser.add_argument("--seconds", type=int, default=0)
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    os.makedirs(args.plots, exist_ok=True)
    for old in glob.glob(os.path.join(args.plots, "*")):
        os.remove(old)

    programs = []
    for path in sorted(glob.glob(os.path.join(args.out, "*.json"))):
        try:
            programs.append(Program(path))
        except (json.JSONDecodeError, KeyError) as e:
            print(f"{path}: unreadable ({e})")
    statuses = []
    listing = os.path.join(args.out, "programs.txt")
    if os.path.exists(listing):
        with open(listing) as f:
            statuses = [line.split() for line in f if line.strip()]

    cpu, cores, mem = machine()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = next((p.context.get("load_avg") for p in programs if p.context.get("load_avg")), None)
    lines = [
        "# Benchmark report", "",
        f"Written by `bench/run.sh` on {now}, commit {git_commit(root)}"
        + (f", in {args.seconds // 60} min {args.seconds % 60} s" if args.seconds else "") + ".",
        "",
        f"Machine: {cpu}, {cores} cores, {mem} of memory (from /proc)"
        + (f"; load average at the first program's start {load[0]:.1f}" if load else "") + ".",
        "",
        "**Absolute figures are noisy** (a shared machine, other work running beside the "
        "benchmarks); **the ratios are the measure**. Every ratio here is our median time "
        "divided by the other's median time, both measured in the same process of this run on "
        "the same data, so that both saw the same machine; nothing is carried over from "
        f"earlier runs. Medians of {args.repetitions} repetitions unless a program sets its own "
        "(the JSON in bench/out/ has every aggregate). A ratio below 1 means we take less time "
        "than the other; the floor is the plain operation (memcpy, memmem, pread/pwrite) that "
        "does only the bytes' work. Noise is the largest coefficient of variation among a "
        "figure's runs.", "",
    ]
    failed = [s for s in statuses if len(s) >= 3 and s[2] != "0"]
    if failed:
        lines += ["**Failed or timed out:** " + ", ".join(
            f"{s[0]} ({s[1]}, exit {s[2]})" for s in failed), ""]
    if statuses:
        lines += ["Programs run: " + ", ".join(
            f"{os.path.splitext(s[1])[0]} {s[3]} s" for s in statuses if len(s) >= 4) + ".", ""]

    # A program run once per scaled book wrote <name>-<pages>.json. Its figures in the tables
    # come from the largest book; the sections on the book's size have every book.
    per_book = {}
    single = []
    for p in programs:
        m = re.fullmatch(r"(.+)-(\d+)", p.key)
        if m:
            per_book.setdefault(m.group(1), []).append(p)
        else:
            single.append(p)
    for runs in per_book.values():
        single.append(max(runs, key=lambda p: int(p.context.get("book_pages", 0))))
    books = per_book.get("wordindex", [])

    single.sort(key=lambda p: p.key)
    lines += summary(single)
    lines += ["## Figures", ""]
    for program in single:
        prog = program.key.split("-")[0]
        lines += [f"### bench_{prog}" + (f" ({int(program.context['book_pages']):,}-page book)"
                                         if "book_pages" in program.context else ""), ""]
        about = describe(os.path.join(root, "bench", prog + ".cpp"))
        if about:
            lines += [about, ""]
        if program.figures:
            lines += figure_table(program)
            png = ratio_plot(program, args.plots)
            if png:
                lines += ["", f"![ratios of bench_{prog}](plots/{png})"]
        lines += other_runs(program)
        lines.append("")

    if books:
        lines += search_growth(books, args.plots) + [""]

    if per_book.get("guide"):
        lines += guide_growth(per_book["guide"], args.plots) + [""]
    else:
        lines += ["## Session start, memory per session and search latency against the "
                  "book's size", "", "Not run in this run (bench_guide on the scaled books).",
                  ""]

    web = os.path.join(args.out, "web.txt")
    lines += ["## Web host (bench/web.sh)", ""]
    if os.path.exists(web):
        lines += ["wrk on loopback; no peer runs here, so these are absolute (noisy) figures.",
                  "", "```"] + open(web).read().rstrip("\n").split("\n") + ["```", ""]
    else:
        lines += ["Not run in this run.", ""]

    # Sections measured by hand (long runs that run.sh does not make) follow this marker in the
    # report and are carried over.
    marker = "<!-- Sections below are measured by hand; bench/report.py keeps them. -->"
    if os.path.exists(args.report):
        old = open(args.report).read()
        if marker in old:
            lines += [old[old.index(marker):].rstrip("\n"), ""]
    with open(args.report, "w") as f:
        f.write("\n".join(lines))
    for dat in glob.glob(os.path.join(args.plots, "*.dat")):
        os.remove(dat)


if __name__ == "__main__":
    main()
