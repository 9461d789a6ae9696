/*
 * The results reader: the header and the static section.  Every fixture is
 * built with the fixture module, its values given by rules that tell their
 * place, so each test shows what its file holds (reader_test.h).
 */
#include "reader_test.h"

namespace {

using namespace readertest;

// Each case writes the header flags of a two-node file with no dynamic section, so the counts,
// intervals and snapshot index keep their static-only values: one step, the static solution
// itself, and zero or null for the rest.
TEST_F(Reader, FlagsGiveDrawTypeDimensionsDepthAndBranches)
{
    struct Case {
        unsigned flags;
        DrawType type;
        int twoD, depth_ref;
        // The depth is compared after unit conversion: 30.48 m divided by 0.3048 gives the 100
        // expected when ft is 1.
        double depth; // stored 30.48 m
        int ft;
    } cases[] = {
        {FLAG_STATIC, drawStandard, 0, 0, 0, 0},
        {FLAG_STATIC, drawStandard, 0, 0, 0, 1}, // no depth field: 0 with or without ft
        {FLAG_HORIZONTAL | FLAG_TOWING, drawHorizontal, 0, 0, 0, 0},
        {FLAG_TOWING, drawTowing, 0, 0, 0, 0},
        {FLAG_TWOD | 0x80, drawStandard, 1, 0, 0, 0},
        {FLAG_DEPTH, drawStandard, 0, 1, 30.48, 0},
        {FLAG_DEPTH, drawStandard, 0, 1, 100, 1},
    };
    for (const Case &c : cases) {
        RunPlan r = PlaceRun(2, ALL, c.flags);
        // Set for all the cases, yet it comes back just where FLAG_DEPTH is set; the others expect
        // 0. When both the horizontal and towing flags are set, horizontal decides the type.
        r.depth = 30.48;
        auto l = Load(BuildRun(r), {.ft = c.ft});
        ASSERT_NE(l->res, nullptr) << l->err;
        EXPECT_EQ(l->res->type, c.type);
        EXPECT_EQ(l->res->twoD, c.twoD);
        EXPECT_EQ(l->res->depth_ref, c.depth_ref);
        // A tolerance is used because the division by the foot length need not give exactly 100.
        EXPECT_NEAR(l->res->depth, c.depth, 1e-9);
        EXPECT_EQ(l->res->nsteps, 1);
        EXPECT_EQ(l->res->sample_dt, 0);
        EXPECT_EQ(l->res->snap_dt, 0);
        EXPECT_EQ(l->res->num_output_nodes, 0);
        EXPECT_EQ(l->res->nsamples, 0);
        EXPECT_EQ(l->res->nbuoy, 0);
        EXPECT_EQ(l->res->snapTell, nullptr);
    }
}

TEST_F(Reader, HeaderTextsAndBranches)
{
    RunPlan r = PlaceRun(80, ALL, FLAG_STATIC | FLAG_BRANCHES | FLAG_INPUT);
    // The explicit length of 14 keeps the zero byte and the text after it; built from the literal
    // alone, the string would stop after 7 bytes.
    r.input = std::string("line 1\n\0line 2", 14);
    r.title = "eighty nodes";
    // Branch starts are node numbers counted from 1, so the main line ends just before the first
    // of them: 41 - 1 = 40 main points.
    r.branch_starts = {41, 61};
    auto l = Load(BuildRun(r));
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->npoints, 80);
    EXPECT_EQ(l->res->main_points, 40);
    ASSERT_EQ(l->res->num_branch, 2);
    EXPECT_EQ(l->res->branch_starts[0], 41);
    EXPECT_EQ(l->res->branch_starts[1], 61);
    EXPECT_EQ(l->res->title, "eighty nodes");
    // Comparing whole strings proves that the reader goes by the stored length and does not cut
    // the input text at its zero byte.
    EXPECT_EQ(l->res->input, r.input);

