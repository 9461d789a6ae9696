/*
 * arrayor: converts tether results files into MAT-files: Level 4 by
 * default, version 7.3 (HDF5) with "-v7.3"; or into NetCDF-4 files with
 * "-netcdf".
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
 * output is created: the options, what the format asked for refuses
 * (-compress where it does not compress, a build that cannot write it, an
 * output that is not a regular file where it needs one), every output name
 * (its folder, that no two inputs give one output, that no output is an
 * input).  A mistake there converts nothing.  Each MAT-file is then
 * written aside and renamed onto its name only when complete (outfile.h), so an existing file is never
 * lost to a failure or a kill.  An input that cannot be converted is
 * reported on standard error and the remaining inputs are still converted;
 * a run whose records end early is converted as far as it goes and
 * reported.  The exit status is 1 when any input failed or ended early.
 *
 * This file is the command line, the output names and the loop over the
 * inputs, whatever the file format.  Which variables a run becomes is the
 * run's layout (layout/runlayout.h, made from the reader's record by
 * layout/fromresult.h); how a format lays them out in its file is its
 * sink's (sinks/sink.h: Level 4 in sinks/level4/, version 7.3 and NetCDF-4
 * in sinks/hdf5/).  The driver knows the formats through their table
 * (formats.h) only: the options that choose one, what each refuses, and
 * the sink it makes.
 */
#include "basename.h"
#include "errtxt.h"
#include "formats.h"
#include "layout/framebatch.h"
#include "layout/fromresult.h"
#include "options.h"
#include "outfile.h"
#include "progress.h"
#include "results.h"
#include "sinks/sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

// Longest file name accepted, input or output.
constexpr size_t NAME_LIMIT = 255;

namespace {

// The options of the formats that compress: "-v7.3", or "-a or -b".
std::string CompressingOptions()
{
    std::string options;
    for (const MatFormat &f : MatFormats())
        if (f.compresses && f.option != nullptr)
            options += (options.empty() ? "-" : " or -") + std::string(f.option);
    return options;
}

/* The usage text: the options of every run, then a line per format option
 * (from the table of formats) and the line of -compress, which names them. */
const std::string &UsageText()
{
    static const std::string text = [] {
        std::string t = "usage: arrayor [-in model_results_file] [-out matlab_output_file]\n"
                        "   -global       rotate results into global (XYZ) coordinates (default=off)\n"
                        "   -totals       present results as dynamic + static value (default=off)\n"
                        "   -lbs          convert force units from N to lbf (default=off)\n"
                        "   -ft           convert length units from m to ft (default=off)\n"
                        "   -twoD         use 2D transformation formulas and skip 3D info (default=on)\n";
        auto line = [&t](const std::string &option, const std::string &help) {
            t += "   " + option + std::string(option.size() < 14 ? 14 - option.size() : 1, ' ') + help + "\n";
        };
        for (const MatFormat &f : MatFormats())
            if (f.option != nullptr)
                line(std::string("-") + f.option, f.help);
        line("-compress", "with " + CompressingOptions() + ", compress the snapshots and time series (default=off)");
        t += "   -salvage      convert a damaged file all the same (default=off)\n";
        return t;
    }();
    return text;
}

/* The history of a file made now by this command line: the time (UTC, as
 * ISO 8601 writes it) and the arguments, each quoted for a shell when it
 * holds anything but letters, digits and "-_./=+,:@%". */
std::string History(int argc, char **argv)
{
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    struct tm utc {};
    if (gmtime_r(&now, &utc) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(when) + ":";
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789-_./=+,:@%") == std::string::npos;
        line += " ";
        if (plain) {
            line += arg;
            continue;
        }
        line += "'";
        for (char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += "'";
    }
    return line;
}

// Writes a command-line message and the usage text; the caller ends with 1.
int usage(const std::string &msg)
{
    std::fprintf(stderr, "%s: %s\n\n%s", ProgramName(), msg.c_str(), UsageText().c_str());
    return 1;
}

} // namespace

/* ---- One conversion ----
 *
 * The file is read once.  The reader tells of the header (to check that
 * "-global" can be honoured), of the start of the records (the run's
 * layout is made, the output begun and, for a dynamic run, the dynamic
 * variables laid out; a static run's start is its end) and of every
 * snapshot frame (gathered into batches for the sink).  The sink
 * (sinks/sink.h) takes each step in its format, from the layout and the
 * batches alone.
 */

// One conversion, shared with the reader's events.
struct Conversion {
    const char *resname;
    const OutputTarget *target;
    struct stat input;
    bool global;
    RunFacts facts;                // what the conversion is, for the formats that say it
    std::unique_ptr<Sink> sink;    // gives up, when it goes, a file never committed
    ResultsInput *in = nullptr;    // what the reader reads
    RunLayout layout;              // the run's variables, once the headers are read
    FrameBatcher frames;           // the frames gathered for the sink
    bool held = false;             // the sink takes every frame at the end
};

namespace {

// Called by the reader once the header is read, before any data.
int CheckHeader(const Result *res, const Conversion &cv)
{
    if (cv.global && res->output_map[MAP_EULER] == 0) {
        error("cannot rotate into global coordinates without Euler information in %s", cv.resname);
        return 1;
    }
    return 0;
}

/* Called by the reader at the start of the records: makes the run's
 * layout, opens the output and, for a dynamic run (once the dynamic header
 * is read), lays out the dynamic variables and gets ready for the frames. */
int Begin(const Result *res, Conversion &cv)
{
    cv.layout = LayoutOf(res, cv.facts, res->dynamic ? InputBound(res, cv.in) : std::nullopt);
    if (!cv.sink->Open(*cv.target, cv.layout))
        return 1;
    if (!cv.layout.dynamic)
        return 0;
    FrameTaking taking = FrameTaking::batches;
    if (!cv.sink->BeginDynamic(cv.layout, &taking))
        return 1;
    cv.held = taking == FrameTaking::at_end;
    if (cv.held) {
        cv.frames.Hold(cv.layout.slots, cv.layout.npoints, cv.resname);
        return 0;
    }
    return cv.frames.Batch(
               cv.layout.slots, cv.layout.npoints, cv.layout.Expected().frames,
               [&cv](const FrameBatch &batch) { return cv.sink->Frames(batch); }, cv.resname)
               ? 0
               : 1;
}

/* Converts the results file resname into the MAT-file of target, in
 * `format`.  Returns 0 when the MAT-file was written completely from a
 * complete run, 1 otherwise (after reporting why).  A run that ends early
 * is converted as far as it goes, committed and reported; any other
 * failure leaves the name as it was. */
int SolutionToMatlab(const char *resname, const OutputTarget &target, const MatFormat &format, bool compress,
                     const RunFacts &facts, bool salvage)
{
    Conversion cv{resname, &target, {}, facts.global, facts, MakeSink(format, compress), nullptr, {}, {}, false};
    if (cv.sink == nullptr) {
        error("could not allocate memory");
        return 1;
    }
    cv.facts.source = resname;
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput(resname, &cv.input));
    if (!in) {
        error("could not open input file for reading: %s: %s", resname, std::strerror(errno));
        return 1;
    }
    cv.in = in.get();
    SetResultsName(resname);

