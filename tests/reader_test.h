/*
 * What the tests of the results reader share: values that tell their place,
 * runs built of them, and a results file saved and read back (from a file,
 * or through a pipe) with what the reader said.
 */
#pragma once

#include "errtxt.h"
#include "fixtures.h"
#include "results.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace readertest {

using Map = OutputMap;
inline const Map ALL = EVERY_GROUP;
inline const Map NONE = {};

/* Values that tell their node i and instant k.  Static: s 10 i, positions
 * 100 + i, 200 + i, 300 + i, forces 1000 + i.., moments 4000 + i.., Euler
 * parameters 0.5 + i, 0.25, 0.125, 0.0625.  Dynamic records: whole
 * positions and Euler parameters, velocities, force and moment changes. */
inline const ValueFn PLACES = FromRules({{"s", 0, 10},
                                  {"z", 100, 1},
                                  {"x", 200, 1},
                                  {"y", 300, 1},
                                  {"T", 1000, 1},
                                  {"Sn", 2000, 1},
                                  {"Sb", 3000, 1},
                                  {"Mt", 4000, 1},
                                  {"Mn", 5000, 1},
                                  {"Mb", 6000, 1},
                                  {"B0", 0.5, 1},
                                  {"B1", 0.25},
                                  {"B2", 0.125},
                                  {"B3", 0.0625}},
                                 {{"z", 100, 1, 1},
                                  {"x", 200, 1},
                                  {"y", 300, 1, -1},
                                  {"u", 0, 0, 0.3048},
                                  {"v", 1},
                                  {"w", 2},
                                  {"T", 0, 0, 10},
                                  {"Sb", 0, 0, -1},
                                  {"Mt", 0, 0, 1},
                                  {"Mn", 0, 0, 2},
                                  {"Mb", 0, 0, 3},
                                  {"B0", 0.5, 1},
                                  {"B1", 0.25, 0, 1},
                                  {"B2", 0.125},
                                  {"B3", 0.0625}});

// A run of these values with no records; static unless dynamic says otherwise.
inline RunPlan PlaceRun(int nodes, Map map = ALL, unsigned flags = FLAG_STATIC, int dynamic = 0)
{
    RunPlan r;
    r.nodes = nodes;
    r.map = map;
    r.flags = flags;
    r.dynamic = dynamic;
    r.values = PLACES;
    return r;
}

struct Options {
    int global = 0, totals = 0, lbs = 0, ft = 0;
    bool gz = true;
};

// A results file read back: the record (null on failure), its input and
// what the reader said on standard error.
struct Loaded {
    ScratchDir dir;
    ResultsInput *in = nullptr;
    Result *res = nullptr;
    std::string err;
    ~Loaded()
    {
        FreeResult(res);
        CloseResultsInput(in);
    }
};

// The reader's options for o, the frames handed over in form frame_totals.
inline ReadOptions Reading(Options o, int frame_totals = 0)
{
    return {.global = o.global != 0,
            .totals = o.totals != 0,
            .lbs = o.lbs != 0,
            .ft = o.ft != 0,
            .frame_totals = frame_totals != 0};
}

inline std::unique_ptr<Loaded> Load(const ResultsFile &f, Options o = {}, const ReadEvents *events = nullptr,
                             std::optional<ReadOptions> options = std::nullopt)
{
    auto l = std::make_unique<Loaded>();
    std::string path = l->dir / "run.dat";
    EXPECT_TRUE(o.gz ? f.save_gz(path) : f.save_plain(path));
    struct stat st;
    l->in = OpenResultsInput(path.c_str(), &st);
    EXPECT_NE(l->in, nullptr);
    testing::internal::CaptureStderr();
    l->res = events != nullptr || options ? ReadResultsFile(l->in, options.value_or(Reading(o)), events)
                                          : ReadResultsFile(l->in, o.global, o.totals, o.lbs, o.ft);
    l->err = testing::internal::GetCapturedStderr();
    return l;
}

// The same, read gzip-compressed through a pipe (an input of unknown size
// that cannot go back).
inline std::unique_ptr<Loaded> LoadFromPipe(const ResultsFile &f)
{
    auto l = std::make_unique<Loaded>();
    EXPECT_TRUE(f.save_gz(l->dir / "run.dat"));
    const std::string bytes = ReadFile(l->dir / "run.dat");
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&bytes, fd = fds[1]] {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0)
                break;
            done += static_cast<size_t>(put);
        }
        close(fd);
    });
    struct stat st;
    l->in = OpenResultsInput(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), &st);
    close(fds[0]);
    EXPECT_NE(l->in, nullptr);
    testing::internal::CaptureStderr();
    l->res = ReadResultsFile(l->in, 0, 0, 0, 0);
    l->err = testing::internal::GetCapturedStderr();
    writer.join();
    return l;
}

// Captures what a snapshot read says.
inline int Snapshot(Loaded &l, int frame, int totals, int lbs = 0, int ft = 0, std::string *err = nullptr)
{
    testing::internal::CaptureStderr();
    int r = ReadResultSnapshot(l.res, frame, totals, lbs, ft);
    std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr)
        *err = e;
    return r;
}

// A static run of n nodes.
inline ResultsFile StaticRun(int n, Map map = ALL, unsigned flags = FLAG_STATIC) { return BuildRun(PlaceRun(n, map, flags)); }

class Reader : public testing::Test {
  protected:
    void SetUp() override { SetProgramName("tabulor"); }
};

// A dynamic run of six nodes with buoy motion, no records written.
inline RunPlan Dyn() { return PlaceRun(6, ALL, FLAG_STATIC, 2); }

} // namespace readertest