    // The branch flag with no branches is the same as no flag.
    r.branch_starts.clear();
    // The flag is still set in r, so the file carries a branch count of 0, and all 80 nodes belong
    // to the main line.
    auto m = Load(BuildRun(r));
    ASSERT_NE(m->res, nullptr) << m->err;
    EXPECT_EQ(m->res->num_branch, 0);
    EXPECT_EQ(m->res->main_points, 80);
}

// Each quantity has its own base value (100, 200, 300 for positions, 1000 and up for forces and
// moments), so a swapped array or a missing conversion shows up as a wrong number.
TEST_F(Reader, StaticValuesAreCrossedAndConverted)
{
    auto l = Load(StaticRun(3), {.lbs = 1, .ft = 1});
    ASSERT_NE(l->res, nullptr) << l->err;
    const Result *r = l->res;
    for (int i = 0; i < 3; i++) {
        // Arc length steps by 10 m per node: node index 2 lies at 20 m, about 65.6 ft.
        EXPECT_DOUBLE_EQ(r->s[i], 10.0 * i / FEET);
        EXPECT_DOUBLE_EQ(r->y[i], (100.0 + i) / FEET); // first stored position: vertical
        EXPECT_DOUBLE_EQ(r->x[i], (200.0 + i) / FEET);
        EXPECT_DOUBLE_EQ(r->z[i], (300.0 + i) / FEET);
        EXPECT_DOUBLE_EQ(r->force[0][i], (1000.0 + i) / POUND_FORCE);
        // A moment is force times length, so it needs both divisors; a force needs just the first.
        EXPECT_DOUBLE_EQ(r->moment[2][i], (6000.0 + i) / POUND_FORCE / FEET);
        EXPECT_EQ(r->beta[0][i], 0.5 + i); // never converted
        EXPECT_EQ(r->beta[3][i], 0.0625);
        // Static records hold no velocities, but the arrays exist because the map asks for them,
        // and they start at zero.
        EXPECT_EQ(r->velocity[0][i], 0);
        // Current arrays start equal to the static ones.
        EXPECT_EQ(r->x[i], r->x_st[i]);
        EXPECT_EQ(r->y[i], r->y_st[i]);
        EXPECT_EQ(r->z[i], r->z_st[i]);
        for (int c = 0; c < 3; c++) {
            EXPECT_EQ(r->force[c][i], r->force_st[c][i]);
            EXPECT_EQ(r->moment[c][i], r->moment_st[c][i]);
        }
        for (int c = 0; c < 4; c++)
            EXPECT_EQ(r->beta[c][i], r->beta_st[c][i]);
    }
    // Three positions, three forces, three moments and four beta values make 13. The arc length is
    // not counted, though it makes the stored record 14 doubles wide.
    EXPECT_EQ(r->numvars, 13);
}

TEST_F(Reader, OutputMapDecidesGroupsAndRecordWidth)
{
    // No groups: one double (the arc length) per node, no arrays but s.
    auto l = Load(StaticRun(2, NONE));
    ASSERT_NE(l->res, nullptr) << l->err;
    EXPECT_EQ(l->res->numvars, 0);
    EXPECT_EQ(l->res->s[1], 10.0);
    EXPECT_EQ(l->res->x, nullptr);
    EXPECT_EQ(l->res->force[0], nullptr);
    EXPECT_EQ(l->res->beta_st[3], nullptr);
    EXPECT_EQ(l->res->velocity[0], nullptr);

    // Velocities only: still one double per node, and zero velocity arrays.
    Map vel = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // If the reader counted velocities into the static record width, it would expect four doubles
    // per node and find this file too short.
    auto m = Load(StaticRun(2, vel));
    ASSERT_NE(m->res, nullptr) << m->err;
    EXPECT_EQ(m->res->s[1], 10.0);
    // Asserted rather than expected, since the next line dereferences the array.
    ASSERT_NE(m->res->velocity[2], nullptr);
    EXPECT_EQ(m->res->velocity[2][1], 0);
}

