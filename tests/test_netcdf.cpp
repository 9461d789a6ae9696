/*
 * End-to-end tests of arrayor -netcdf: for a table of runs and options, the
 * NetCDF-4 file read back as its users read it, with Python's netCDF4, with
 * xarray through both its netcdf4 and its h5netcdf engines, with the NetCDF
 * C library's ncdump (tests/nccheck.py, which also checks what the file
 * says of itself: dimensions, coordinates, attributes) and, where it is
 * installed, with GNU Octave's netcdf package, must hold every variable of
 * the Level 4 file of the same options, with the same shape (its dimensions
 * reversed) and the same values bit for bit, but for the times, which are
 * counts of the decimal interval there (nccheck.py checks them against
 * that rule), and carry the units, long names and directions the run and
 * the options give.  Every file of a test is converted first and then read
 * by one process of each reader.  Then the decimal times themselves,
 * selected by the times typed as text, beside the MAT-files' and tables'
 * products of doubles; the layout for reading a part at a time (chunks and
 * filters), frames appended a batch at a time, what ncdump shows, and the
 * refusals that come before any file.  A build without HDF5 must refuse
 * -netcdf in one line.
 */
#include "fixtures.h"
#include "formats_test.h"
#include "testutil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace formatstest;

const std::string NCCHECK = SOURCE_DIR "/tests/nccheck.py";

RunResult Arrayor(const std::vector<std::string> &args, const std::string &dir)
{
    return RunProgram(ARRAYOR_PATH, args, dir);
}

RunResult Python(const std::vector<std::string> &args) { return RunProgram("/usr/bin/python3", args); }

// Whether GNU Octave and its netcdf package are installed, asked once.
bool HaveOctaveNetcdf()
{
    static const bool have =
        access("/usr/bin/octave", X_OK) == 0 &&
        RunProgram("/usr/bin/octave", {"--no-gui", "--norc", "-q", "--eval", "pkg load netcdf"}).status == 0;
    return have;
}

/* The variables of NetCDF files as GNU Octave's netcdf package reads them
 * (ncread gives a variable the dimensions of its MAT matrix), in the lines
 * the MAT-file readers print, the coordinates "time" and "output_node" as
 * the MAT variables "t" and "nodes"; the other coordinates have no MAT
 * variable.  One Octave for all the files: each file's lines are led by
 * "== FILE". */
std::map<std::string, std::string> OctaveDump(const std::vector<std::string> &paths)
{
    std::string files;
    for (const std::string &path : paths)
        files += (files.empty() ? "'" : ", '") + path + "'";
    const std::string script =
        "pkg load netcdf; files = {" + files + "};"
        "for j = 1:numel(files), f = files{j}; printf('== %s\\n', f); info = ncinfo(f);"
        "for i = 1:numel(info.Variables), v = info.Variables(i); n = v.Name;"
        " if any(strcmp(n, {'node', 'branch', 'snapshot_time', 'buoy_time'})), continue; end;"
        " sz = v.Size; if isempty(sz), sz = [1 1]; elseif numel(sz) == 1, sz = [sz 1]; end;"
        " if any(sz == 0), x = zeros(sz); else x = ncread(f, n); end;"
        " if strcmp(n, 'time'), n = 't'; elseif strcmp(n, 'output_node'), n = 'nodes'; end;"
        " printf('%s %d %d', n, rows(x), columns(x)); printf(' %.17g', double(x(:))); printf('\\n');"
        "end; end";
    const RunResult r = RunProgram("/usr/bin/octave", {"--no-gui", "--norc", "-q", "--eval", script});
    EXPECT_EQ(r.status, 0) << r.err;
    return PerFile(r.out);
}

// Whether netCDF4, xarray with its h5netcdf engine, and ncdump are installed, asked once.
bool HaveReaders()
{
    static const bool have =
        Python({"-c", "import netCDF4, xarray, h5netcdf"}).status == 0 && access("/usr/bin/ncdump", X_OK) == 0;
    return have;
}

