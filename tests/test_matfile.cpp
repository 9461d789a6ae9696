/*
 * Tests of the MAT-file record writer and of Basename: exact bytes of
 * records, both matrix layouts, empty and scalar records, write failures,
 * and a file of several records read back by SciPy.
 */
#include "basename.h"
#include "matfile.h"
#include "testutil.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The bytes a writer call appends to a fresh stream.
static std::string Record(const std::function<bool(FILE *)> &write, bool *ok = nullptr)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_NE(fp, nullptr);
    bool result = write(fp);
    EXPECT_EQ(std::fclose(fp), 0);
    std::string bytes(buf, len);
    std::free(buf);
    if (ok != nullptr)
        *ok = result;
    else
        EXPECT_TRUE(result);
    return bytes;
}

// The expected record, built field by field in the host's byte order.
static std::string Expected(int rows, int cols, const std::string &name, const std::vector<double> &column_major)
{
    std::string s;
    int32_t type = std::endian::native == std::endian::little ? 0 : 1000;
    int32_t header[5] = {type, rows, cols, 0, static_cast<int32_t>(name.size() + 1)};
    s.append(reinterpret_cast<const char *>(header), sizeof header);
    s.append(name.c_str(), name.size() + 1);
    s.append(reinterpret_cast<const char *>(column_major.data()), column_major.size() * sizeof(double));
    return s;
}

TEST(MatFile, ArchitectureIsHostByteOrder)
{
    EXPECT_EQ(architecture(), std::endian::native == std::endian::little ? 0 : 1);
}

TEST(MatFile, VectorOfTwoIsThe38DocumentedBytes)
{
    if (architecture() != 0)
        GTEST_SKIP() << "byte example is for a little-endian host";
    const double a[2] = {1.0, 2.0};
    std::string bytes = Record([&](FILE *fp) { return MatlabVector(a, 2, "s", fp); });
    const unsigned char want[38] = {
        0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, // header
        0x73, 0,                                                    // "s"
        0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40,    // 1.0, 2.0
    };
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char *>(want), sizeof want));
}

TEST(MatFile, BothLayoutsOfA2x3MatrixWriteTheSameColumnMajorRecord)
{
    double r0[3] = {1, 2, 3}, r1[3] = {4, 5, 6};
    double *rows[2] = {r0, r1};
    double c0[2] = {1, 4}, c1[2] = {2, 5}, c2[2] = {3, 6};
    double *cols[3] = {c0, c1, c2};
    std::string by_rows = Record([&](FILE *fp) { return MatlabMatrix(rows, 2, 3, 0, "m", fp); });
    std::string by_cols = Record([&](FILE *fp) { return MatlabMatrix(cols, 2, 3, 1, "m", fp); });
    EXPECT_EQ(by_rows, Expected(2, 3, "m", {1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(by_cols, by_rows);
}

TEST(MatFile, LongColumnsOfARowLayoutAreWrittenWhole)
{
    // More rows than the writer gathers at once.
    const int nr = 1300, nc = 3;
    std::vector<std::vector<double>> row_store(nr, std::vector<double>(nc));
    std::vector<std::vector<double>> col_store(nc, std::vector<double>(nr));
    std::vector<double *> rows, cols;
    std::vector<double> column_major;
    for (int j = 0; j < nr; j++)
        for (int i = 0; i < nc; i++)
            row_store[j][i] = col_store[i][j] = j * 10.0 + i;
    for (auto &r : row_store)
        rows.push_back(r.data());
    for (auto &c : col_store) {
        cols.push_back(c.data());
        column_major.insert(column_major.end(), c.begin(), c.end());
    }
    std::string want = Expected(nr, nc, "big", column_major);
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabMatrix(rows.data(), nr, nc, 0, "big", fp); }), want);
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabMatrix(cols.data(), nr, nc, 1, "big", fp); }), want);
}

