/*
 * What the end-to-end tests of arrayor's self-describing formats (version
 * 7.3 and NetCDF-4) share: the runs they convert.
 */
#pragma once

#include "fixtures.h"
#include "layout/framebatch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace formatstest {

/* The runs: every group stored, four nodes, depth 55.5 m (the vertical
 * coordinate a depth); dynamic ones run 1 s with samples of nodes 2 and 4
 * every 0.5 s, snapshots every 0.5 s and buoy motion every 0.25 s. */
inline RunPlan Sample(int dynamic, unsigned flags = FLAG_STATIC)
{
    RunPlan run;
    run.nodes = 4;
    run.flags = flags | FLAG_DEPTH;
    run.depth = 55.5;
    run.dynamic = dynamic;
    run.d = {1, 0, 0.5, 0.5, dynamic == 2 ? 0.25 : 0, {2, 4}};
    run.samples = run.snapshots = run.buoys = DECLARED;
    run.snapshot_instant = 100;
    run.values = ComponentValue;
    run.buoy = ComponentBuoy;
    return run;
}

// The run with its vertical coordinate up from its reference: no depth in its header.
inline RunPlan Upward(RunPlan run)
{
    run.flags &= ~unsigned{FLAG_DEPTH};
    run.depth = 0;
    return run;
}

// A run of 256 nodes whose frames fill two and a half batches
// (framebatch.h), and where to cut it in its second batch.
struct SeveralBatches {
    std::string whole;
    size_t cut_at = 0;
};

inline SeveralBatches SeveralBatchesOfFrames()
{
    RunPlan run = Sample(2);
    run.nodes = 256;
    const int batch = static_cast<int>(FrameBatcher::BATCH_BYTES / (256 * 16 * sizeof(double)));
    run.d.duration = (2 * batch + batch / 2 - 1) * run.d.snap_dt;
    EXPECT_EQ(run.declared_snapshots(), 2 * batch + batch / 2);
    std::vector<Mark> marks;
    SeveralBatches b;
    b.whole = BuildRun(run, &marks).bytes;
    std::vector<size_t> snapshots;
    for (const Mark &m : marks)
        if (m.kind == 's')
            snapshots.push_back(m.begin);
    EXPECT_EQ(snapshots.size(), static_cast<size_t>(run.declared_snapshots()));
    b.cut_at = snapshots.at(static_cast<size_t>(batch + batch / 2)) + 5;
    return b;
}

} // namespace formatstest
