"""csvcheck: reads CSV tables of tabulor two independent ways and prints them.

Usage: /usr/bin/python3 csvcheck.py [--no-header] FILE...

Each file is read with Python's csv module (each cell through float()) and
again with pandas.read_csv (with float_precision="round_trip", the
converter that gives the double nearest to the text; the default one may
be off in the last bit).  Both readings must agree on the names (none with
--no-header; pandas tells a repeated name apart as NAME.1), the number of
rows and columns and every value, bit for bit (NaN agreeing with NaN).
Every row must have as many cells as the first; an empty line is a fault.
Then each table is printed, in the order given:

    name,name,...          (an empty line with --no-header)
    v,v,...                one line per row
    --                     the end of the table

each value as Python's shortest round-trip repr, which reads back to the
same double.  Any disagreement or fault: a message on stderr, exit status 2.
"""
import csv
import math
import struct
import sys

import pandas


def fail(msg):
    sys.stderr.write("csvcheck: %s\n" % msg)
    sys.exit(2)


def same(a, b):
    if math.isnan(a) and math.isnan(b):
        return True
    return struct.pack("<d", a) == struct.pack("<d", b)


def table(path, header):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    names = rows.pop(0) if header and rows else []
    width = len(names) if header else (len(rows[0]) if rows else 0)
    values = []
    for n, row in enumerate(rows):
        if len(row) != width:
            fail("%s: row %d has %d cells, not %d" % (path, n + 1, len(row), width))
        try:
            values.append([float(cell) for cell in row])
        except ValueError as e:
            fail("%s: row %d: %s" % (path, n + 1, e))

    frame = pandas.read_csv(path, header=0 if header else None, float_precision="round_trip",
                            skip_blank_lines=False)
    # pandas tells a repeated name's later columns apart as NAME.1, NAME.2, ...
    seen = {}
    told_apart = []
    for name in names:
        told_apart.append(name if name not in seen else "%s.%d" % (name, seen[name]))
        seen[name] = seen.get(name, 0) + 1
    if header and list(frame.columns) != told_apart:
        fail("%s: pandas reads the names %r, the csv module %r" % (path, list(frame.columns), names))
    if frame.shape != (len(values), width):
        fail("%s: pandas reads %r rows and columns, the csv module %r" % (path, frame.shape, (len(values), width)))
    for n, row in enumerate(frame.itertuples(index=False)):
        for c, cell in enumerate(row):
            if not same(float(cell), values[n][c]):
                fail("%s: row %d column %d: pandas reads %r, the csv module %r" %
                     (path, n + 1, c + 1, cell, values[n][c]))

    out = [",".join(names)]
    out += [",".join(repr(v) for v in row) for row in values]
    return "\n".join(out) + "\n--\n"


def main():
    args = sys.argv[1:]
    header = not (args and args[0] == "--no-header")
    paths = args if header else args[1:]
    if not paths:
        fail("usage: csvcheck.py [--no-header] FILE...")
    sys.stdout.write("".join(table(path, header) for path in paths))


main()
