"""nccheck: reads NetCDF-4 files of arrayor as their users read them, checks
what each says of itself and prints it as the MAT-file it stands for.

Usage: /usr/bin/python3 nccheck.py [--xarray | --h5netcdf | --ncdump | --layout] FILE...
       /usr/bin/python3 nccheck.py --compare LEVEL4.mat FILE [LEVEL4.mat FILE ...]

One process reads every file of a test: the output of each file is led by
a line "== FILE".  The readers open the files as users do, with no
options: netCDF4.Dataset(FILE) (the default), xarray.open_dataset(FILE)
with its netcdf4 engine ("--xarray") or its h5netcdf engine ("--h5netcdf"),
and the NetCDF C library's ncdump, its values printed with 17 significant
digits ("--ncdump").  Checked, with netCDF4, for every mode:
  - the dimensions are those of the run: "node" always, "branch" and "end"
    with a branch table, "output_node" and "time" with time series,
    "snapshot_time" with snapshots, "buoy_time" with buoy motion; the three
    time axes are unlimited;
  - the coordinates: node = 1..N, branch = 0..B, output_node among the node
    numbers, time = j dt, snapshot_time = k snap_dt, buoy_time = m buoy_dt,
    each product of the interval's shortest decimal (Python's repr) and the
    count, exactly, rounded once to a double (not the product of doubles
    that the MAT-file's "t" is: 3 x 0.05 is 0.15 here);
  - every variable has "units" and "long_name", and each variable over the
    nodes but "s" names "s" in its "coordinates" (xarray makes it one of
    its coordinates); a snapshot matrix is over (snapshot_time, node), a
    time series over (output_node, time), a buoy channel over buoy_time;
  - the vertical coordinate (z, z_t, z_s) and nothing else has "positive":
    "down" with a long name that begins "depth" in a file of a run that
    measures depth (one that has the variable "depth"), else "up";
  - the global attributes Conventions = "CF-1.8", title, source, history,
    program, program_version, global, totals, length_unit, force_unit and
    complete ("yes", or "no" with "ending");
  - xarray (either engine) and ncdump find the same variables, dimensions
    and values, bit for bit, and xarray masks or decodes no value into
    another type; xarray finds the same long names and "positive".
Then one line per variable of the MAT-file, in the order of their names:

    name rows cols v0 v1 ...

as tests/matcheck.py prints a Level 4 file: a variable over dimensions
(a, b) is the b x a matrix with the same elements in the same order, one
over n dimension the n x 1 matrix, a scalar 1 x 1; the coordinates "time"
and "output_node" are printed as the MAT variables "t" and "nodes", and
"node", "branch", "snapshot_time" and "buoy_time" (which have no MAT
counterpart) are left out.  Values are Python's shortest round-trip repr.
The lines are the reader's of the mode.

By default (netCDF4) a line "-- attributes" follows, then "/ NAME TEXT" for
every global attribute, in the order of their names, then "NAME UNITS
DIMS..." for every variable, then "~ NAME ATTRIBUTE TEXT" for the
long_name, standard_name and positive of every variable that has them.  With "--layout", instead of the values,
"NAME contiguous" or "NAME chunked C..." and the filters ("shuffle", "zlib
LEVEL") for every variable.  With "--compare" it prints, for each pair,
the MAT variables of the Level 4 file (read with SciPy) that the NetCDF
file does not hold with the same shape and bits (for "t", the same shape
and the decimal times of the Level 4 file's "dt"), whole arrays at a time,
for files too large to print; nothing for a pair that agrees.

Any fault: a message on stderr, exit status 2.
"""
import re
import subprocess
import sys
from fractions import Fraction

import netCDF4
import numpy as np

GLOBAL = ("Conventions", "title", "source", "history", "program", "program_version", "global", "totals",
          "length_unit", "force_unit", "complete")
