/*
 * arrayor: converts tether results files into MATLAB Level 4 MAT-files.
 *
 * Each results file named after "-in" becomes one MAT-file, named after the
 * input ("runs/run1.dat" -> "runs/run1.mat") unless "-out" names it.  Every
 * quantity becomes one named real matrix of doubles: the depth, the branch
 * table, vectors over the nodes for the static solution, samples by output
 * nodes for the time series, nodes by snapshots for the snapshots, the
 * sampling vectors and the buoy motion.
 *
 * The converter does no physics and no unit conversion of its own: it asks
 * the results reader for the units and the form (whole values or changes
 * from the static solution) that the options select, and writes what it is
 * given.
 *
 * Everything that can be checked before reading is checked before any
 * output is created: the options, every output name (its folder, that no
 * two inputs give one output, that no output is an input).  A mistake there
 * converts nothing.  Each MAT-file is then written aside and renamed onto
 * its name only when complete (outfile.h), so an existing file is never
 * lost to a failure or a kill.  An input that cannot be converted is
 * reported on standard error and the remaining inputs are still converted;
 * a run whose records end early is converted as far as it goes and
 * reported.  The exit status is 1 when any input failed or ended early.
 *
 * This file is the command line, the output names and the loop over the
 * inputs, whatever the file format; which variables a run becomes is
 * variables.cpp's, and how they are laid out in a Level 4 file level4.cpp's.
 */
#include "basename.h"
#include "errtxt.h"
#include "level4.h"
#include "level73.h"
#include "options.h"
#include "outfile.h"
#include "results.h"
#include "variables.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

// Longest file name accepted, input or output.
constexpr size_t NAME_LIMIT = 255;

namespace {

const char usage_msg[] =
    "usage: arrayor [-in model_results_file] [-out matlab_output_file]\n"
    "   -global       rotate results into global (XYZ) coordinates (default=off)\n"
    "   -totals       present results as dynamic + static value (default=off)\n"
    "   -lbs          convert force units from N to lbf (default=off)\n"
    "   -ft           convert length units from m to ft (default=off)\n"
    "   -twoD         use 2D transformation formulas and skip 3D info (default=on)\n"
    "   -v7.3         write a version 7.3 (HDF5) MAT-file, read a part at a time (default=off)\n"
    "   -compress     with -v7.3, compress the snapshots and time series (default=off)\n"
    "   -salvage      convert a damaged file all the same (default=off)\n";

// Writes a command-line message and the usage text; the caller ends with 1.
int usage(const char *msg)
{
    std::fprintf(stderr, "%s: %s\n\n%s", ProgramName(), msg, usage_msg);
    return 1;
}

} // namespace

/* ---- One conversion ----
 *
 * The file is read once.  The reader calls back at the header (to check
 * that "-global" can be honoured), at the dynamic header (the output is
 * begun and the dynamic variables laid out) and with every snapshot frame
 * (handed to the file format); a static run's output is begun once the
 * reading is done.
 */

// The file format asked for.
struct Format {
    bool v73 = false;      // version 7.3 (HDF5) instead of Level 4
    bool compress = false; // version 7.3: shuffle and deflate the chunked variables
};

// The MAT-file being written, in either format.
struct MatWriter {
    Format format;
    Level4 level4;
    Level73 level73;
};

// One conversion, shared with the reader's callbacks.
struct Conversion {
    const char *resname;
    const OutputTarget *target;
    struct stat input;
    int global;
    MatWriter file;
};