    // Totals on: the static solution is subtracted below if changes are
    // wanted.  The frames come in the form asked for.
    const ReadOptions options{
        .global = facts.global, .totals = true, .lbs = facts.lbs, .ft = facts.ft, .frame_totals = facts.totals};
    ReadEvents events;
    events.header = [&cv](Result &res, QuantityRows &) { return CheckHeader(&res, cv); };
    events.begin = [&cv](Result &res) { return Begin(&res, cv); };
    // The frame in the record's arrays, wherever they are now.
    events.frame = [&cv](Result &res, int) { return cv.frames.Take(FrameValues(cv.layout, &res)) ? 0 : 1; };
    // On a terminal, a line that shows how far a long reading has come.
    ProgressLine progress(in.get(), resname);
    if (progress.active())
        events.progress = [&progress](long long records) { progress.Tick(records); };
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFile(in.get(), options, &events));
    progress.Clear();
    if (!res)
        return 1; // the reader, or an event, has said why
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
    // The record was read with totals on, so it is never already in change form.
    if (!facts.totals && RemoveStatic(res.get()) != 0) {
        error("%s: dynamic values are already changes from the static solution", resname);
        return 1;
    }
    if (cv.layout.dynamic) {
        // The last batch, not full; then the counts found and the series.
        if (!cv.held && !cv.frames.Flush())
            return 1;
        TakeFound(cv.layout, res.get());
        const FrameBatch held = cv.held ? cv.frames.Held() : FrameBatch{};
        if (!cv.sink->FinishDynamic(cv.layout, cv.held ? &held : nullptr))
            return 1;
    }
    if (!cv.sink->Commit(ending))
        return 1;
    // The output is in place: the input's close cannot take it back, but
    // a failure there is said.
    int status = 0;
    res.reset();
    if (const int err = CloseResultsInput(in.release()); err != 0) {
        error("could not close input file %s: %s (%s is written)", resname, std::strerror(err), target.name.c_str());
        status = 1;
    }
    // A run cut short gives what it holds, and says so.
    if (!ending.empty()) {
        error("%s", ending.c_str());
        status = 1;
    }
    return status;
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

/* Works out every output name (outname, or an input's stem and the
 * format's suffix) and checks, before any file is touched, that each can
 * be written, that no two inputs give one output and that no output is an
 * input.  Returns 1 after reporting the first mistake. */
int PlanJobs(const std::vector<std::string> &inputs, const char *outname, const char *suffix, std::vector<Job> &jobs)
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
            job.matname = stem.c_str() + std::string(suffix);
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
    if (bool written; AnswerHelpOrVersion(argc, argv, UsageText().c_str(), RESULTS_VERSION, &written))
        return written ? 0 : 1;