bool HasLine(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

/* One conversion of the table: a run (cut after `cut` bytes, unless 0), its
 * options, and lines of the attributes (nccheck.py) its file must hold
 * beside those every file of the options holds. */
struct Case {
    const char *what;
    RunPlan run;
    std::vector<std::string> options = {};
    size_t cut = 0;
    std::vector<std::string> attributes = {};
};

bool Has(const std::vector<std::string> &options, const char *option)
{
    return std::find(options.begin(), options.end(), option) != options.end();
}

// One reader's lines of every file, by the file's name: the output of
// nccheck.py run over all of them in one process.
std::map<std::string, std::string> NcCheck(const std::string &mode, const std::vector<std::string> &paths)
{
    std::vector<std::string> args = {NCCHECK};
    if (!mode.empty())
        args.push_back(mode);
    args.insert(args.end(), paths.begin(), paths.end());
    const RunResult r = Python(args);
    EXPECT_EQ(r.status, 0) << (mode.empty() ? "netCDF4" : mode) << ": " << r.err;
    return PerFile(r.out);
}

/* What a NetCDF file must hold: the variables of the Level 4 file, but for
 * the times "t", which are counts of the decimal interval there rather
 * than products of doubles: those that netCDF4 read (nccheck.py checks them
 * against that rule), in the Level 4 file's shape. */
std::vector<MatVar> WithDecimalTimes(std::vector<MatVar> level4, const std::map<std::string, MatVar> &netcdf4)
{
    for (MatVar &m : level4) {
        if (m.name != "t")
            continue;
        const auto read = netcdf4.find("t");
        if (read == netcdf4.end() || read->second.rows != m.rows || read->second.cols != m.cols) {
            ADD_FAILURE() << "netCDF4 does not find the times t of the Level 4 shape " << m.rows << "x" << m.cols;
            continue;
        }
        m.v = read->second.v;
    }
    return level4;
}

/* The Level 4 file and the NetCDF file of every case, converted first, then
 * read back by each reader, one process of each for all the files, and
 * compared case by case. */
void CompareAll(const std::vector<Case> &cases)
{
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::string> mats, ncs;
    std::vector<RunResult> level4_runs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dirs.push_back(std::make_unique<ScratchDir>());
        const ScratchDir &dir = *dirs.back();
        const std::string bytes = BuildRun(c.run).bytes;
        WriteFile(dir / "run.dat", c.cut != 0 ? bytes.substr(0, c.cut) : bytes);
        std::vector<std::string> args4 = {"-in", "run.dat", "-out", "run.mat"};
        std::vector<std::string> args = {"-in", "run.dat", "-out", "run.nc", "-netcdf"};
        for (const std::string &o : c.options) {
            if (o != "-compress")
                args4.push_back(o);
            args.push_back(o);
        }
        const RunResult r4 = Arrayor(args4, dir.path), r = Arrayor(args, dir.path);
        // The same status and messages: a run cut short is reported the same way.
        EXPECT_EQ(r4.status, c.cut != 0 ? 1 : 0) << r4.err;
        EXPECT_EQ(r.status, r4.status);
        EXPECT_EQ(r.err, r4.err);
        level4_runs.push_back(r4);
        mats.push_back(dir / "run.mat");
        ncs.push_back(dir / "run.nc");
    }
    const std::vector<std::vector<MatVar>> level4s = LoadMats(mats);
    const std::map<std::string, std::string> netcdf4 = NcCheck("", ncs);
    const std::map<std::string, std::map<std::string, std::string>> others = {
        {"xarray (netcdf4)", NcCheck("--xarray", ncs)},
        {"xarray (h5netcdf)", NcCheck("--h5netcdf", ncs)},
        {"ncdump", NcCheck("--ncdump", ncs)},
    };
    const std::map<std::string, std::string> octave =
        HaveOctaveNetcdf() ? OctaveDump(ncs) : std::map<std::string, std::string>();

    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string &nc = ncs[i];
        ASSERT_FALSE(level4s[i].empty());
        ASSERT_EQ(netcdf4.count(nc), 1u) << "netCDF4 did not read " << nc;
        const std::string &found = netcdf4.at(nc);
        const size_t split = found.find("-- attributes\n");
        ASSERT_NE(split, std::string::npos) << found;
        const std::map<std::string, MatVar> read = ByName(found.substr(0, split));
        const std::vector<MatVar> level4 = WithDecimalTimes(level4s[i], read);
        ExpectSame(level4, read, "netCDF4");
        for (const auto &[reader, lines] : others) {
            ASSERT_EQ(lines.count(nc), 1u) << reader << " did not read " << nc;
            ExpectSame(level4, ByName(lines.at(nc)), reader);
        }
        if (HaveOctaveNetcdf()) {
            ASSERT_EQ(octave.count(nc), 1u) << "Octave did not read " << nc;
            ExpectSame(level4, ByName(octave.at(nc)), "Octave's netcdf package");
        }

        // What the file says it is, and the units the options give.
        const std::string attributes = found.substr(split + 14);
        const RunResult &r4 = level4_runs[i];
        const std::string length = Has(c.options, "-ft") ? "ft" : "m", force = Has(c.options, "-lbs") ? "lbf" : "N";
        const std::string T = Has(c.options, "-global") ? "Fx" : "T"; // a force in either frame
        auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
        std::string history = ARRAYOR_PATH;
        for (const char *arg : {"-in", "run.dat", "-out", "run.nc", "-netcdf"})
            history += std::string(" ") + arg;
        for (const std::string &o : c.options)
            history += " " + o;
        std::vector<std::string> lines = {
            "/ Conventions CF-1.8",
            "/ complete " + yes(r4.status == 0),
            "/ force_unit " + force,
            "/ global " + yes(Has(c.options, "-global")),
            "/ length_unit " + length,
            "/ program arrayor",
            "/ source run.dat",
            "/ title test run",
            "/ totals " + yes(Has(c.options, "-totals")),
            "s " + length + " node",
            T + " " + force + " node",
        };
        // The vertical coordinate says which way it counts: down as a depth where the run measures one.
        const bool depth = (c.run.flags & FLAG_DEPTH) != 0;
        const std::string vertical = depth ? "depth" : "vertical position (up from the run's reference)";
        const std::string change = Has(c.options, "-totals") ? "" : ", change from the static solution";
        if (depth)
            lines.push_back("depth " + length);
        for (const char *z : {"z", "z_t", "z_s"})
            if (std::strcmp(z, "z") == 0 || c.run.dynamic != 0)
                lines.push_back(std::string("~ ") + z + " positive " + (depth ? "down" : "up"));
        lines.push_back("z " + length + " node");
        lines.push_back("~ z long_name " + vertical + ", static solution");
        if (c.run.dynamic != 0) {
            lines.push_back("~ z_t long_name " + vertical + " at the output nodes" + change);
            lines.push_back("~ z_s long_name " + vertical + " in the snapshots" + change);
        }
        if (r4.status != 0) {
            // The line that said how the run ended, without the program's name.
            ASSERT_EQ(r4.err.rfind("arrayor: ", 0), 0u) << r4.err;
            lines.push_back("/ ending " + r4.err.substr(9, r4.err.find('\n') - 9));
        }
        if (c.run.dynamic != 0) {
            lines.push_back(T + "_t " + force + " output_node time");
            lines.push_back(T + "_s " + force + " snapshot_time node");
        }
        if (c.run.dynamic == 2) {
            lines.push_back("surge m buoy_time");
            lines.push_back("roll rad buoy_time");
        }
        lines.insert(lines.end(), c.attributes.begin(), c.attributes.end());
        for (const std::string &line : lines)
            EXPECT_TRUE(HasLine(attributes, line)) << "no line \"" << line << "\" in\n" << attributes;
        // When, and the command line.
        const size_t at = ("\n" + attributes).find("\n/ history ");
        ASSERT_NE(at, std::string::npos) << attributes;
        const std::string when = attributes.substr(at + 10, attributes.find('\n', at) - at - 10);
        EXPECT_TRUE(when.size() > history.size() && when.substr(when.size() - history.size() - 2) == ": " + history)
            << when;
    }
}

