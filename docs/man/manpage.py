#!/usr/bin/env python3
"""Makes a manual page from its scdoc source and the program's own help.

Usage: docs/man/manpage.py SOURCE.scd PROGRAM OUTPUT.gz

The source is scdoc text with three placeholders, filled from the built PROGRAM so that the
page always lists what the program itself offers:
  @VERSION@   the version line of PROGRAM --version ("vellum 0.1.0")
  @COMMANDS@  a line of its own: one entry per command in the usage list of PROGRAM --help
              (lines "  PROGRAM COMMAND ..."), with that command's own help
              (PROGRAM COMMAND --help: "Usage: ..." lines, a blank line, the text)
  @OPTIONS@   a line of its own: the options of PROGRAM --help (lines "  --name VALUE  text",
              continued on lines indented further), then the lines after them as a paragraph
  @HELP TOPIC@  a line of its own: the text of PROGRAM help TOPIC as a literal block (its
              tables and examples keep their lines)
scdoc turns the result into roff, which is written gzip-compressed (level 9, no name or
time in the gzip header, as Debian's packages want their manual pages).
"""

import gzip
import os
import re
import subprocess
import sys


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def escape(text):
    """Text as scdoc prose: its markup characters taken literally."""
    return re.sub(r"([\\*_])", r"\\\1", text)


def paragraphs(lines):
    """Lines of help text joined into one scdoc line per paragraph (roff fills them again)."""
    out, current = [], []
    for line in lines + [""]:
        if line.strip():
            current.append(line.strip())
        elif current:
            text = escape(" ".join(current))
            # A roff line that starts with "." or "'" would be a request.
            out.append("\\&" + text if text[0] in ".'" else text)
            out.append("")
            current = []
    return out


def commands(program):
    name = os.path.basename(program)
    found = []
    for line in run(program, "--help").splitlines():
        match = re.match(r"^  " + re.escape(name) + r" ([a-z][a-z0-9-]*)", line)
        if match:
            found.append(match.group(1))
    if not found:
        sys.exit(f"manpage.py: {program} --help lists no commands")
    out = []
    for command in found:
        text = run(program, command, "--help").splitlines()
        if not text or not text[0].startswith("Usage: "):
            sys.exit(f"manpage.py: {program} {command} --help does not start with its usage")
        blank = text.index("") if "" in text else len(text)
        usage = [text[0][len("Usage: "):]] + [line.strip() for line in text[1:blank]]
        out += [f"## {command}", "", "```"] + usage + ["```", ""]
        out += paragraphs(text[blank + 1:])
    return out


def options(program):
    out, rest, seen = [], [], False
    current = None
    for line in run(program, "--help").splitlines():
        match = re.match(r"^  (-[^ ]+(?: [^ -][^ ]*)?)(?:  +(.*))?$", line)
        if match:
            seen = True
            flag, _, value = match.group(1).partition(" ")
            current = [f"*{escape(flag)}*" + (f" _{escape(value)}_" if value else ""),
                       match.group(2) or ""]
            out.append(current)
        elif seen and current is not None and re.match(r"^ {4,}\S", line):
            current[1] = (current[1] + " " + line.strip()).strip()
        elif seen:
            current = None
            rest.append(line)
    if not out:
        sys.exit(f"manpage.py: {program} --help lists no options")
    lines = []
    for head, text in out:
        lines += [head, "\t" + escape(text), ""]
    return lines + paragraphs(rest)


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return
    if len(sys.argv) != 4:
        sys.exit("usage: docs/man/manpage.py SOURCE.scd PROGRAM OUTPUT.gz")
    source, program, output = sys.argv[1:]
    version = run(program, "--version").strip()
    lines = []
    for line in open(source, encoding="utf-8").read().splitlines():
        if line == "@COMMANDS@":
            lines += commands(program)
        elif line == "@OPTIONS@":
            lines += options(program)
        elif re.fullmatch(r"@HELP [a-z]+@", line):
            text = run(program, "help", line[6:-1]).rstrip("\n").splitlines()
            if not text:
                sys.exit(f"manpage.py: {program} {line[1:-1].lower()} prints nothing")
            # A literal block keeps roff's escape character: a backslash is written twice.
            lines += ["```"] + [part.replace("\\", "\\\\") for part in text] + ["```"]
        else:
            lines.append(line.replace("@VERSION@", version))
    roff = subprocess.run(["scdoc"], input="\n".join(lines) + "\n", check=True,
                          capture_output=True, text=True).stdout
    with open(output + ".part", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as out:
            out.write(roff.encode("utf-8"))
    os.replace(output + ".part", output)


if __name__ == "__main__":
    main()