namespace {

/* The steps of writing a MAT-file, each handed to the format's module (see
 * level4.h and level73.h); false once the conversion cannot go on. */
bool OpenMat(MatWriter &w, const OutputTarget &target, const char *resname, std::vector<Variable> statics)
{
    if (w.format.v73)
        return Level73Open(w.level73, target, resname, w.format.compress, statics);
    return Level4Open(w.level4, target, resname, std::move(statics));
}

bool BeginMatDynamic(MatWriter &w, const Result *res, int global, bool series, bool snapshots, const Counts &promised,
                     const std::optional<Counts> &bound)
{
    if (w.format.v73)
        return Level73BeginDynamic(w.level73, res, global, series, snapshots);
    return Level4BeginDynamic(w.level4, res, global, series, snapshots, promised, bound);
}

bool MatFrame(MatWriter &w, const Result *res, int k)
{
    return w.format.v73 ? Level73Frame(w.level73, res, k) : Level4Frame(w.level4, res, k);
}

bool FinishMatDynamic(MatWriter &w, const Result *res, const Counts &found)
{
    return w.format.v73 ? Level73FinishDynamic(w.level73, res, found) : Level4FinishDynamic(w.level4, res, found);
}

bool CommitMat(MatWriter &w) { return w.format.v73 ? Level73Commit(w.level73) : Level4Commit(w.level4); }

/* The most records of each kind the rest of the input can hold (the
 * reader's bound on the data of its input: a plain file holds no more bytes
 * than its size, a gzip file no more than 1032 times its size), so a small
 * file that promises millions of snapshots is laid out for only what it
 * could hold.  None when its size is not known (not a regular file). */
std::optional<Counts> InputBound(const Result *res)
{
    const long long most = ResultsInputMostData(ResultsSource(res));
    if (most < 0)
        return std::nullopt;
    const long long at = ResultsInputOffset(ResultsSource(res));
    const unsigned long long room = at >= 0 && at < most ? static_cast<unsigned long long>(most - at) : 0;
    const unsigned long long values = static_cast<unsigned long long>(res->numvars) * sizeof(double);
    auto fit = [room](unsigned long long record_bytes) {
        return static_cast<int>(std::min<unsigned long long>(INT_MAX, room / record_bytes));
    };
    return Counts{fit(1 + static_cast<unsigned long long>(res->num_output_nodes) * values),
                  fit(1 + static_cast<unsigned long long>(res->npoints) * values), fit(1 + 6 * sizeof(double))};
}

// Called by the reader once the header is read, before any data.
int CheckHeader(Result *res, void *arg)
{
    const Conversion &cv = *static_cast<Conversion *>(arg);
    if (cv.global && res->output_map[MAP_EULER] == 0) {
        error("cannot rotate into global coordinates without Euler information in %s", cv.resname);
        return 1;
    }
    return 0;
}

// What a dynamic run has.
bool HasSeries(const Result *res) { return res->nsamples != 0 && res->num_output_nodes != 0; }
bool HasSnapshots(const Result *res) { return res->snap_dt != 0 && res->nsteps != 0; }

/* Called by the reader once the dynamic header is read: opens the output
 * and lays out the dynamic variables. */
int BeginDynamic(Result *res, void *arg)
{
    Conversion &cv = *static_cast<Conversion *>(arg);
    if (!OpenMat(cv.file, *cv.target, cv.resname, StaticVariables(res, cv.global)))
        return 1;
    const bool series = HasSeries(res), snapshots = HasSnapshots(res);
    const Counts promised = {series ? res->nsamples : 0, snapshots ? res->nsteps : 0,
                             res->buoy_dt > 0 ? res->nbuoy : 0};
    return BeginMatDynamic(cv.file, res, cv.global, series, snapshots, promised, InputBound(res)) ? 0 : 1;
}

// Called by the reader with snapshot k in the current arrays.
int TakeFrame(Result *res, int k, void *arg)
{
    Conversion &cv = *static_cast<Conversion *>(arg);
    return MatFrame(cv.file, res, k) ? 0 : 1;
}

/* Converts the results file resname into the MAT-file of target.  Returns
 * 0 when the MAT-file was written completely from a complete run, 1
 * otherwise (after reporting why).  A run that ends early is converted as
 * far as it goes, committed and reported; any other failure leaves the
 * name as it was. */
int SolutionToMatlab(const char *resname, const OutputTarget &target, const Format &format, int global, int lbs,
                     int ft, int totals, bool salvage)
{
    Conversion cv{resname, &target, {}, global, {}};
    cv.file.format = format;
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput(resname, &cv.input));
    if (!in) {
        error("could not open input file for reading: %s: %s", resname, std::strerror(errno));
        return 1;
    }
    SetResultsName(resname);