CHANNELS = ("surge", "sway", "heave", "roll", "pitch", "yaw")
AS_MAT = {"time": "t", "output_node": "nodes"}     # coordinates that are MAT variables
NOT_MAT = ("node", "branch", "snapshot_time", "buoy_time", "end")
NCDUMP = "/usr/bin/ncdump"
VERTICAL = ("z", "z_t", "z_s")
DESCRIBED = ("long_name", "standard_name", "positive")   # the variable attributes printed and compared


def fail(msg):
    sys.stderr.write("nccheck: %s\n" % msg)
    sys.exit(2)


def plain(name, values):
    """The values of a netCDF4 variable as an array, none masked."""
    if np.ma.getmaskarray(values).any():
        fail("%s: masked values" % name)
    return np.asarray(np.ma.getdata(values))


def check_dimensions(f):
    has = {"branch": "br" in f.variables, "end": "br" in f.variables, "output_node": "dt" in f.variables,
           "time": "dt" in f.variables, "snapshot_time": "snap_dt" in f.variables,
           "buoy_time": "buoy_dt" in f.variables, "node": True}
    wanted = sorted(d for d, present in has.items() if present)
    if sorted(f.dimensions) != wanted:
        fail("dimensions %s, expected %s" % (sorted(f.dimensions), wanted))
    for d in ("time", "snapshot_time", "buoy_time"):
        if d in f.dimensions and not f.dimensions[d].isunlimited():
            fail("%s is not unlimited" % d)
    for d in f.dimensions:
        if d != "end" and (d not in f.variables or f.variables[d].dimensions != (d,)):
            fail("dimension %s has no coordinate variable" % d)


def decimal_times(dt, n):
    """j times the shortest decimal of dt (its repr), exactly, each rounded
    once to the nearest double, j from 0 to n - 1."""
    step = Fraction(repr(dt))
    return np.array([float(j * step) for j in range(n)], dtype=np.float64)


def check_coordinates(f):
    n = len(f.dimensions["node"])
    if not np.array_equal(plain("node", f["node"][:]), np.arange(1, n + 1)):
        fail("node is not 1..%d" % n)
    if "branch" in f.variables:
        if not np.array_equal(plain("branch", f["branch"][:]), np.arange(len(f.dimensions["branch"]))):
            fail("branch is not 0..%d" % (len(f.dimensions["branch"]) - 1))
    if "output_node" in f.variables:
        nodes = plain("output_node", f["output_node"][:])
        if len(nodes) == 0 or nodes.min() < 1 or nodes.max() > n:
            fail("output_node %s is not among the nodes 1..%d" % (list(nodes), n))
    for axis, step in (("time", "dt"), ("snapshot_time", "snap_dt"), ("buoy_time", "buoy_dt")):
        if axis not in f.variables:
            continue
        dt = float(plain(step, f[step][...]))
        times = plain(axis, f[axis][:])
        if times.dtype != np.float64 or times.tobytes() != decimal_times(dt, len(times)).tobytes():
            fail("%s is not j * %s as decimals: %s" % (axis, step, list(times)))


def check_variables(f):
    for name, v in f.variables.items():
        for a in ("units", "long_name"):
            if not isinstance(getattr(v, a, None), str) or not getattr(v, a):
                fail("%s: no %s" % (name, a))
        if name not in f.dimensions and v.dtype != np.float64:
            fail("%s: %s, expected double" % (name, v.dtype))
        over_nodes = "node" in v.dimensions and name not in ("node", "s")
        if over_nodes and "s" not in getattr(v, "coordinates", "").split():
            fail("%s: over the nodes without coordinates \"s\"" % name)
        want = None
        if name.endswith("_s"):
            want = ("snapshot_time", "node")
        elif name.endswith("_t"):
            want = ("output_node", "time")
        elif name in CHANNELS:
            want = ("buoy_time",)
        if want is not None and v.dimensions != want:
            fail("%s: dimensions %s, expected %s" % (name, v.dimensions, want))
        check_direction(f, name, v)