    // "-twoD" is read and checked, but the results file says whether a run
    // is two- or three-dimensional.  The options that choose a format come
    // from the table of formats, between those of every run and -compress.
    int global = 0, twoD = 1, lbs = 0, ft = 0, totals = 0, compress = 0, salvage = 0;
    const std::span<const MatFormat> formats = MatFormats();
    std::vector<int> chosen(formats.size(), 0); // each format's option
    struct Boolean {
        std::string name;
        int *flag;
    };
    std::vector<Boolean> booleans = {{"global", &global}, {"twoD", &twoD}, {"lbs", &lbs}, {"ft", &ft},
                                     {"totals", &totals}};
    for (size_t i = 0; i < formats.size(); i++)
        if (formats[i].option != nullptr)
            booleans.push_back({formats[i].option, &chosen[i]});
    booleans.push_back({"compress", &compress});
    booleans.push_back({"salvage", &salvage});
    std::vector<std::string> words = {"-in", "-out"};
    for (const Boolean &b : booleans) {
        words.push_back("-" + b.name);
        words.push_back("+" + b.name);
    }
    std::vector<const char *> word_list;
    for (const std::string &w : words)
        word_list.push_back(w.c_str());
    // A misspelled option is named before anything is missed for want of it.
    if (!ReportUnknownOptions(argc, argv, word_list))
        return 1;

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

    for (const Boolean &b : booleans)
        if (GetBooleanOption(argc, argv, b.name.c_str(), b.flag) < 0)
            return usage("error in " + b.name + " boolean option");
    // What no option took is a mistake, reported before any file is touched.
    if (!ReportUnusedArgs(argc, argv, word_list))
        return 1;

    // The format asked for (the first entry unless an option chose another),
    // and what it refuses, all before any file is touched.
    const MatFormat *format = &formats[0];
    for (size_t i = 0; i < formats.size(); i++) {
        if (!chosen[i])
            continue;
        if (format->option != nullptr)
            return usage(std::string("-") + format->option + " and -" + formats[i].option +
                         " cannot be given together");
        format = &formats[i];
    }
    if (compress && !format->compresses)
        return usage("-compress needs " + CompressingOptions() + " (a " + format->noun + " is not compressed)");
    if (std::string why; !Available(*format, &why)) {
        if (why.empty())
            error("this build cannot write %ss (it was built without %s)", format->noun, format->needs);
        else
            error("cannot write %ss: %s", format->noun, why.c_str());
        return 1;
    }
    std::vector<Job> jobs;
    if (PlanJobs(inputs, have_out > 0 ? outname.c_str() : nullptr, format->suffix, jobs) != 0)
        return 1;
    // A format that seeks in its file (HDF5 does) cannot write to a pipe or a device.
    for (const Job &job : jobs) {
        if (format->regular_file_only && job.target.direct) {
            error("cannot write a %s to %s: it is not a regular file", format->noun, job.matname.c_str());
            return 1;
        }
    }
    RunFacts facts;
    facts.history = History(argc, argv);
    facts.program = ProgramName();
    facts.version = RESULTS_VERSION;
    facts.global = global != 0;
    facts.totals = totals != 0;
    facts.lbs = lbs != 0;
    facts.ft = ft != 0;
    int status = 0;
    for (const Job &job : jobs) {
        if (job.derived) {
            std::fprintf(stderr, "in:  %s\n", job.resname.c_str());
            std::fprintf(stderr, "out: %s\n", job.matname.c_str());
        }
        if (SolutionToMatlab(job.resname.c_str(), job.target, *format, compress != 0, facts, salvage != 0) != 0)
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
