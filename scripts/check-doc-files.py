#!/usr/bin/env python3
"""Checks docs/architecture.md against the source tree, without a build.

- Every source file (*.h, *.cpp, *.py; *.metal.cpp included) outside build/, fixtures/ and hidden
  folders is named by exactly one row of the layer tables under "## Components". A row's first cell
  names its files: the first `folder/` is the row's base; each further `name` (braces such as
  `mel.{h,cpp}` and `*` patterns allowed) is a file under the base, each further `sub/` every source
  file below base/sub; a cell with only the base names every source file below it. Every name must
  match at least one file.
- Every `identifier` of the numbered walks (sections whose title starts with "Walk") occurs as a
  word in some source file.
Exit status 1 with one line per fault.
"""
import fnmatch
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "docs", "architecture.md")
SKIP_DIRS = {"build", "fixtures", "node_modules"}


def source_files():
    out = []
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT)
        dirnames[:] = sorted(d for d in dirnames
                             if not d.startswith(".") and not (rel_dir == "." and d in SKIP_DIRS))
        for name in filenames:
            if name.endswith((".h", ".cpp", ".py")):
                out.append(os.path.normpath(os.path.join(rel_dir, name)))
    return sorted(out)


def expand_braces(token):
    m = re.search(r"\{([^{}]*)\}", token)
    if not m:
        return [token]
    out = []
    for alt in m.group(1).split(","):
        out.extend(expand_braces(token[:m.start()] + alt + token[m.end():]))
    return out


def sections(lines):
    """(title, body lines) of every level-2 section."""
    title, body, out = None, [], []
    for line in lines:
        if line.startswith("## "):
            if title is not None:
                out.append((title, body))
            title, body = line[3:].strip(), []
        elif title is not None:
            body.append(line)
    if title is not None:
        out.append((title, body))
    return out


def check_rows(body, files, faults):
    owners = {f: [] for f in files}
    for n, line in enumerate(body):
        if not line.startswith("|") or line.startswith("|---"):
            continue
        first = line.split("|")[1]
        tokens = re.findall(r"`([^`]+)`", first)
        if not tokens:
            continue  # the header row
        base = tokens[0]
        if not base.endswith("/"):
            faults.append(f"row without a base folder: {first.strip()}")
            continue
        label = first.strip()
        names = tokens[1:] or [""]
        for token in names:
            matched = False
            for name in expand_braces(token):
                path = os.path.normpath(base + name)
                if name == "" or name.endswith("/"):
                    hits = [f for f in files if f.startswith(path + "/")]
                else:
                    hits = [f for f in files if fnmatch.fnmatchcase(f, path) and f.count("/") == path.count("/")]
                for f in hits:
                    owners[f].append(label)
                matched = matched or bool(hits)
            if not matched:
                faults.append(f"row {label}: `{token}` names no source file")
    for f, rows in owners.items():
        if not rows:
            faults.append(f"{f}: named by no row")
        elif len(rows) > 1:
            faults.append(f"{f}: named by {len(rows)} rows: {'; '.join(rows)}")


def check_walks(secs, files, faults):
    words = set()
    for f in files:
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as fh:
            words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", fh.read()))
    walks = 0
    for title, body in secs:
        if not title.startswith("Walk"):
            continue
        walks += 1
        for line in body:
            if not re.match(r"\s*\d+\. ", line):
                continue
            for token in re.findall(r"`([^`]+)`", line):
                if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_:]*", token):
                    continue
                name = token.split("::")[-1]
                if name not in words:
                    faults.append(f"walk \"{title}\": `{token}` occurs in no source file")
    if walks == 0:
        faults.append("no walk sections")


def main():
    with open(DOC, encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    files = source_files()
    secs = sections(lines)
    faults = []
    components = [body for title, body in secs if title == "Components"]
    if len(components) != 1:
        faults.append("expected one \"## Components\" section")
    else:
        check_rows(components[0], files, faults)
    check_walks(secs, files, faults)
    for fault in faults:
        print(f"check-doc-files: {fault}", file=sys.stderr)
    if faults:
        return 1
    print(f"check-doc-files: {len(files)} source files, each named by one row; walks match the code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