    // Totals on: the static solution is subtracted below if changes are
    // wanted.  The frames come in the form asked for.
    const FrameHook hook = {totals, BeginDynamic, TakeFrame, &cv, CheckHeader};
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFileHooked(in.get(), global, 1, lbs, ft, &hook));
    if (!res)
        return 1; // the reader, or a callback, has said why
    // Damaged data gives nothing unless it is salvaged (the file begun is
    // given up), and then what was skipped is not worth a word.
    const std::string ending = RunEndLine(res.get(), resname, salvage);
    for (const std::string &line : SkippedRecords(res.get()))
        if (!res->damaged || salvage)
            error("%s: %s", resname, line.c_str());
    if (res->damaged && !salvage) {
        error("%s", ending.c_str());
        return 1;
    }
    // A dynamic run's output was begun by BeginDynamic, a static run's is begun here.
    if (!res->dynamic && !OpenMat(cv.file, target, resname, StaticVariables(res.get(), global)))
        return 1;

    // The record was read with totals on, so it is never already in change form.
    if (!totals && RemoveStatic(res.get()) != 0) {
        error("%s: dynamic values are already changes from the static solution", resname);
        return 1;
    }
    if (res->dynamic) {
        const Counts found = {HasSeries(res.get()) ? res->samples_found : 0,
                              HasSnapshots(res.get()) ? res->frames_found : 0,
                              res->buoy_dt > 0 ? res->buoy_found : 0};
        if (!FinishMatDynamic(cv.file, res.get(), found))
            return 1;
    }
    if (!CommitMat(cv.file))
        return 1;
    // A run cut short gives what it holds, and says so.
    if (!ending.empty()) {
        error("%s", ending.c_str());
        return 1;
    }
    return 0;
}

} // namespace

/* ---- The command line ---- */


// One input and the MAT-file it becomes.
struct Job {
    std::string resname, matname;
    bool derived; // matname comes from resname, not from "-out"
    OutputTarget target;
};

namespace {

/* Works out every output name and checks, before any file is touched, that
 * each can be written, that no two inputs give one output and that no
 * output is an input.  Returns 1 after reporting the first mistake. */
int PlanJobs(const std::vector<std::string> &inputs, const char *outname, std::vector<Job> &jobs)
{
    for (const std::string &input : inputs) {
        if (input.size() > NAME_LIMIT) {
            error("input file name longer than %zu characters: %s", NAME_LIMIT, input.c_str());
            return 1;
        }
        Job job{input, outname != nullptr ? outname : "", outname == nullptr, {}};
        if (job.derived) {
            std::string stem = input;
            Basename(stem.data());
            job.matname = stem.c_str() + std::string(".mat");
        }
        if (job.matname.size() > NAME_LIMIT) {
            error("output file name longer than %zu characters: %s", NAME_LIMIT, job.matname.c_str());
            return 1;
        }
        jobs.push_back(job);
    }
    for (Job &job : jobs) {
        std::string why;
        if (!ResolveOutput(job.matname, &job.target, &why)) {
            error("could not open output file for writing: %s: %s", job.matname.c_str(), why.c_str());
            return 1;
        }
    }
    // Each input's identity, looked up once: null for one that is not there.
    std::vector<struct stat> stats(inputs.size());
    std::vector<const struct stat *> found(inputs.size(), nullptr);
    for (size_t i = 0; i < inputs.size(); i++)
        if (stat(inputs[i].c_str(), &stats[i]) == 0)
            found[i] = &stats[i];
    for (size_t j = 0; j < jobs.size(); j++) {
        for (size_t i = 0; i < inputs.size(); i++) {
            if (inputs[i] == jobs[j].matname || (found[i] != nullptr && TargetIsFile(jobs[j].target, *found[i]))) {
                error("input and output are the same file: %s", inputs[i].c_str());
                return 1;
            }
        }
        for (size_t k = 0; k < j; k++) {
            if (SameTarget(jobs[k].target, jobs[j].target)) {
                error("%s and %s would both be written to %s", jobs[k].resname.c_str(), jobs[j].resname.c_str(),
                      jobs[j].matname.c_str());
                return 1;
            }
        }
    }
    return 0;
}

} // namespace

