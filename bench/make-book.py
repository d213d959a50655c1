#!/usr/bin/env python3
"""Makes a synthetic book of N pages for the benchmarks: DIR/txt/part-PP/chapter-CCC/page-NNNNN.txt.

The pages read like a technical guide: headings, paragraphs of sentences wrapped at 72 columns,
section numbers, words drawn with a Zipf-like frequency from a vocabulary of common English and
technical words followed by a long tail of made-up words (so the number of distinct words grows
with the book, as it does in a real one), and now and then a windows-1252 word with an accent.
The text is Latin-1, as the guide's page files are.

Deterministic: page n depends only on n, so the book of 10,000 pages begins with the pages of
the book of 1,000. Chapters hold 50 pages and parts 20 chapters. A folder that already holds
the book of the same size from the same generator is left as it is.

Usage: bench/make-book.py DIR PAGES
"""
import os
import random
import shutil
import sys

VERSION = 1
PAGES_PER_CHAPTER = 50
CHAPTERS_PER_PART = 20

COMMON = """the of and to a in is that for it as with be on not this are by or from at
which can you an your if all will one has more but have when use may other there also
their these used into only new some any each its than then first so two such most how
over time same what where must would should does about between after before both same
need make see set way part list file files data line lines text page pages name names
value values number order system systems package packages program programs user users
command commands option options configuration configure configured config default
network server service services directory directories path key keys table tables
record records field fields index search word words book guide chapter section note
example examples following below above shown under within without using given until
while here they them we our us he she his her who whom very much many few less least
well just even still already again always never often sometimes usually because since
though although however therefore thus instead rather quite each every another either
neither whether only own same other such no nor too very can cannot could might shall
start stop run runs running started read reads write writes written open close closed
create created delete deleted change changes changed update updated install installed
remove removed keep kept find found look looks show shows give gives take takes make
made work works working support supports supported provide provides provided allow
allows allowed include includes included contain contains contained require requires
required follow follows followed describe describes described explain explains access
kernel module modules library libraries source sources build builds binary version
versions release releases security secure password passwords account accounts group
groups permission permissions owner mode modes process processes memory disk disks
device devices drive partition partitions boot boots loader archive archives backup
mail message messages address addresses host hosts name domain client clients port
ports protocol protocols connection connections interface interfaces shell script
scripts variable variables environment editor editors terminal console screen window
windows desktop display font fonts language languages locale character characters
encoding time date clock log logs error errors warning warnings problem problems
solution solutions method methods tool tools utility utilities manual reference
information document documents documentation question questions answer answers
important useful simple complex basic advanced common special general specific local
remote public private main full small large long short high low fast slow good better
best old older newer latest current previous next last early late possible available
necessary different similar certain single multiple several various whole empty
first second third level levels step steps case cases point points type types form
forms state states mode result results effect effects reason reasons purpose detail
details feature features function functions operation operations task tasks job jobs
area areas space place places world country city street travel journey road map maps
region regions north south east west river mountain mountains coast island village
museum church market station train trains bus hotel room rooms food water day days
week weeks month months year years morning evening night summer winter spring autumn""".split()

TECHNICAL = """apt dpkg sudo root grub systemd udev ext4 btrfs lvm raid ssh rsync tar gzip
bzip2 xz cron vim emacs bash zsh perl python awk sed grep find locate mount umount
fstab sysctl iptables nftables dhcp dns ntp smtp imap http https proxy cache firewall
debian upstream stable testing unstable backports repository mirror mirrors keyring
checksum signature signatures daemon daemons socket sockets pipe pipes signal signals
thread threads queue queues buffer buffers cursor cursors filter filters expression
expressions parser token tokens stream streams block blocks chain chains tree trees
""".split()

ACCENTED = ["caf\xe9", "M\xfcller", "Stra\xdfe", "\xe0 la carte", "na\xefve", "r\xe9sum\xe9",
            "Z\xfcrich", "G\xf6teborg", "S\xe3o Paulo", "fa\xe7ade", "cr\xe8me", "K\xf6ln"]