def check_direction(f, name, v):
    """The vertical coordinate says which way it counts, and nothing else does."""
    positive = getattr(v, "positive", None)
    if name not in VERTICAL:
        if positive is not None:
            fail("%s: positive %r" % (name, positive))
        return
    depth = "depth" in f.variables
    if positive != ("down" if depth else "up"):
        fail("%s: positive %r in a file %s depth" % (name, positive, "with" if depth else "without"))
    if v.long_name.startswith("depth") != depth:
        fail("%s: long_name %r in a file %s depth" % (name, v.long_name, "with" if depth else "without"))


def check_global(f):
    attrs = f.ncattrs()
    for a in GLOBAL:
        if a not in attrs:
            fail("no global attribute %s" % a)
    if f.Conventions != "CF-1.8":
        fail("Conventions %r" % f.Conventions)
    if f.complete not in ("yes", "no"):
        fail("complete %r" % f.complete)
    if ("ending" in attrs) != (f.complete == "no"):
        fail("complete %r with%s ending" % (f.complete, "" if "ending" in attrs else "out"))


def netcdf4_arrays(f):
    """Every variable as (dimensions, array) by name, read by netCDF4."""
    return {name: (v.dimensions, plain(name, v[...])) for name, v in f.variables.items()}


def same(name, dims, values, expected, reader):
    """Fails unless an array a reader gives is netCDF4's, bit for bit."""
    want_dims, want = expected
    if dims != want_dims or values.dtype != want.dtype or values.shape != want.shape \
            or values.tobytes() != want.tobytes():
        fail("%s reads %s as %s %s %s" % (reader, name, dims, values.dtype, values.shape))


def xarray_arrays(path, f, arrays, engine):
    """The same, read by xarray with an engine, which must find what netCDF4 finds."""
    import xarray  # only here: it takes a while to load
    reader = "xarray (%s)" % engine
    with xarray.open_dataset(path, engine=engine) as ds:
        if dict(ds.sizes) != {d: len(f.dimensions[d]) for d in f.dimensions}:
            fail("%s finds dimensions %s" % (reader, dict(ds.sizes)))
        if sorted(ds.variables) != sorted(arrays):
            fail("%s finds variables %s" % (reader, sorted(ds.variables)))
        read = {}
        for name, v in ds.variables.items():
            same(name, v.dims, v.values, arrays[name], reader)
            for a in DESCRIBED:
                if v.attrs.get(a) != getattr(f[name], a, None):
                    fail("%s reads %s of %s as %r" % (reader, a, name, v.attrs.get(a)))
            if "node" in v.dims and name not in ("node", "s") and "s" not in ds[name].coords:
                fail("%s does not find s among the coordinates of %s" % (reader, name))
            read[name] = (v.dims, v.values)
        for a in GLOBAL:
            if ds.attrs.get(a) != f.getncattr(a):
                fail("%s reads global attribute %s as %r" % (reader, a, ds.attrs.get(a)))
    return read


def ncdump_arrays(path, f, arrays):
    """The same, as the NetCDF C library's ncdump prints them (17 digits)."""
    done = subprocess.run([NCDUMP, "-p", "9,17", path], capture_output=True, text=True)
    if done.returncode != 0:
        fail("ncdump %s: %s" % (path, done.stderr.strip()))
    text = done.stdout
    if "data:" not in text:
        fail("ncdump %s: no data section" % path)
    data = text.split("data:", 1)[1].rsplit("}", 1)[0]
    printed = {}
    for m in re.finditer(r"^ (\w+) =(.*?);\s*$", data, re.S | re.M):
        printed[m.group(1)] = m.group(2)
    read = {}
    for name, (dims, want) in arrays.items():
        # A variable over an unlimited dimension is printed a record to a pair of braces.
        words = re.sub(r"[,{}]", " ", printed.get(name, "")).split()
        if "_" in words:
            fail("ncdump prints a fill value in %s" % name)
        values = np.array([float(w) for w in words], dtype=np.float64).astype(want.dtype)
        values = values.reshape(want.shape)
        same(name, dims, values, (dims, want), "ncdump")
        read[name] = (dims, values)
    return read


