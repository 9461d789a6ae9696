"""mat73check: reads a version 7.3 MAT-file with h5py, checks its layout and
prints it.

Usage: /usr/bin/python3 mat73check.py FILE...

Checked: the 512-byte user block begins with the MAT-file text header, the
version 0x0200 and the byte order mark "IM"; every variable is a
two-dimensional dataset of little-endian doubles at the root with the
attribute MATLAB_class = "double"; a snapshot matrix ("_s") is chunked by
whole snapshots (one dataset row, all nodes), a time series ("_t") or buoy
channel by a block of samples of one output node, and the other variables
are contiguous; every variable has "units" and "long_name" and labels
naming the axes of its dimensions (a snapshot matrix: snapshot_time, node;
a time series: output_node, time); the vertical coordinate (z, z_t, z_s)
and nothing else has "positive": "down" with a long name that begins
"depth" in a file of a run that measures depth (one that has the variable
"depth"), else "up"; the root group says what the file is ("Conventions",
"title", "source", "history", "program", "complete").
Then, each file's output led by a line "== FILE" (one process reads every
file of a test), one line per variable is printed, in the order of their
names:

    name rows cols v0 v1 ...

with the rows and columns of the matrix (the dataset's dimensions reversed)
and the values column by column, each as Python's shortest round-trip
repr; then a line "-- attributes", the root group's attributes as "/ NAME
TEXT" lines, "NAME units LABELS..." for every variable, and "~ NAME
ATTRIBUTE TEXT" for the long_name, standard_name and positive of every
variable that has them.  Any fault: a message on stderr, exit status 2.

With "--column NAME K FILE" it prints instead column K (from 0) of matrix NAME,
read by itself, and the number of chunks that reading touches.
"""
import sys

import h5py
import numpy as np

CHANNELS = {"surge", "sway", "heave", "roll", "pitch", "yaw"}
VERTICAL = ("z", "z_t", "z_s")
DESCRIBED = ("long_name", "standard_name", "positive")   # the variable attributes printed


def fail(msg):
    sys.stderr.write("mat73check: %s\n" % msg)
    sys.exit(2)


ROOT = ("Conventions", "title", "source", "history", "program", "program_version", "complete")


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def labels(d):
    return [dim.label or "-" for dim in d.dims]


def check_header(path):
    with open(path, "rb") as fh:
        head = fh.read(128)
    if not head.startswith(b"MATLAB 7.3 MAT-file"):
        fail("%s: no MAT-file text header" % path)
    if head[124:126] != b"\x00\x02" or head[126:128] != b"IM":
        fail("%s: version or byte order mark %r" % (path, head[124:128]))


def check_variable(name, d):
    if not isinstance(d, h5py.Dataset):
        fail("%s is not a dataset" % name)
    if d.attrs.get("MATLAB_class") != b"double":
        fail("%s: MATLAB_class %r" % (name, d.attrs.get("MATLAB_class")))
    if d.dtype != np.dtype("<f8") or d.ndim != 2:
        fail("%s: %s of %d dimensions" % (name, d.dtype, d.ndim))
    rows = d.shape[0]  # columns of the matrix
    if name.endswith("_s"):
        if d.chunks is None or d.chunks[0] != 1 or (d.shape[1] > 0 and d.chunks[1] != d.shape[1]):
            fail("%s: chunks %r for a snapshot matrix of shape %r" % (name, d.chunks, d.shape))
    elif name.endswith("_t") or name in CHANNELS or name == "t":
        if d.chunks is None or d.chunks[0] != 1 or d.chunks[1] > 8192:
            fail("%s: chunks %r for samples" % (name, d.chunks))
    elif d.chunks is not None:
        fail("%s: chunked %r, expected contiguous" % (name, d.chunks))
    for a in ("units", "long_name"):
        if not text(d.attrs.get(a, b"")):
            fail("%s: no %s" % (name, a))
    want = None
    if name.endswith("_s"):
        want = ["snapshot_time", "node"]
    elif name.endswith("_t"):
        want = ["output_node", "time"]
    elif name in CHANNELS:
        want = ["-", "buoy_time"]
    if want is not None and labels(d) != want:
        fail("%s: dimension labels %r, expected %r" % (name, labels(d), want))
    return rows


def check_direction(f, name, d):
    """The vertical coordinate says which way it counts, and nothing else does."""
    positive = text(d.attrs["positive"]) if "positive" in d.attrs else None
    if name not in VERTICAL:
        if positive is not None:
            fail("%s: positive %r" % (name, positive))
        return
    depth = "depth" in f
    if positive != ("down" if depth else "up"):
        fail("%s: positive %r in a file %s depth" % (name, positive, "with" if depth else "without"))
    if text(d.attrs["long_name"]).startswith("depth") != depth:
        fail("%s: long_name %r in a file %s depth" % (name, text(d.attrs["long_name"]), "with" if depth else "without"))


def one(path):
    print("== %s" % path)
    check_header(path)
    with h5py.File(path, "r") as f:
        for a in ROOT:
            if a not in f.attrs:
                fail("the root group has no attribute %s" % a)
        for name in f:
            d = f[name]
            check_variable(name, d)
            check_direction(f, name, d)
            m = d[()].T  # the matrix: dimensions in reverse order
            values = m.flatten(order="F")
            print(" ".join([name, str(m.shape[0]), str(m.shape[1])] + [repr(float(x)) for x in values]))
        print("-- attributes")
        for a in sorted(f.attrs):
            print("/ %s %s" % (a, text(f.attrs[a])))
        for name in f:
            print(" ".join([name, text(f[name].attrs["units"])] + labels(f[name])))
        for name in f:
            for a in DESCRIBED:
                if a in f[name].attrs:
                    print("~ %s %s %s" % (name, a, text(f[name].attrs[a])))


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "--column":
        path = args[3]
        check_header(path)
        with h5py.File(path, "r") as f:
            name, k = args[1], int(args[2])
            d = f[name]
            column = d[k]  # one dataset row: column k of the matrix
            chunks = len(range(0, d.shape[1], d.chunks[1])) if d.chunks else 0
            print(" ".join([name, str(k), str(chunks)] + [repr(float(x)) for x in column]))
        return
    if not args or args[0].startswith("--"):
        fail("usage: mat73check.py FILE... | --column NAME K FILE")
    for path in args:
        one(path)


main()
