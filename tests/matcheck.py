"""matcheck: reads a Level 4 MAT-file two independent ways and prints it.

Usage: /usr/bin/python3 matcheck.py FILE...

The records are walked header by header here (which gives the file order
and checks the layout: a full real double matrix, a NUL-terminated name,
no trailing bytes), and the whole file is loaded again with
scipy.io.loadmat.  Both readings must agree on the set of names, the shapes
and every value.  Then, each file's lines led by "== FILE" when there are
several (one process reads every file of a test), one line per variable
is printed, in file order:

    name rows cols v0 v1 ...

with the values column by column, each as Python's shortest round-trip
repr.  Any disagreement or layout fault: a message on stderr, exit status 2.
"""
import struct
import sys

import numpy as np
import scipy.io


def fail(msg):
    sys.stderr.write("matcheck: %s\n" % msg)
    sys.exit(2)


def walk(data):
    records = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 20:
            fail("%d stray bytes at offset %d" % (len(data) - pos, pos))
        order = "<"
        mopt = struct.unpack_from("<i", data, pos)[0]
        if not 0 <= mopt < 5000:
            order = ">"
            mopt = struct.unpack_from(">i", data, pos)[0]
        mopt, mrows, ncols, imagf, namlen = struct.unpack_from(order + "5i", data, pos)
        machine, rest = divmod(mopt, 1000)
        if machine != (0 if order == "<" else 1) or rest != 0:
            fail("type %d at offset %d is not a real double full matrix" % (mopt, pos))
        if imagf != 0:
            fail("imaginary part at offset %d" % pos)
        if mrows < 0 or ncols < 0 or namlen < 1:
            fail("bad header at offset %d" % pos)
        pos += 20
        name = data[pos:pos + namlen]
        if len(name) != namlen or name[-1] != 0 or 0 in name[:-1]:
            fail("bad name at offset %d" % pos)
        pos += namlen
        size = 8 * mrows * ncols
        if len(data) - pos < size:
            fail("truncated data of %s" % name[:-1].decode())
        values = np.frombuffer(data, dtype=order + "f8", count=mrows * ncols, offset=pos)
        pos += size
        records.append((name[:-1].decode(), mrows, ncols, values.reshape((mrows, ncols), order="F")))
    return records


def one(path):
    with open(path, "rb") as f:
        data = f.read()
    records = walk(data)
    names = [r[0] for r in records]
    if len(set(names)) != len(names):
        fail("duplicate names: %s" % names)
    loaded = {k: v for k, v in scipy.io.loadmat(path, appendmat=False).items() if not k.startswith("__")}
    if set(loaded) != set(names):
        fail("loadmat names %s differ from %s" % (sorted(loaded), sorted(names)))
    for name, rows, cols, values in records:
        other = loaded[name]
        if other.shape != (rows, cols):
            fail("%s: loadmat shape %s, header %dx%d" % (name, other.shape, rows, cols))
        if other.dtype != np.float64 or not np.array_equal(other, values, equal_nan=True):
            fail("%s: loadmat values differ" % name)
        flat = other.flatten(order="F")
        sys.stdout.write(" ".join([name, str(rows), str(cols)] + [repr(float(v)) for v in flat]) + "\n")


def main():
    paths = sys.argv[1:]
    if not paths:
        fail("usage: matcheck.py FILE...")
    for path in paths:
        if len(paths) > 1:
            sys.stdout.write("== %s\n" % path)
        one(path)


main()