TEST(MatFile, ShapesAndNameLengths)
{
    const double v[3] = {7.5, -1, 0.25};
    double *none[1] = {nullptr};
    double row[3] = {7.5, -1, 0.25};
    double *one_row[1] = {row};
    struct Case {
        const char *what;
        std::function<bool(FILE *)> write;
        std::string want;
    } cases[] = {
        {"scalar", [&](FILE *fp) { return MatlabVector(v, 1, "dt", fp); }, Expected(1, 1, "dt", {7.5})},
        {"empty vector", [&](FILE *fp) { return MatlabVector(v, 0, "t", fp); }, Expected(0, 1, "t", {})},
        {"no rows", [&](FILE *fp) { return MatlabMatrix(none, 0, 3, 0, "x_s", fp); }, Expected(0, 3, "x_s", {})},
        {"no columns", [&](FILE *fp) { return MatlabMatrix(none, 2, 0, 1, "x_t", fp); }, Expected(2, 0, "x_t", {})},
        {"one row", [&](FILE *fp) { return MatlabMatrix(one_row, 1, 3, 0, "r", fp); },
         Expected(1, 3, "r", {7.5, -1, 0.25})},
        {"long name", [&](FILE *fp) { return MatlabVector(v, 3, "a_rather_long_variable_name", fp); },
         Expected(3, 1, "a_rather_long_variable_name", {7.5, -1, 0.25})},
    };
    for (const auto &c : cases) {
        std::string got = Record(c.write);
        EXPECT_EQ(got, c.want) << c.what;
        int32_t namlen;
        std::memcpy(&namlen, got.data() + 16, 4);
        EXPECT_EQ(static_cast<size_t>(namlen), std::strlen(got.data() + 20) + 1) << c.what;
    }
}

TEST(MatFile, FailuresAreReported)
{
    const double v[2] = {1, 2};
    bool ok = true;
    // A negative count writes nothing at all.
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabVector(v, -1, "s", fp); }, &ok), "");
    EXPECT_FALSE(ok);
    double *rows[1] = {nullptr};
    EXPECT_EQ(Record([&](FILE *fp) { return MatlabMatrix(rows, 2, -3, 0, "m", fp); }, &ok), "");
    EXPECT_FALSE(ok);

    // A stream that cannot be written to.
    FILE *ro = std::fopen("/dev/null", "rb");
    ASSERT_NE(ro, nullptr);
    EXPECT_FALSE(MatlabVector(v, 2, "s", ro));
    EXPECT_FALSE(MatlabMatrix(rows, 0, 0, 1, "m", ro));
    EXPECT_EQ(std::fclose(ro), 0);

    // A full device: a record larger than the stream's buffer fails at once.
    FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::vector<double> big(100000, 1.0);
    EXPECT_FALSE(MatlabVector(big.data(), static_cast<int>(big.size()), "big", full));
    EXPECT_TRUE(std::ferror(full));
    (void)std::fclose(full); // the failure is already known
}

TEST(MatFile, SciPyReadsRecordsInOrder)
{
    ScratchDir dir;
    std::string path = dir / "several.mat";
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    const double s[3] = {0, 1.5, -2e300};
    double r0[2] = {1, 2}, r1[2] = {3, 4}, r2[2] = {5, 6};
    double *rows[3] = {r0, r1, r2};
    double *cols[2] = {r0, r1};
    EXPECT_TRUE(MatlabVector(s, 3, "s", fp));
    EXPECT_TRUE(MatlabMatrix(rows, 3, 2, 0, "br", fp));
    EXPECT_TRUE(MatlabMatrix(cols, 2, 2, 1, "x_t", fp));
    EXPECT_TRUE(MatlabVector(s + 1, 1, "dt", fp));
    EXPECT_TRUE(MatlabMatrix(rows, 0, 4, 1, "empty", fp));
    ASSERT_EQ(std::fclose(fp), 0);

    RunResult r = RunProgram("/usr/bin/python3", {SOURCE_DIR "/tests/matcheck.py", path});
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "s 3 1 0.0 1.5 -2e+300\n"
                     "br 3 2 1.0 3.0 5.0 2.0 4.0 6.0\n"
                     "x_t 2 2 1.0 2.0 3.0 4.0\n"
                     "dt 1 1 1.5\n"
                     "empty 0 4\n");
}

TEST(Basename, CutsAtTheLastDotOfTheLastComponentUnlessItLeads)
{
    const struct {
        const char *name, *stem;
    } cases[] = {
        {"run1.dat", "run1"},         {"run1", "run1"},           {"a.b.dat", "a.b"},
        {".dat", ".dat"},             {"out.d/run1", "out.d/run1"}, {"../run1", "../run1"},
        {"runs/.dat", "runs/.dat"},   {"a.d/b.c/run.dat", "a.d/b.c/run"}, {"/data/run1.dat", "/data/run1"},
        {"run1.", "run1"},            {"dir.x/", "dir.x/"},       {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.name;
        Basename(buf.data());
        EXPECT_STREQ(buf.c_str(), c.stem) << c.name;
    }
}
