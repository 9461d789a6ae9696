/*
 * info: what a results file holds (see info.h).
 */
#include "info.h"

#include "errtxt.h"

#include <cstdio>
#include <string>

// Prints the facts of a Result already filled by the reader, one per line, with values lined up
// after a 14-character label. The flag ft picks just the unit label of the depth; no value is
// converted here.
void PrintInfo(const char *in_file, const Result *res, int ft)
{
    static const char *const groups[5] = {"positions", "velocities", "forces", "moments", "Euler parameters"};
    std::string stored;
    // The order of groups must follow the entries of output_map from MAP_POSITIONS on, since g
    // indexes both. With entries 0 and 2 non-zero, stored becomes "positions, forces".
    for (int g = 0; g < 5; g++)
        if (res->output_map[MAP_POSITIONS + g] != 0)
            stored += (stored.empty() ? "" : ", ") + std::string(groups[g]);
    std::printf("file:         %s\n", in_file);
    std::printf("title:        %s\n", Printable(res->title).c_str());
    std::printf("problem:      %s\n", res->twoD ? "2D" : "3D");
    std::printf("nodes:        %d", res->npoints);
    if (res->num_branch > 0) {
        std::printf(" (main line %d; %d branch%s, starting at node", res->main_points, res->num_branch,
                    res->num_branch == 1 ? "" : "es");
        for (int b = 0; b < res->num_branch; b++)
            std::printf(" %d", res->branch_starts[b]);
        std::printf(")");
    }
    std::printf("\n");
    if (res->depth_ref)
        std::printf("water depth:  %g %s (the vertical coordinate is a depth)\n", res->depth, ft ? "ft" : "m");
    else
        std::printf("water depth:  not stored\n");
    std::printf("stored:       %s\n", stored.empty() ? "arc length only" : stored.c_str());
    if (res->dynamic == 0) {
        std::printf("run:          static\n");
    } else {
        // A dynamic value of 2 means buoy motion; any other non-zero value prints "without".
        std::printf("run:          dynamic, %s buoy motion, %g s\n", res->dynamic == 2 ? "with" : "without",
                    res->duration);
        // The promised count picks the form: 3 found of 10 prints "3 of 10 recorded", and 0 of 10
        // still shows its interval, while none promised prints "none".
        auto kind = [](const char *label, int found, int promised, double dt) {
            if (promised > 0)
                std::printf("%-14s%d of %d recorded, every %g s\n", label, found, promised, dt);
            else
                std::printf("%-14snone\n", label);
        };
        kind("samples:", res->samples_found, res->nsamples, res->sample_dt);
        if (res->num_output_nodes > 0) {
            // These 13 characters plus the space before the first number keep the 14-column
            // alignment.
            std::printf("output nodes:");
            for (int n = 0; n < res->num_output_nodes; n++)
                std::printf(" %d", res->output_nodes[n]);
            std::printf("\n");
        }
        kind("snapshots:", res->frames_found, res->nsteps, res->snap_dt);
        kind("buoy motion:", res->buoy_found, res->nbuoy, res->buoy_dt);
    }
    // An empty string means nothing is missing, so it adds nothing after "yes".
    const std::string missing = MissingRecords(res);
    std::printf("complete:     %s%s\n", missing.empty() ? "yes" : "no, ends early: ", missing.c_str());
}