namespace {

// The program, from the command line to its exit status.
int Run(int argc, char **argv)
{
    if (bool written; AnswerHelpOrVersion(argc, argv, usage_msg, RESULTS_VERSION, &written))
        return written ? 0 : 1;

    std::vector<std::string> inputs;
    const int ninputs = GetStringOption(argc, argv, "in", &inputs);
    if (ninputs <= 0)
        return usage("must specify an input file (-in)");

    std::string outname;
    const int have_out = GetSoloStringOption(argc, argv, "out", &outname);
    if (have_out < 0)
        return usage("error in output file parameter (-out)");
    if (have_out > 0) {
        if (ninputs > 1)
            return usage("cannot specify an output name with multiple input files");
        if (inputs[0] == outname)
            return usage("input and output file names must be different");
    }

    // "-twoD" is read and checked, but the results file says whether a run
    // is two- or three-dimensional.
    int global = 0, twoD = 1, lbs = 0, ft = 0, totals = 0, v73 = 0, compress = 0, salvage = 0;
    const struct {
        const char *name;
        int *flag;
        const char *message;
    } booleans[] = {
        {"global", &global, "error in global boolean option"},
        {"twoD", &twoD, "error in twoD boolean option"},
        {"lbs", &lbs, "error in lbs boolean option"},
        {"ft", &ft, "error in ft boolean option"},
        {"totals", &totals, "error in totals boolean option"},
        {"v7.3", &v73, "error in v7.3 boolean option"},
        {"compress", &compress, "error in compress boolean option"},
        {"salvage", &salvage, "error in salvage boolean option"},
    };
    for (const auto &b : booleans)
        if (GetBooleanOption(argc, argv, b.name, b.flag) < 0)
            return usage(b.message);
    // What no option took is a mistake, reported before any file is touched.
    if (!ReportUnusedArgs(argc, argv,
                          {"-in", "-out", "-global", "+global", "-twoD", "+twoD", "-lbs", "+lbs", "-ft", "+ft",
                           "-totals", "+totals", "-v7.3", "+v7.3", "-compress", "+compress", "-salvage", "+salvage"}))
        return 1;
    if (compress && !v73)
        return usage("-compress needs -v7.3 (a Level 4 MAT-file is not compressed)");
    if (v73 && !Level73Available()) {
        error("this build cannot write version 7.3 MAT-files (it was built without HDF5)");
        return 1;
    }
    const Format format{v73 != 0, compress != 0};

    std::vector<Job> jobs;
    if (PlanJobs(inputs, have_out > 0 ? outname.c_str() : nullptr, jobs) != 0)
        return 1;
    // HDF5 writes a file by name and seeks in it: a pipe or a device cannot take one.
    for (const Job &job : jobs) {
        if (format.v73 && job.target.direct) {
            error("cannot write a version 7.3 MAT-file to %s: it is not a regular file", job.matname.c_str());
            return 1;
        }
    }
    int status = 0;
    for (const Job &job : jobs) {
        if (job.derived) {
            std::fprintf(stderr, "in:  %s\n", job.resname.c_str());
            std::fprintf(stderr, "out: %s\n", job.matname.c_str());
        }
        if (SolutionToMatlab(job.resname.c_str(), job.target, format, global, lbs, ft, totals, salvage != 0) != 0)
            status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    SetProgramName("arrayor");
    CatchSignalsForOutputs();
    /* Memory that cannot be had anywhere ends the run with one line; the
     * file begun is given up as the stack unwinds. */
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc &) {
        error("could not allocate memory");
        return 1;
    }
}