class NetCdf : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!ARRAYOR_WRITES_NETCDF)
            GTEST_SKIP() << "this build cannot write NetCDF-4 files (no HDF5)";
        if (!HaveReaders())
            GTEST_SKIP() << "netCDF4, xarray, h5netcdf or ncdump (python3-netcdf4, python3-xarray, python3-h5netcdf, "
                            "netcdf-bin) is not installed: NetCDF files are not read back";
    }
};

TEST_F(NetCdf, EveryReaderFindsTheLevel4Variables)
{
    RunPlan branches = Sample(2, FLAG_STATIC | FLAG_BRANCHES);
    branches.branch_starts = {3};
    const RunPlan plane = Sample(2, FLAG_STATIC | FLAG_TWOD);
    // Cuts of the 3D run: before its first snapshot is whole, and halfway through its records.
    std::vector<Mark> marks;
    const std::string whole = BuildRun(Sample(2), &marks).bytes;
    size_t first_snapshot = 0;
    for (const Mark &m : marks)
        if (m.kind == 's' && first_snapshot == 0)
            first_snapshot = m.begin;
    ASSERT_NE(first_snapshot, 0u);
    const size_t halfway = (first_snapshot + marks.back().begin) / 2;
    // Intervals whose products of doubles are not their decimal counts (3 x 0.05 is not 0.15).
    RunPlan decimal = Sample(2);
    decimal.d.sample_dt = 0.05;
    decimal.d.snap_dt = 0.1;
    decimal.d.buoy_dt = 0.1 + 0.2;

    CompareAll({
        {.what = "3D with buoy", .run = Sample(2)},
        {.what = "3D with branches, compressed", .run = branches, .options = {"-compress"}},
        {.what = "2D", .run = plane, .attributes = {"phi_s rad snapshot_time node", "Mb_t N m output_node time"}},
        {.what = "3D, global",
         .run = Sample(2),
         .options = {"-global"},
         .attributes = {"U_s m s-1 snapshot_time node"}},
        {.what = "3D in lbf and ft",
         .run = Sample(2),
         .options = {"-lbs", "-ft"},
         .attributes = {"Mt_s lbf ft snapshot_time node", "u_t ft s-1 output_node time", "z_t ft output_node time",
                        "Mb lbf ft node", "heave m buoy_time"}},
        {.what = "3D without buoy, totals", .run = Sample(1), .options = {"-totals"}},
        {.what = "static", .run = Sample(0)},
        {.what = "static in N ft", .run = Sample(0), .options = {"-ft"}, .attributes = {"Mt N ft node"}},
        {.what = "cut before its first snapshot", .run = Sample(2), .cut = first_snapshot + 3},
        {.what = "cut halfway, compressed", .run = Sample(2), .options = {"-compress"}, .cut = halfway},
        {.what = "intervals of 0.05, 0.1 and 0.1 + 0.2 s", .run = decimal},
        {.what = "3D up from the reference, global", .run = Upward(Sample(2)), .options = {"-global"}},
        {.what = "2D up from the reference, totals, ft", .run = Upward(plane), .options = {"-totals", "-ft"}},
        {.what = "static up from the reference", .run = Upward(Sample(0))},
    });
}