TEST_F(Reader, PlainAndCompressedFilesReadTheSame)
{
    auto a = Load(StaticRun(4), {.gz = true});
    auto b = Load(StaticRun(4), {.gz = false});
    ASSERT_NE(a->res, nullptr);
    ASSERT_NE(b->res, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a->res->force[1][i], b->res->force[1][i]);
}

TEST_F(Reader, WrongMagicAndMissingStaticSolution)
{
    ResultsFile f;
    f.raw("qtsolx");
    f.u8(1);
    auto l = Load(f);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, "tabulor: incorrect input file format, magic qtsolx\n");

    ResultsFile g;
    // Six bytes are given, so the magic itself is complete but wrong. The message pads the two
    // characters before the zero byte to a width of six.
    g.raw(std::string("ab\0def", 6));
    auto m = Load(g);
    EXPECT_EQ(m->res, nullptr);
    EXPECT_EQ(m->err, "tabulor: incorrect input file format, magic     ab\n"); // cut at the zero byte

    ResultsFile h;
    // The header is valid, but its flags lack FLAG_STATIC; the reader refuses such a file instead
    // of returning an empty result.
    h.header(HeaderOf(PlaceRun(1, ALL, 0)));
    auto n = Load(h);
    EXPECT_EQ(n->res, nullptr);
    EXPECT_EQ(n->err, "tabulor: static solution not present in file\n");
}

// Every prefix of a file that is cut short gives null and one line.
TEST_F(Reader, EveryTruncationOfHeaderAndStaticSectionFails)
{
    // These flags add the optional header fields for depth, branches and input text, so the cuts
    // also fall inside those.
    RunPlan r = PlaceRun(3, ALL, FLAG_STATIC | FLAG_DEPTH | FLAG_BRANCHES | FLAG_INPUT);
    r.input = "input";
    r.branch_starts = {3};
    const ResultsFile f = BuildRun(r);
    for (size_t cut = 0; cut < f.bytes.size(); cut++) {
        ResultsFile g;
        g.bytes = f.bytes.substr(0, cut);
        // Even cuts are read compressed and odd ones plain, which covers both ways of reading
        // without doubling the loads.
        auto l = Load(g, {.gz = cut % 2 == 0});
        EXPECT_EQ(l->res, nullptr) << "cut at " << cut;
        // This must stop the test before the next check: for an empty string, find gives npos and
        // size() - 1 wraps round to the same value, so that check would pass.
        ASSERT_FALSE(l->err.empty()) << "cut at " << cut;
        // The first newline is also the last character, so the message is exactly one line.
        EXPECT_EQ(l->err.find('\n'), l->err.size() - 1) << l->err;
    }
    // The uncut file must load, which shows that the failures above come from the cut and not from
    // the fixture.
    auto whole = Load(f);
    EXPECT_NE(whole->res, nullptr) << whole->err;
}

TEST_F(Reader, TruncationMessagesSayWhereAndHowMuch)
{
    ResultsFile f = StaticRun(2);
    ResultsFile g;
    // Dropping the last double leaves 224 - 8 = 216 bytes. The offset reported is the start of the
    // section, not the point where the data ends.
    g.bytes = f.bytes.substr(0, f.bytes.size() - 8);
    auto l = Load(g);
    EXPECT_EQ(l->res, nullptr);
    // Header: 6 + 2 + 4 + 4 + 8 (title) + 10 = 34 bytes; two records of 14 doubles.
    EXPECT_EQ(l->err, "tabulor: results file cut short in the static section at offset 34 of the inflated data: "
                      "expected 224 bytes for 2 nodes, found 216\n");
}

