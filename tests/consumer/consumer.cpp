/*
 * consumer: a small program of the solver's side, built against the
 * installed results library the way another project builds one (see
 * CMakeLists.txt beside it and run.sh, which builds it from an installed
 * tree and runs it on the bundled example).
 *
 *     consumer RESULTS_FILE
 *
 * It goes through the public headers only, as installed: it reads the run
 * once, taking each snapshot frame as the reader passes it, and says what
 * the run holds and the largest tension of its snapshots; then, on the
 * solver's side, it compiles a nonlinear tension law T(e) = EA e (1 + e)
 * and its two derivatives into byte code, and finds the strain at which
 * the line carries the top node's static tension.  The law's answer is
 * checked against that tension, so a library that builds and links but
 * evaluates wrongly fails here too.  Exit status 0 when all went well, 1
 * after a line on standard error saying what did not.
 */
#include "code.h"
#include "errtxt.h"
#include "results.h"
#include "tension.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {

constexpr double EA = 1e8; // the axial stiffness of the law, N

// Emits one formula (the emitter's calls in emit) and keeps a copy of it;
// null when emission or the copy failed.
template <class Emit>
Code Compile(Emit emit)
{
    SetIP(0);
    emit();
    EmitCode(opHalt);
    if (EmitFailed())
        return nullptr;
    return CopyCode(InCore);
}

// The releases of a formula copy.
struct CodeFree {
    void operator()(instruction *code) const { FreeCode(code); }
};
using OwnCode = std::unique_ptr<instruction, CodeFree>;

} // namespace

int main(int argc, char **argv)
{
    SetProgramName("consumer");
    if (argc != 2) {
        error("usage: consumer RESULTS_FILE");
        return 1;
    }
    const char *name = argv[1];
    // The library it runs with is the one whose headers it was built with.
    if (std::strcmp(ResultsVersion(), TETHER_RESULTS_VERSION) != 0) {
        error("built with the headers of version %s, running with the library of version %s", TETHER_RESULTS_VERSION,
              ResultsVersion());
        return 1;
    }

    struct stat st;
    std::unique_ptr<ResultsInput, InputCloser> in(OpenResultsInput(name, &st));
    if (!in) {
        error("could not open %s: %s", name, std::strerror(errno));
        return 1;
    }
    SetResultsName(name);

    // Every frame as the reader passes it, as whole values.
    int frames = 0;
    double most = 0;
    ReadEvents events;
    events.frame = [&](Result &res, int) {
        frames++;
        if (res.force[0])
            for (int i = 0; i < res.npoints; i++)
                most = std::max(most, res.force[0][i]);
        return 0;
    };
    ReadOptions options;
    options.frame_totals = true;
    std::unique_ptr<Result, ResultFreer> res(ReadResultsFile(in.get(), options, &events));
    if (!res)
        return 1; // the reader said why
    const std::string end = RunEndLine(res.get(), name, false);
    if (!end.empty()) {
        error("%s", end.c_str());
        return 1;
    }
    if (!res->force_st[0] || res->npoints < 1) {
        error("%s: the run stores no static tension", name);
        return 1;
    }
    std::printf("%s: \"%s\", %s, %d nodes, %d of %d snapshots\n", name, res->title.c_str(),
                res->twoD ? "2D" : "3D", res->npoints, frames, res->nsteps);
    if (frames > 0)
        std::printf("largest tension in the snapshots: %.1f N\n", most);

    // T(e) = EA (e + e^2), T'(e) = EA (1 + 2e), T''(e) = 2 EA.
    OwnCode law(Compile([] {
        EmitCode(opVar1);
        EmitCode(opVar1);
        EmitCode(opVar1);
        EmitCode(opMul);
        EmitCode(opAdd);
        EmitCode(opPush, EA);
        EmitCode(opMul);
    }));
    OwnCode slope(Compile([] {
        EmitCode(opVar1);
        EmitCode(opPush, 2.0);
        EmitCode(opMul);
        EmitCode(opPush, 1.0);
        EmitCode(opAdd);
        EmitCode(opPush, EA);
        EmitCode(opMul);
    }));
    OwnCode bend(Compile([] { EmitCode(opPush, 2 * EA); }));
    if (!law || !slope || !bend) {
        error("could not compile the tension law");
        return 1;
    }
    material line{};
    line.type = Nonlinear;
    line.T[0].expr = law.get();
    line.T[1].expr = slope.get();
    line.T[2].expr = bend.get();

    const double top = res->force_st[0][0];
    const double e = Strain(top, &line);
    const double back = Tension(e, &line);
    std::printf("top node: static tension %.1f N, strain %.6g under T(e) = %g e (1 + e)\n", top, e, EA);
    if (!(std::fabs(back - top) <= 0.001 * std::fabs(top))) {
        error("the law gives %.1f N at strain %g, not %.1f N", back, e, top);
        return 1;
    }
    return 0;
}