/* The times of a NetCDF file are counts of the decimal interval: time k is
 * the double nearest k times the shortest decimal of the interval, so that
 * the times typed as text select their records (ds.sel(time=0.15) with an
 * interval of 0.05 s, where 3 x 0.05 is not 0.15 in doubles).  The MAT
 * variable "t" of the Level 4 and version 7.3 files of the same run, and
 * the time columns of tabulor's tables, stay the products of doubles
 * k x dt.  Read by xarray (the decimals with Python's fractions and
 * decimal), SciPy, h5py and Python's csv module; each line of a run says
 * how many times differ from the products of doubles.  The README's two
 * ways of giving the times a date work on the file. */
TEST_F(NetCdf, TimesAreCountsOfTheDecimalInterval)
{
    static const char check[] = R"(
import csv
import sys
from decimal import Decimal
from fractions import Fraction
import h5py
import numpy as np
import pandas
import scipy.io
import xarray

def products(dt, n):
    return [k * dt for k in range(n)]

def column(path, name):
    with open(path, newline="") as fh:
        return [float(row[name]) for row in csv.DictReader(fh)]

for stem in sys.argv[1:]:
    print("==", stem)
    with xarray.open_dataset(stem + ".nc") as ds:
        for axis, step in (("time", "dt"), ("snapshot_time", "snap_dt"), ("buoy_time", "buoy_dt")):
            dt, times = float(ds[step]), ds[axis].values
            n = len(times)
            exact = [float(Fraction(repr(dt)) * k) for k in range(n)]
            typed = [float(str(Decimal(repr(dt)) * k)) for k in range(n)]
            found = ds.indexes[axis].get_indexer(typed)
            print(axis, n, "exact" if times.dtype == np.float64 and list(times) == exact else "inexact",
                  "selected" if list(found) == list(range(n)) else "missed",
                  sum(a != b for a, b in zip(times, products(dt, n))))
        if float(ds.dt) == 0.05:
            picked = ds.sel(time=0.15)
            print("sel time=0.15", repr(float(picked.time)), "record 3" if picked.T_t.equals(ds.T_t.isel(time=3)) else "")
            # The README's two ways of giving the times a date.
            with xarray.open_dataset(stem + ".nc") as dated:
                dated["time"] = pandas.Timestamp("2026-01-01") + pandas.to_timedelta(dated.time.values, unit="s")
                print("dated", dated.time.values[3])
            with xarray.open_dataset(stem + ".nc") as dated:
                dated.time.attrs["units"] = "seconds since 2026-01-01"
                dated = xarray.decode_cf(dated)
                print("decoded", dated.time.values[3])
        dt, snap_dt, n, frames = float(ds.dt), float(ds.snap_dt), ds.sizes["time"], ds.sizes["snapshot_time"]
    level4 = scipy.io.loadmat(stem + ".mat")["t"].ravel()
    print("t level4", "products" if list(level4) == products(dt, n) else "other")
    with h5py.File(stem + "73.mat", "r") as f:
        print("t v7.3", "products" if list(f["t"][()].ravel()) == products(dt, n) else "other")
    print("t table", "products" if column(stem + "-time.csv", "t") == products(dt, n) else "other")
    snapshots = column(stem + "-snap.csv", "t")[::4]  # four nodes to a snapshot
    print("t snapshot table", "products" if snapshots == products(snap_dt, frames) else "other")
)";
    struct Run {
        const char *stem;
        double sample_dt, snap_dt, buoy_dt, duration;
        std::vector<std::string> lines; // besides "t ... products" for each reader of the others
    };
    const std::vector<Run> runs = {
        {"hundredths", 0.05, 0.1, 0.1 + 0.2, 120,
         {"time 2401 exact selected 861", "snapshot_time 1201 exact selected 432",
          "buoy_time 401 exact selected 41", "sel time=0.15 0.15 record 3",
          "dated 2026-01-01T00:00:00.150000000", "decoded 2026-01-01T00:00:00.150000000"}},
        {"thirds", 1.0 / 3, 0.01, 0.5, 30,
         {"time 91 exact selected 30", "snapshot_time 3001 exact selected 407", "buoy_time 61 exact selected 0"}},
    };
    ScratchDir dir;
    std::vector<std::string> args = {"-c", check};
    for (const Run &run : runs) {
        SCOPED_TRACE(run.stem);
        RunPlan plan = Sample(2);
        plan.d = {run.duration, 0, run.sample_dt, run.snap_dt, run.buoy_dt, {2, 4}};
        const std::string stem = run.stem;
        ASSERT_TRUE(BuildRun(plan).save_plain(dir / (stem + ".dat")));
        for (const std::vector<std::string> &options :
             {std::vector<std::string>{"-out", stem + ".nc", "-netcdf"}, {"-out", stem + ".mat"},
              {"-out", stem + "73.mat", "-v7.3"}}) {
            std::vector<std::string> convert = {"-in", stem + ".dat"};
            convert.insert(convert.end(), options.begin(), options.end());
            const RunResult r = Arrayor(convert, dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const RunResult t = RunProgram(TABULOR_PATH, {"-in", stem + ".dat", "-csv", "-variables", "T", "-time",
                                                      stem + "-time.csv", "-snap", stem + "-snap.csv"},
                                       dir.path);
        ASSERT_EQ(t.status, 0) << t.err;
        args.push_back(dir / stem);
    }
    const RunResult r = Python(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> found = PerFile(r.out);
    for (const Run &run : runs) {
        SCOPED_TRACE(run.stem);
        ASSERT_EQ(found.count(dir / run.stem), 1u) << r.out;
        const std::string &lines = found.at(dir / run.stem);
        std::vector<std::string> expected = run.lines;
        for (const char *reader : {"level4", "v7.3", "table", "snapshot table"})
            expected.push_back(std::string("t ") + reader + " products");
        for (const std::string &line : expected)
            EXPECT_TRUE(HasLine(lines, line)) << "no line \"" << line << "\" in\n" << lines;
    }
}

/* The layout for reading a part at a time: a snapshot variable chunked by
 * whole snapshots, a time series and buoy channel by one output node's
 * block of the samples found, the rest contiguous; with -compress only the
 * chunked data go through the shuffle and deflate filters.  The name
 * derived from the input's ends in ".nc", and ncdump reads the header. */
TEST_F(NetCdf, ChunksFiltersAndHeader)
{
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(2)).save_plain(dir / "run.dat"));
    RunResult r = Arrayor({"-in", "run.dat", "-netcdf"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "in:  run.dat\nout: run.nc\n");
    r = Arrayor({"-in", "run.dat", "-out", "z.nc", "-netcdf", "-compress"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;

    // Samples: 3 of 2 output nodes and 5 of the buoy, each axis its own block.
    const std::vector<std::string> whole = {"s contiguous", "depth contiguous", "T contiguous"};
    const std::vector<std::string> chunked = {"T_s chunked 1 4", "z_s chunked 1 4", "T_t chunked 1 3",
                                              "Mb_t chunked 1 3", "surge chunked 5"};
    const std::map<std::string, std::string> layouts = NcCheck("--layout", {dir / "run.nc", dir / "z.nc"});
    for (const char *file : {"run.nc", "z.nc"}) {
        SCOPED_TRACE(file);
        const bool compressed = std::strcmp(file, "z.nc") == 0;
        ASSERT_EQ(layouts.count(dir / file), 1u);
        const std::string &found = layouts.at(dir / file);
        std::vector<std::string> lines = whole;
        for (const std::string &line : chunked)
            lines.push_back(line + (compressed ? " shuffle zlib 4" : ""));
        // The time coordinates grow with the records too, and are not compressed.
        lines.push_back("time chunked 3");
        lines.push_back("snapshot_time chunked 3");
        lines.push_back("buoy_time chunked 5");
        for (const std::string &line : lines)
            EXPECT_TRUE(HasLine(found, line)) << "no line \"" << line << "\" in\n" << found;
    }

    if (access("/usr/bin/ncdump", X_OK) != 0) {
        std::printf("ncdump is not installed: the header is not read with it\n");
        return;
    }
    const RunResult h = RunProgram("/usr/bin/ncdump", {"-h", dir / "run.nc"});
    ASSERT_EQ(h.status, 0) << h.err;
    for (const char *line :
         {"dimensions:", "\tnode = 4 ;", "\toutput_node = 2 ;", "\ttime = UNLIMITED ; // (3 currently)",
          "\tsnapshot_time = UNLIMITED ; // (3 currently)", "\tbuoy_time = UNLIMITED ; // (5 currently)",
          "\tdouble T_s(snapshot_time, node) ;", "\t\t:Conventions = \"CF-1.8\" ;"})
        EXPECT_TRUE(HasLine(h.out, line)) << "no line \"" << line << "\" in\n" << h.out;
}

/* Frames that fill two and a half batches (framebatch.h), appended a batch
 * at a time: the NetCDF file, plain and compressed, holds the Level 4
 * file's variables bit for bit, for the whole run and for the run cut short
 * in its second batch (compared whole arrays at a time, by nccheck.py
 * --compare: the text of every value would be slow at this size). */
TEST_F(NetCdf, FramesOfSeveralBatchesAreTheLevel4Frames)
{
    const SeveralBatches batches = SeveralBatchesOfFrames();
    const std::string &whole = batches.whole;
    const size_t cut_at = batches.cut_at;
    ScratchDir dir;
    std::vector<std::string> pairs; // Level 4 file, NetCDF file, ...
    for (const std::string &bytes : {whole, whole.substr(0, cut_at)}) {
        const std::string run = bytes.size() == whole.size() ? "whole" : "cut";
        SCOPED_TRACE(run);
        WriteFile(dir / (run + ".dat"), bytes);
        const RunResult r4 = Arrayor({"-in", run + ".dat", "-out", run + ".mat"}, dir.path);
        EXPECT_EQ(r4.status, run == "whole" ? 0 : 1) << r4.err;
        EXPECT_GT(ReadFile(dir / (run + ".mat")).size(), FrameBatcher::BATCH_BYTES * (run == "whole" ? 2 : 1));
        for (const std::string options : {"", "-compress"}) {
            const std::string nc = run + (options.empty() ? ".nc" : "-z.nc");
            std::vector<std::string> args = {"-in", run + ".dat", "-out", nc, "-netcdf"};
            if (!options.empty())
                args.push_back(options);
            const RunResult r = Arrayor(args, dir.path);
            EXPECT_EQ(r.status, r4.status);
            EXPECT_EQ(r.err, r4.err);
            pairs.push_back(dir / (run + ".mat"));
            pairs.push_back(dir / nc);
        }
    }
    const std::map<std::string, std::string> differences = NcCheck("--compare", pairs);
    EXPECT_EQ(differences.size(), pairs.size() / 2);
    for (const auto &[nc, lines] : differences)
        EXPECT_EQ(lines, "") << nc;
}

// Mistakes with -netcdf are refused in words of their own before any file is made.
TEST_F(NetCdf, RefusalsComeBeforeAnyFile)
{
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(2)).save_plain(dir / "run.dat"));
    RunResult r = Arrayor({"-in", "run.dat", "-out", "/dev/null", "-netcdf"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: cannot write a NetCDF-4 file to /dev/null: it is not a regular file\n");
    // Two formats: the line, then the usage text.
    r = Arrayor({"-in", "run.dat", "-out", "run.nc", "-v7.3", "-netcdf"}, dir.path);
    EXPECT_EQ(r.status, 1);
    const std::string usage = Arrayor({"--help"}, dir.path).out;
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(r.err, "arrayor: -v7.3 and -netcdf cannot be given together\n\n" + usage);
    EXPECT_EQ(ListDir(dir.path), std::vector<std::string>{"run.dat"});
}

// A build without HDF5 refuses -netcdf in one line, before any file is made.
TEST(NetCdfWithoutHdf5, IsRefusedInOneLine)
{
    if (ARRAYOR_WRITES_NETCDF)
        GTEST_SKIP() << "this build writes NetCDF-4 files";
    ScratchDir dir;
    ASSERT_TRUE(BuildRun(Sample(2)).save_plain(dir / "run.dat"));
    const RunResult r = Arrayor({"-in", "run.dat", "-out", "run.nc", "-netcdf"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arrayor: this build cannot write NetCDF-4 files (it was built without HDF5)\n");
    EXPECT_EQ(ListDir(dir.path), std::vector<std::string>{"run.dat"});
}

} // namespace