TEST_F(Reader, HostileCountsFailCleanly)
{
    struct Case {
        const char *what;
        ResultsFile file;
        std::string message;
    };
    std::vector<Case> cases;
    const RunPlan branched = PlaceRun(2, ALL, FLAG_STATIC | FLAG_BRANCHES);
    {
        RunPlan r = branched;
        r.nodes = -1;
        cases.push_back({"negative nodes", BuildRun(r), "tabulor: invalid number of nodes -1 in the header\n"});
    }
    {
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC | FLAG_INPUT);
        f.u8(0);
        // With FLAG_INPUT set, the input length comes straight after the two flag bytes, ahead of
        // the node count, so nothing more is needed to reach the error.
        f.i32(-5);
        cases.push_back({"negative input length", f, "tabulor: invalid input text length -5 in the header\n"});
    }
    {
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC);
        f.u8(0);
        f.i32(1);
        f.i32(-2);
        cases.push_back({"negative title length", f, "tabulor: invalid title length -2 in the header\n"});
    }
    {
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC | FLAG_BRANCHES);
        f.u8(0);
        f.i32(2);
        f.i32(0);
        // The ten bytes of the output map lie between the empty title and the branch count.
        f.raw(std::string(10, '\1'));
        f.i32(-3);
        cases.push_back({"negative branches", f, "tabulor: invalid number of branches -3 in the header\n"});
    }
    // Starts must lie within 1 to the node count and rise strictly: with two nodes, 0 and 3 fall
    // outside, and the second 2 repeats the first.
    struct Starts {
        std::vector<int> starts;
        const char *message;
    } starts[] = {
        {{0}, "tabulor: branch 1 starts at node 0, outside the nodes 1 to 2\n"},
        {{3}, "tabulor: branch 1 starts at node 3, outside the nodes 1 to 2\n"},
        {{2, 2}, "tabulor: branch 2 starts at node 2, not after branch 1 at node 2\n"},
    };
    for (const Starts &s : starts) {
        RunPlan r = branched;
        r.branch_starts = s.starts;
        cases.push_back({"branch starts", BuildRun(r), s.message});
    }
    {
        // Branch starts declared but missing.
        ResultsFile f;
        f.raw("qtsoln");
        f.u8(FLAG_STATIC | FLAG_BRANCHES);
        f.u8(0);
        f.i32(2);
        f.i32(0);
        f.raw(std::string(10, '\1'));
        // At four bytes each, this count needs 4000000000 bytes, more than a 32-bit int holds, so
        // the size must be worked out in a wider type. The offset is 6 + 2 + 4 + 4 + 10 + 4 = 30.
        f.i32(1000000000);
        cases.push_back({"missing branch starts", f,
                         "tabulor: results file cut short in the branch starts at offset 30 of the inflated data: "
                         "expected 4000000000 bytes, found 0\n"});
    }
    for (const Case &c : cases) {
        auto l = Load(c.file);
        EXPECT_EQ(l->res, nullptr) << c.what;
        EXPECT_EQ(l->err, c.message) << c.what;
    }
}

// A 100-byte file that declares two billion of something must fail on its
// short read, not on (or after) taking gigabytes: run under a memory limit.
TEST_F(Reader, HugeDeclaredSizesTakeNoMemoryTheFileCannotBack)
{
    ResultsFile title;
    title.raw("qtsoln");
    title.u8(FLAG_STATIC);
    title.u8(0);
    title.i32(2);
    // Positive and within the range of an int, so the check for invalid lengths lets it through
    // and the short read has to catch it.
    title.i32(2000000000);
    title.raw(std::string(80, 'x'));
    auto l = Load(title);
    EXPECT_EQ(l->res, nullptr);
    EXPECT_EQ(l->err, "tabulor: results file cut short in the title at offset 16 of the inflated data: expected "
                      "2000000000 bytes, found 80\n");

    ResultsFile nodes;
    // Just the header is written here; a full run would need static records for two billion nodes.
    // The 60 bytes that follow are less than one record of 14 doubles (112 bytes).
    nodes.header(HeaderOf(PlaceRun(2000000000)));
    nodes.raw(std::string(60, '\0'));
    auto m = Load(nodes);
    EXPECT_EQ(m->res, nullptr);
    EXPECT_NE(m->err.find("cut short in the static section"), std::string::npos) << m->err;
}

} // namespace
