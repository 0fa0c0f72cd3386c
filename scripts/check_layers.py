#!/usr/bin/python3
"""Holds the includes of the tree to the layer table of docs/architecture.md.

usage: scripts/check_layers.py ROOT FILE...

ROOT is the top of the tree; each FILE (a .cpp, .h or .c file, its path
relative to ROOT) belongs to the layer of the longest path of the table's
"Layer" column it lies under. A file may include the files of its own layer
and the paths in backticks of its row's "May include" column: a directory
(all of its files) or a file; a cell that says "anything of this tree"
allows every include. A quoted include is found as the compiler finds it,
beside the including file first, then from ROOT (a header that the build
makes from NAME.in counts as NAME); a bracketed include is checked when it
names a file of the tree from ROOT. Each include against the table is
reported as FILE:LINE with the rule it breaks; the exit status is 1 when
there is one, a file in no layer or one that cannot be read, 2 when the
table cannot be read.
"""

import os
import re
import sys

DOC = "docs/architecture.md"
SECTION = "## The rule of each layer"
ANYTHING = "anything of this tree"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
TICKED = re.compile(r"`([^`]+)`")
PATH = re.compile(r"^[A-Za-z0-9_.][A-Za-z0-9_./-]*$")

USAGE = __doc__.splitlines()[2]


def layers_table_fault(text):
    """Ends the check: the table itself cannot be read."""
    print(f"check_layers: {text}", file=sys.stderr)
    sys.exit(2)


def layers_cells(line):
    """The cells of a Markdown table row."""
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def layers_paths(cell, where):
    """The paths in backticks of a cell: a directory (with a '/'; it gets a
    last one) or a file (with an extension)."""
    paths = []
    for name in TICKED.findall(cell):
        header = bool(os.path.splitext(name)[1])
        if not PATH.match(name) or ".." in name.split("/") or ("/" not in name and not header):
            layers_table_fault(f"{where}: `{name}` is no path of the tree")
        if not header and not name.endswith("/"):
            name += "/"
        paths.append(name)
    return paths


def layers_read(root):
    """The rows of the layer table: (layers, allowed or None for anything, line)."""
    path = os.path.join(root, DOC)
    try:
        with open(path, encoding="utf-8") as doc:
            lines = doc.read().splitlines()
    except OSError as err:
        layers_table_fault(f"{DOC}: {err.strerror}")
    try:
        start = lines.index(SECTION)
    except ValueError:
        layers_table_fault(f'{DOC}: no section "{SECTION}"')
    at = start + 1
    while at < len(lines) and not lines[at].startswith("|"):
        at += 1
    if at + 1 >= len(lines):
        layers_table_fault(f"{DOC}:{start + 1}: no table in its section")
    header = layers_cells(lines[at])
    if "Layer" not in header or "May include" not in header:
        layers_table_fault(f'{DOC}:{at + 1}: the table has no "Layer" and "May include" columns')
    layer_col, allow_col = header.index("Layer"), header.index("May include")
    rows = []
    for number in range(at + 2, len(lines)):
        if not lines[number].startswith("|"):
            break
        cells = layers_cells(lines[number])
        where = f"{DOC}:{number + 1}"
        if len(cells) != len(header):
            layers_table_fault(f"{where}: {len(cells)} cells, the header has {len(header)}")
        layers = layers_paths(cells[layer_col], where)
        if not layers or any(not p.endswith("/") for p in layers):
            layers_table_fault(f"{where}: the layer column names no directory")
        allowed = None if ANYTHING in cells[allow_col] else layers_paths(cells[allow_col], where)
        rows.append((layers, allowed, number + 1))
    if not rows:
        layers_table_fault(f"{DOC}:{at + 1}: the table has no rows")
    return rows


def layers_of(rows, name):
    """The layer directory a path lies under and its row, or (None, None)."""
    best, best_row = None, None
    for row in rows:
        for layer in row[0]:
            if name.startswith(layer) and (best is None or len(layer) > len(best)):
                best, best_row = layer, row
    return best, best_row


def layers_allows(layer, row, target):
    """Whether a file of the layer (of that row) may include target."""
    allowed = row[1]
    if allowed is None or target.startswith(layer):
        return True
    return any(target == p or (p.endswith("/") and target.startswith(p)) for p in allowed)


def layers_in_tree(root, name):
    """Whether name (relative to root) is a file of the tree or made from NAME.in."""
    if os.path.isabs(name) or name.split("/")[0] == "..":
        return False
    full = os.path.join(root, name)
    return os.path.isfile(full) or os.path.isfile(full + ".in")


def layers_resolve(root, source, mark, text):
    """The path, relative to root, of the tree's file an include names, or None."""
    if mark == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(source), text))
        if layers_in_tree(root, beside):
            return beside
    from_root = os.path.normpath(text)
    return from_root if layers_in_tree(root, from_root) else None


def layers_rule(layer, row):
    """The rule of a row, as a report names it."""
    allowed = ", ".join(row[1]) if row[1] else "nothing else of this tree"
    return f"{layer} may include its own files and {allowed} ({DOC}:{row[2]})"


def layers_report(text):
    """One finding, on standard error."""
    print(text, file=sys.stderr)


def layers_check_include(root, layer, row, source, number, match):
    """Reports an include (line number of source, a file of the layer) against
    the table; 1 if so."""
    mark, text = match.groups()
    where = f"{source}:{number}"
    target = layers_resolve(root, source, mark, text)
    if mark == '"' and target is None:
        layers_report(f'{where}: "{text}" is no file of the tree')
        return 1
    if target is not None and not layers_allows(layer, row, target):
        layers_report(f"{where}: includes {target}: {layers_rule(layer, row)}")
        return 1
    return 0


def layers_check_file(root, rows, source):
    """Reports each include of source against the table; returns their number."""
    layer, row = layers_of(rows, source)
    if layer is None:
        layers_report(f"{source}: in no layer of the table ({DOC}, {SECTION[3:]})")
        return 1
    try:
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as code:
            lines = code.readlines()
    except OSError as err:
        layers_report(f"{source}: {err.strerror}")
        return 1
    faults = 0
    for number, line in enumerate(lines, 1):
        match = INCLUDE.match(line)
        if match:
            faults += layers_check_include(root, layer, row, source, number, match)
    return faults


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    if len(argv) < 2:
        print(USAGE, file=sys.stderr)
        return 2
    root, sources = argv[1], argv[2:]
    rows = layers_read(root)
    faults = 0
    for source in sources:
        faults += layers_check_file(root, rows, os.path.normpath(source))
    if faults:
        print(f"check_layers: {faults} finding(s) against the layer table of {DOC}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