def as_mat(arrays):
    """The MAT variables the arrays stand for: name -> matrix."""
    mats = {}
    for name, (dims, values) in arrays.items():
        if name in NOT_MAT:
            continue
        values = values.astype(np.float64)
        if len(dims) == 2:
            m = values.T  # the matrix is b x a, its elements in the same order
        elif len(dims) == 1:
            m = values.reshape((values.shape[0], 1))
        else:
            m = values.reshape((1, 1))
        mats[AS_MAT.get(name, name)] = m
    return mats


def print_mats(mats):
    for name in sorted(mats):
        values = mats[name].flatten(order="F")
        print(" ".join([name, str(mats[name].shape[0]), str(mats[name].shape[1])] + [repr(float(x)) for x in values]))


def print_attributes(f):
    for a in sorted(f.ncattrs()):
        print("/ %s %s" % (a, f.getncattr(a)))
    for name, v in f.variables.items():
        print(" ".join([name, v.units] + list(v.dimensions)))
    for name, v in f.variables.items():
        for a in DESCRIBED:
            if a in v.ncattrs():
                print("~ %s %s %s" % (name, a, v.getncattr(a)))


def print_layout(f):
    for name, v in f.variables.items():
        chunking = v.chunking()
        words = [name] + (["contiguous"] if chunking == "contiguous" else ["chunked"] + [str(c) for c in chunking])
        filters = v.filters() or {}
        if filters.get("shuffle"):
            words.append("shuffle")
        if filters.get("zlib"):
            words += ["zlib", str(filters.get("complevel"))]
        print(" ".join(words))


def compare(level4, mats):
    import scipy.io  # only here, as xarray
    read = scipy.io.loadmat(level4, appendmat=False)
    for name, a in read.items():
        if name.startswith("__"):
            continue
        if name == "t":  # the times: the Level 4 file's count of the decimal interval
            a = decimal_times(float(read["dt"][0, 0]), a.shape[0]).reshape(a.shape)
        b = mats.pop(name, None)
        if b is None or a.shape != b.shape or a.astype("<f8").tobytes(order="F") != b.astype("<f8").tobytes(order="F"):
            print(name, a.shape, None if b is None else b.shape)
    for name in sorted(mats):
        print(name, "is not in", level4)


def one(path, mode, level4=None):
    print("== %s" % path)
    with netCDF4.Dataset(path, "r") as f:
        if f.file_format != "NETCDF4":
            fail("%s is %s" % (path, f.file_format))
        check_dimensions(f)
        check_coordinates(f)
        check_variables(f)
        check_global(f)
        if mode == "--layout":
            print_layout(f)
            return
        arrays = netcdf4_arrays(f)
        if mode in ("--xarray", "--compare"):
            arrays = xarray_arrays(path, f, arrays, "netcdf4")
        elif mode == "--h5netcdf":
            arrays = xarray_arrays(path, f, arrays, "h5netcdf")
        elif mode == "--ncdump":
            arrays = ncdump_arrays(path, f, arrays)
        if mode == "--compare":
            compare(level4, as_mat(arrays))
            return
        print_mats(as_mat(arrays))
        if mode is None:
            print("-- attributes")
            print_attributes(f)


def main():
    args = sys.argv[1:]
    mode = args[0] if args and args[0].startswith("--") else None
    files = args[1:] if mode is not None else args
    if mode not in (None, "--xarray", "--h5netcdf", "--ncdump", "--layout", "--compare") or not files \
            or (mode == "--compare" and len(files) % 2 != 0):
        fail("usage: nccheck.py [--xarray | --h5netcdf | --ncdump | --layout] FILE... | "
             "--compare LEVEL4.mat FILE [LEVEL4.mat FILE ...]")
    if mode == "--compare":
        for level4, path in zip(files[::2], files[1::2]):
            one(path, mode, level4)
        return
    for path in files:
        one(path, mode)


main()