SYLLABLES = """ba be bi bo bu ca ce ci co cu da de di do du fa fe fi fo fu ga ge gi go gu
ha he hi ho hu ja jo ka ke ki ko ku la le li lo lu ma me mi mo mu na ne ni no nu pa pe pi po
pu ra re ri ro ru sa se si so su ta te ti to tu va ve vi vo vu wa we wi wo ya yo
an en in on un ar er ir or ur al el il ol ul as es is os us""".split()
TAIL_WORDS = 40000


def vocabulary():
    """The words in the order of their frequency rank, and the cumulative weights."""
    words = list(dict.fromkeys(COMMON + TECHNICAL))
    seen = set(words)
    rng = random.Random(20261222)
    while len(words) < len(COMMON) + len(TECHNICAL) + TAIL_WORDS:
        word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 5)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    # The made-up tail draws about a seventh of the words, as rare words do in a real guide.
    known = len(words) - TAIL_WORDS
    cum, total = [], 0.0
    for rank in range(len(words)):
        total += (1.0 if rank < known else 0.3) / (rank + 2.7) ** 1.07
        cum.append(total)
    return words, cum


def wrap(text, width=72):
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = word if not line else line + " " + word
    if line:
        lines.append(line)
    return lines


def make_page(n, words, cum):
    rng = random.Random(n * 1000003 + 17)
    chapter = (n - 1) // PAGES_PER_CHAPTER + 1
    lines = []
    target_lines = rng.randint(34, 52)
    section = 1
    while len(lines) < target_lines:
        if rng.random() < 0.18:
            title = rng.choices(words[:400], k=rng.randint(2, 6))
            lines += ["", f"{chapter}.{section}. " + " ".join(title).capitalize(), ""]
            section += 1
        sentences = []
        for _ in range(rng.randint(2, 7)):
            sentence = rng.choices(words, cum_weights=cum, k=rng.randint(5, 24))
            if rng.random() < 0.05:
                sentence[rng.randrange(len(sentence))] = rng.choice(ACCENTED)
            if rng.random() < 0.08:
                sentence[rng.randrange(len(sentence))] = str(rng.randint(1, 9999))
            if len(sentence) > 8 and rng.random() < 0.4:
                sentence[rng.randrange(2, len(sentence) - 2)] += ","
            text = " ".join(sentence)
            sentences.append(text[0].upper() + text[1:] + ("." if rng.random() < 0.9 else ":"))
        lines += wrap(" ".join(sentences)) + [""]
    return "\n".join(lines[:target_lines]).strip("\n") + "\n"


def page_path(root, n):
    chapter = (n - 1) // PAGES_PER_CHAPTER + 1
    part = (chapter - 1) // CHAPTERS_PER_PART + 1
    return os.path.join(root, "txt", f"part-{part:02d}", f"chapter-{chapter:03d}",
                        f"page-{n:05d}.txt")


def main():
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        return
    if len(sys.argv) != 3 or not sys.argv[2].isdigit() or int(sys.argv[2]) < 1:
        sys.exit("usage: make-book.py DIR PAGES")
    root, pages = sys.argv[1], int(sys.argv[2])
    stamp = f"make-book {VERSION} pages {pages}\n"
    stamp_file = os.path.join(root, ".stamp")
    if os.path.exists(stamp_file) and open(stamp_file).read() == stamp:
        return
    work = f"{root}.tmp.{os.getpid()}"
    shutil.rmtree(work, ignore_errors=True)
    words, cum = vocabulary()
    total = 0
    try:
        for n in range(1, pages + 1):
            path = page_path(work, n)
            if n == 1 or (n - 1) % PAGES_PER_CHAPTER == 0:
                os.makedirs(os.path.dirname(path), exist_ok=True)
            data = make_page(n, words, cum).encode("latin-1")
            total += len(data)
            with open(path, "wb") as out:
                out.write(data)
        with open(os.path.join(work, ".stamp"), "w") as out:
            out.write(stamp)
        shutil.rmtree(root, ignore_errors=True)
        os.rename(work, root)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"book of {pages} pages, {total / 1e6:.1f} MB, in {root}")


if __name__ == "__main__":
    main()
