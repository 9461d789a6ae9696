"""h5check: what arrayor's HDF5 files (version 7.3 MAT-files, NetCDF-4
files) are made of, read with h5py through the HDF5 library's own calls.

Usage: /usr/bin/python3 h5check.py --format FILE...
       /usr/bin/python3 h5check.py --chunks FILE...
       /usr/bin/python3 h5check.py --walk FILE...

One process reads every file of a test: each file's lines are led by a
line "== FILE".

--format checks that the file is in HDF5's earliest format, the one every
reader of the format reads, those that walk it themselves too: superblock
version 0, every object header of version 1, the groups as symbol tables,
no tracking of the order of creation, and every attribute compact in its
object's header (none in dense storage).  It prints one line per object:
"NAME ohdr VERSION attrs N".

--chunks prints, for each chunked dataset, "NAME CHUNKS FILTERS HEADS...":
how many chunks it holds, its filters ("shuffle+deflate" or "none") and,
for a deflated one, the distinct first two bytes of its chunks as stored,
in hexadecimal (the zlib header: 7801 for a deflate at level 1, as ISA-L
writes it, 785e for zlib's at level 4, as HDF5's filter writes it).

--walk prints what tests/jsfive/hdf5walk.js prints for the same file (see
there), for comparison with a reader that walks the format itself.

Any fault: a message on stderr, exit status 2.
"""
import sys

import h5py
import numpy as np

REFERENCES = ("DIMENSION_LIST", "REFERENCE_LIST")


def fail(msg):
    sys.stderr.write("h5check: %s\n" % msg)
    sys.exit(2)


def superblock_version(path):
    """The version byte of the superblock, at 0, 512, 1024, ... bytes."""
    with open(path, "rb") as fh:
        data = fh.read(1 << 16)
    at = 0
    while at + 9 <= len(data):
        if data[at:at + 8] == b"\x89HDF\r\n\x1a\n":
            return data[at + 8]
        at = 512 if at == 0 else at * 2
    fail("%s: no HDF5 superblock" % path)


# Types of object header messages (HDF5's file format): their bits in the
# header's list of the messages present.
LINK_INFO, ATTRIBUTE, SYMBOL_TABLE, ATTRIBUTE_INFO = 0x02, 0x0C, 0x11, 0x15


def check_format(path):
    version = superblock_version(path)
    if version != 0:
        fail("%s: superblock version %d" % (path, version))
    with h5py.File(path, "r") as f:
        objects = [("/", f["/"])] + [(name, f[name]) for name in sorted(f)]
        for name, obj in objects:
            if isinstance(obj, h5py.Group) and name != "/":
                fail("%s: a group %s" % (path, name))
            hdr = h5py.h5o.get_info(obj.id).hdr
            present = hdr.mesg.present
            if hdr.version != 1:
                fail("%s: %s has an object header of version %d" % (path, name, hdr.version))
            # Dense attributes, and the tracking of their order, need an attribute info message.
            if present & (1 << ATTRIBUTE_INFO):
                fail("%s: %s keeps attribute information (dense storage or order of creation)" % (path, name))
            if len(obj.attrs) > 0 and not present & (1 << ATTRIBUTE):
                fail("%s: %s has attributes outside its header" % (path, name))
            plist = obj.id.get_create_plist()
            if plist.get_attr_creation_order() != 0:
                fail("%s: %s tracks the order of its attributes" % (path, name))
            if isinstance(obj, h5py.Group):
                if not present & (1 << SYMBOL_TABLE) or present & (1 << LINK_INFO):
                    fail("%s: the group %s is not a symbol table" % (path, name))
                if plist.get_link_creation_order() != 0:
                    fail("%s: %s tracks the order of its links" % (path, name))
            print("%s ohdr %d attrs %d" % (name, hdr.version, len(obj.attrs)))


def check_chunks(path):
    with h5py.File(path, "r") as f:
        for name in sorted(f):
            d = f[name]
            if not isinstance(d, h5py.Dataset) or d.chunks is None:
                continue
            filters = "shuffle+deflate" if d.compression == "gzip" and d.shuffle else \
                "none" if d.compression is None and not d.shuffle else "other"
            n = d.id.get_num_chunks()
            heads = set()
            if filters != "none":
                for i in range(n):
                    info = d.id.get_chunk_info(i)
                    _, data = d.id.read_direct_chunk(info.chunk_offset)
                    heads.add(bytes(data[:2]).hex())
            print(" ".join([name, str(n), filters] + sorted(heads)))


def text(value):
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.ndarray):
        return " ".join(text(x) for x in value.ravel())
    if isinstance(value, (np.floating, float)):
        return number(float(value))
    if isinstance(value, (np.integer, int)):
        return str(int(value))
    return str(value)


def number(v):
    """A number as JavaScript writes it."""
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    v = float(v)
    if v != v:
        return "NaN"
    if v in (float("inf"), float("-inf")):
        return "Infinity" if v > 0 else "-Infinity"
    if v == 0:
        return "-0" if np.signbit(v) else "0"
    if v == int(v) and abs(v) < 1e21:
        return str(int(v))
    return repr(v)


def walk(path):
    with h5py.File(path, "r") as f:
        for a in sorted(f.attrs):
            print("/ %s %s" % (a, text(f.attrs[a])))
        for name in sorted(f):
            d = f[name]
            for a in sorted(d.attrs):
                if a not in REFERENCES:
                    print("@ %s %s %s" % (name, a, text(d.attrs[a])))
        for name in sorted(f):
            d = f[name]
            values = [number(v) for v in d[()].ravel()] if d.size else []
            if values and d.id.get_storage_size() == 0:
                values = ["unwritten"]  # no storage: what h5py gives is the fill value
            print(" ".join([name] + [str(n) for n in d.shape] + ["|"] + values))


def main():
    args = sys.argv[1:]
    modes = {"--format": check_format, "--chunks": check_chunks, "--walk": walk}
    if len(args) < 2 or args[0] not in modes:
        fail("usage: h5check.py --format | --chunks | --walk FILE...")
    for path in args[1:]:
        print("== %s" % path)
        modes[args[0]](path)


main()
