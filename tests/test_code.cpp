/*
 * Tests of the byte-code module: emission and its limits, copies, the
 * linear scans, the listing, and the evaluator's rules and guards.
 *
 * Programs are written as text ("push 7 push 2 sub halt") and assembled
 * through EmitCode into the emission buffer; "#n" puts a raw cell holding
 * the number n where an opcode is expected.
 */
#include "code.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

struct CodeFree {
    void operator()(instruction *code) const { FreeCode(code); }
};
using OwnedCode = std::unique_ptr<instruction, CodeFree>;

int OpcodeOf(const std::string &mnemonic)
{
    for (int op = 0; op < NUM_OPCODES; op++)
        if (mnemonic == data[op].mnemonic)
            return op;
    ADD_FAILURE() << "no opcode " << mnemonic;
    return opHalt;
}

double Number(std::istream &in)
{
    std::string word;
    in >> word;
    return std::stod(word);
}

Code Assemble(const std::string &text)
{
    SetIP(0);
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word[0] == '#') {
            int here = GetIP();
            InCore[here].op = std::stoi(word.substr(1));
            SetIP(here + 1);
            continue;
        }
        int op = OpcodeOf(word);
        switch (data[op].kind) {
        case kindNone:
            EmitCode(op);
            break;
        case kindJump:
            EmitCode(op, static_cast<int>(Number(in)));
            break;
        case kindConstant:
            EmitCode(op, Number(in));
            break;
        case kindTable: {
            int n = static_cast<int>(Number(in));
            std::vector<double> table;
            for (int k = 0; k < n; k++)
                table.push_back(Number(in));
            EmitCode(op, table.data(), n);
            break;
        }
        }
    }
    EXPECT_FALSE(EmitFailed()) << text;
    return InCore;
}

void ExpectValue(double got, double want)
{
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << got;
    else if (std::isinf(want))
        EXPECT_EQ(got, want);
    else
        EXPECT_DOUBLE_EQ(got, want);
}

struct EvalCase {
    const char *program;
    double x;  // first variable
    double want;
};

const EvalCase eval_cases[] = {
    // Arithmetic and its guards.
    {"push 7 push 2 sub halt", 0, 5},
    {"push 7 push 2 div halt", 0, 3.5},
    {"push 7 push 0 div halt", 0, 0},
    {"push 3 push 4 hypot halt", 0, 5},
    {"push 5 push 0 fmod halt", 0, 0},
    {"push -7.5 push 2 fmod halt", 0, -1.5},
    {"push -1 sqrt halt", 0, 0},
    {"push nan sqrt halt", 0, 0},
    {"push 0 ln halt", 0, 0},
    {"push nan ln halt", 0, 0},
    {"push -1 log halt", 0, 0},
    {"push 1000 log halt", 0, 3},
    {"push -2.5 floor halt", 0, -3},
    {"push -2.5 ceil halt", 0, -2},
    {"push -2.5 fabs halt", 0, 2.5},
    {"push -2.5 neg halt", 0, 2.5},
    {"push inf push 0 mul halt", 0, NaN},
    // Integer remainder: truncated operands, sign of a.
    {"push 7.9 push 2.5 mod halt", 0, 1},
    {"push -7 push 2 mod halt", 0, -1},
    {"push 7 push 0.5 mod halt", 0, 0},
    {"push -2147483648 push -1 mod halt", 0, 0},
    {"push -2147483648 push 3 mod halt", 0, -2},
    // Powers.
    {"push -8 push 3 pow halt", 0, -512},
    {"push -8 push 0.5 pow halt", 0, 0},
    {"push 0 push -1 pow halt", 0, INF},
    {"push 2 push 0.5 pow halt", 0, std::sqrt(2.0)},
    {"push nan push 2 pow halt", 0, NaN},
    {"push nan push 0.5 pow halt", 0, 0},
    {"push -2 push 1e10 pow halt", 0, 0},  // 1e10 is beyond its 32-bit integer part
    // Shifts and bitwise operations on 32-bit integer parts.
    {"push 1 push 4 lsft halt", 0, 16},
    {"push -16 push 2 rsht halt", 0, -4},
    {"push 1 push 33 lsft halt", 0, 2},
    {"push 1 push 31 lsft halt", 0, -2147483648.0},
    {"push -1 push 40 rsht halt", 0, -1},
    {"push 256 push -1 rsht halt", 0, 0},
    {"push 3e9 push 1 rsht halt", 0, 1073741823},  // 3e9 saturates to INT32_MAX
    {"push 0 inv halt", 0, -1},
    {"push 2.7 inv halt", 0, -3},
    {"push nan inv halt", 0, -1},
    {"push 1e10 inv halt", 0, -2147483648.0},
    {"push -1e10 inv halt", 0, 2147483647},
    {"push -inf push 0 or halt", 0, -2147483648.0},
    {"push 6 push 3 and halt", 0, 2},
    {"push 6 push 3 xor halt", 0, 5},
    {"push 6 push 3 or halt", 0, 7},
    {"push -1.5 push 0 or halt", 0, -1},
    // Comparisons and truth values.
    {"push 2 push 3 lt halt", 0, 1},
    {"push 3 push 3 lt halt", 0, 0},
    {"push 3 push 2 gt halt", 0, 1},
    {"push 3 push 3 lteq halt", 0, 1},
    {"push 2 push 3 gteq halt", 0, 0},
    {"push 3 push 3 eq halt", 0, 1},
    {"push 3 push 3 neq halt", 0, 0},
    {"push nan push 1 lt halt", 0, 0},
    {"push nan push nan eq halt", 0, 0},
    {"push nan push 1 neq halt", 0, 1},
    {"push 0.5 test halt", 0, 1},
    {"push 0 test halt", 0, 0},
    {"push nan test halt", 0, 1},
    {"push 0 not halt", 0, 1},
    {"push 2 not halt", 0, 0},
    {"push nan not halt", 0, 0},
    // Jumps, relative to the next instruction.
    {"push 1 push 0.5 jz 2 push 9 halt", 0, 1},
    {"push 1 push 0.5 jnz 2 push 9 halt", 0, 9},
    {"push 1 push nan jz 2 push 9 halt", 0, 1},
    {"push 1 push -1 jnz 2 push 9 halt", 0, 1},
    {"push 1 jmp 0 push 2 add halt", 0, 3},
    {"push 1 jmp 3 push 2 add halt", 0, 1},
    {"push 3 push 1 sub copy jnz -6 push 7 add halt", 0, 7},
    // Stack operations and variables.
    {"push 1 push 2 pop halt", 0, 1},
    {"push 3 copy mul halt", 0, 9},
    {"var1 var2 sub var3 mul var4 add halt", 1.5, (1.5 - 20) * 300 + 4000},
    // Tables at the first variable.
    {"table 4 0 0 10 100 halt", 5, 50},
    {"table 4 0 0 10 100 halt", -5, -50},
    {"table 4 0 0 10 100 halt", 20, 200},
    {"push 2 table 4 0 0 10 100 add halt", 5, 52},
    {"table 2 3 7 halt", 3, 7},
    {"table 2 3 7 halt", 3.5, 0},
    {"table 6 0 5 0 1 2 3 halt", 0, 1},
    {"table 6 0 5 0 1 2 3 halt", -1, 1},
    {"table 8 0 0 1 10 1 20 2 30 halt", 1, 10},
    {"table 4 0 0 10 100 halt", NaN, NaN},
    // Cycles: period is the last abscissa; a whole multiple ends there.
    {"cycle 6 0 0 1 10 2 0 halt", 2.5, 5},
    {"cycle 6 0 0 1 10 2 0 halt", 4, 0},
    {"cycle 6 0 0 1 10 2 0 halt", -0.5, -5},
    {"cycle 6 0 5 1 10 2 20 halt", 4, 20},
    {"cycle 6 0 5 1 10 2 20 halt", 2, 20},
    {"cycle 6 0 5 1 10 2 20 halt", 2.5, 7.5},
    {"cycle 6 0 5 1 10 2 20 halt", 100.75, 8.75},
    {"cycle 6 0 5 1 10 2 20 halt", 2e9, 20},
    {"cycle 6 0 5 1 10 2 20 halt", 1e300, 20},
    {"cycle 6 0 5 1 10 2 20 halt", INF, NaN},
    {"cycle 2 3 7 halt", 6, 0},
    {"cycle 4 -2 0 -1 10 halt", 5, 70},  // last abscissa not positive: no wrap
    {"cycle 4 -1 0 0 10 halt", 3, 40},
    // Tables of odd or short length.
    {"table 5 0 0 10 100 999 halt", 5, 50},
    {"table 1 3 halt", 3, 0},
    {"table 0 halt", 0, 0},
    {"table -1 halt", 0, 0},
    // Cells that are no opcode are passed over.
    {"#49 push 3 #-1 halt", 0, 3},
    // Code taking values the stack does not hold stops with 0.
    {"halt", 0, 0},
    {"pop halt", 0, 0},
    {"push 5 add halt", 0, 0},
    {"push 5 push 1 pop pop pop push 9 halt", 0, 0},
    {"push 1 jmp -4", 0, 0},  // pushes until the stack is full
};

TEST(EvalCode, Programs)
{
    for (const EvalCase &c : eval_cases) {
        SCOPED_TRACE(std::string(c.program) + " at " + std::to_string(c.x));
        ExpectValue(EvalCode(Assemble(c.program), c.x, 20, 300, 4000), c.want);
    }
}

TEST(EvalCode, NullCodeIsZero) { EXPECT_EQ(EvalCode(nullptr, 1, 2, 3, 4), 0); }

// Each one-value function reaches its own operation.
TEST(EvalCode, Functions)
{
    struct {
        const char *mnemonic;
        double (*f)(double);
    } functions[] = {
        {"sin", [](double v) { return std::sin(v); }},
        {"cos", [](double v) { return std::cos(v); }},
        {"tan", [](double v) { return std::tan(v); }},
        {"sinh", [](double v) { return std::sinh(v); }},
        {"cosh", [](double v) { return std::cosh(v); }},
        {"tanh", [](double v) { return std::tanh(v); }},
        {"exp", [](double v) { return std::exp(v); }},
        {"ln", [](double v) { return std::log(v); }},
        {"log", [](double v) { return std::log10(v); }},
        {"sqrt", [](double v) { return std::sqrt(v); }},
    };
    for (auto &f : functions) {
        SCOPED_TRACE(f.mnemonic);
        EXPECT_EQ(EvalCode(Assemble(std::string("var1 ") + f.mnemonic + " halt"), 0.7, 0, 0, 0),
                  f.f(0.7));
    }
}

// 2047 values fit on the stack; a 2048th stops the evaluation.
TEST(EvalCode, StackDepth)
{
    for (int depth : {2047, 2048}) {
        std::vector<instruction> code(depth + 2);
        code[0].op = opPush;
        code[1].constant = 1;
        for (int k = 2; k <= depth; k++)
            code[k].op = opCopy;
        code[depth + 1].op = opHalt;
        EXPECT_EQ(EvalCode(code.data(), 0, 0, 0, 0), depth == 2047 ? 1 : 0) << depth;
    }
}

// A loop that does not end stops with 0 after EVAL_STEPS instructions
// instead of running forever; a long loop within the budget completes.
TEST(EvalCode, EndlessLoopsStop)
{
    EXPECT_EQ(EvalCode(Assemble("jmp -2 halt"), 0, 0, 0, 0), 0);
    EXPECT_EQ(EvalCode(Assemble("push 5 push 1 jnz -4 halt"), 0, 0, 0, 0), 0);
    EXPECT_EQ(EvalCode(Assemble("push 5 #77 jmp -3 halt"), 0, 0, 0, 0), 0);

    // A countdown from k runs 4 k + 4 instructions, the halt included.
    const long budget_rounds = (EVAL_STEPS - 4) / 4;
    ASSERT_EQ(4 * budget_rounds + 4, EVAL_STEPS);
    for (long k : {1000L, budget_rounds, budget_rounds + 1}) {
        std::string program = "push " + std::to_string(k) + " push 1 sub copy jnz -6 push 7 add halt";
        EXPECT_EQ(EvalCode(Assemble(program), 0, 0, 0, 0), k <= budget_rounds ? 7 : 0) << k;
    }
}

TEST(EmitCode, LayoutAndEmissionPoint)
{
    SetIP(0);
    EmitCode(opPush, 2.5);
    EmitCode(opHalt);
    EXPECT_EQ(GetIP(), 3);
    EXPECT_EQ(InCore[0].op, opPush);
    EXPECT_EQ(InCore[1].constant, 2.5);
    EXPECT_EQ(InCore[2].op, opHalt);

    const double table[] = {0, 1, 10, 2};
    SetIP(10);
    EmitCode(opTable, table, 4);
    EXPECT_EQ(GetIP(), 16);
    EXPECT_EQ(InCore[11].length, 4);
    EXPECT_EQ(InCore[15].constant, 2);
    EmitCode(opCycle, nullptr, 0);
    EXPECT_EQ(GetIP(), 18);
    EmitCode(opJnz, -3);
    EXPECT_EQ(InCore[19].offset, -3);
    EXPECT_FALSE(EmitFailed());
}

// An int operand of a constant's opcode is the constant; a whole double is
// a jump offset.
TEST(EmitCode, OperandTypes)
{
    SetIP(0);
    EmitCode(opPush, 2);
    EmitCode(opJmp, 0.0);
    EmitCode(opHalt);
    EXPECT_FALSE(EmitFailed());
    EXPECT_EQ(InCore[1].constant, 2.0);
    EXPECT_EQ(EvalCode(InCore, 0, 0, 0, 0), 2);
}

// A call that does not suit its opcode writes nothing and raises the flag
// until the next SetIP.
TEST(EmitCode, RefusedCalls)
{
    const std::function<void()> calls[] = {
        [] { EmitCode(opPush); },
        [] { EmitCode(opJmp); },
        [] { EmitCode(opAdd, 3); },
        [] { EmitCode(opJz, 2.5); },
        [] { EmitCode(opHalt, 1.0); },
        [] { EmitCode(opPush, nullptr, 0); },
        [] { EmitCode(opTable, nullptr, 3); },
        [] { EmitCode(NUM_OPCODES); },
        [] { EmitCode(-1, 2); },
    };
    for (size_t k = 0; k < std::size(calls); k++) {
        SetIP(0);
        InCore[0].op = 12345;
        calls[k]();
        EXPECT_TRUE(EmitFailed()) << k;
        EXPECT_EQ(GetIP(), 0) << k;
        EXPECT_EQ(InCore[0].op, 12345) << k;
    }
    SetIP(0);
    EXPECT_FALSE(EmitFailed());
}

TEST(EmitCode, BufferEnd)
{
    SetIP(CODE_CELLS - 1);
    InCore[CODE_CELLS - 1].op = 12345;
    EmitCode(opPush, 1.0);  // needs two cells, one is left
    EXPECT_TRUE(EmitFailed());
    EXPECT_EQ(GetIP(), CODE_CELLS - 1);
    EXPECT_EQ(InCore[CODE_CELLS - 1].op, 12345);

    SetIP(CODE_CELLS - 1);
    EmitCode(opHalt);
    EXPECT_FALSE(EmitFailed());
    EXPECT_EQ(GetIP(), CODE_CELLS);
    EmitCode(opHalt);
    EXPECT_TRUE(EmitFailed());
    EXPECT_EQ(GetIP(), CODE_CELLS);

    const double table[10] = {};
    SetIP(CODE_CELLS - 11);
    EmitCode(opTable, table, 10);
    EXPECT_TRUE(EmitFailed());
    EXPECT_EQ(GetIP(), CODE_CELLS - 11);
    SetIP(CODE_CELLS - 12);
    EmitCode(opTable, table, 10);
    EXPECT_FALSE(EmitFailed());
    EXPECT_EQ(GetIP(), CODE_CELLS);
}

TEST(SetIP, OutsideTheBufferIsIgnored)
{
    for (int n : {-1, CODE_CELLS + 1, std::numeric_limits<int>::min()}) {
        SetIP(5);
        SetIP(n);
        EXPECT_EQ(GetIP(), 5) << n;
        EXPECT_TRUE(EmitFailed()) << n;
    }
    SetIP(CODE_CELLS);
    EXPECT_EQ(GetIP(), CODE_CELLS);
    EXPECT_FALSE(EmitFailed());
}

// The opcode patterns 46 (table) and 48 (halt) hidden in operand cells must
// not stop the walks, which step over operands by the opcode's kind.
const double hides_table = std::bit_cast<double>(uint64_t{opTable});
const double hides_halt = std::bit_cast<double>(uint64_t{opHalt});

TEST(CopyCode, CopiesThroughTheFirstHalt)
{
    EXPECT_EQ(CopyCode(nullptr), nullptr);

    Code code = Assemble("push 2.5 var1 mul halt push 1");
    code[1].constant = hides_halt;
    OwnedCode copy(CopyCode(code));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), code);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(std::bit_cast<uint64_t>(copy.get()[k]), std::bit_cast<uint64_t>(code[k])) << k;

    OwnedCode one(CopyCode(Assemble("halt")));
    ASSERT_TRUE(one);
    EXPECT_EQ(one.get()[0].op, opHalt);
}

// A copy runs like the original (jumps are relative) and outlives the buffer.
TEST(CopyCode, CopyRunsAfterTheBufferChanges)
{
    OwnedCode copy(CopyCode(Assemble("push 3 push 1 sub copy jnz -6 var1 add halt")));
    Assemble("push 0 halt");
    EXPECT_EQ(EvalCode(copy.get(), 4, 0, 0, 0), 4);
}

TEST(FreeCode, IgnoresNullAndTheBuffer)
{
    FreeCode(nullptr);
    FreeCode(InCore);
    EXPECT_EQ(EvalCode(Assemble("push 1 halt"), 0, 0, 0, 0), 1);
}

TEST(Scans, IsConstantAndIsTable)
{
    struct {
        const char *program;
        int constant, table;
    } cases[] = {
        {"halt", 1, 0},
        {"push 1 push 2 add halt", 1, 0},
        {"push 2.5 var1 mul halt", 0, 0},
        {"var4 halt", 0, 0},
        {"push 1 jmp 1 var2 halt", 0, 0},  // linear: the skipped var2 counts
        {"halt var1 table 2 0 0", 1, 0},   // nothing after halt counts
        {"cycle 4 0 0 1 1 halt", 0, 0},
        {"cycle 2 0 0 table 2 0 0 halt", 0, 1},
        {"push 1 table 2 0 0 halt", 0, 1},
        {"#49 push 1 halt", 1, 0},
    };
    for (auto &c : cases) {
        Code code = Assemble(c.program);
        EXPECT_EQ(IsConstant(code), c.constant) << c.program;
        EXPECT_EQ(IsTable(code), c.table) << c.program;
    }
    EXPECT_EQ(IsConstant(nullptr), 1);
    EXPECT_EQ(IsTable(nullptr), 0);

    Code hidden = Assemble("cycle 2 0 0 push 0 halt");
    hidden[2].constant = hides_table;
    hidden[5].constant = hides_table;
    EXPECT_EQ(IsTable(hidden), 0);
}

TEST(Scans, DumpCodeTable)
{
    double sentinel = 0;
    double *table = &sentinel;
    EXPECT_EQ(DumpCodeTable(nullptr, &table), 1);
    EXPECT_EQ(table, &sentinel);
    EXPECT_EQ(DumpCodeTable(Assemble("cycle 2 0 0 halt"), &table), 0);
    EXPECT_EQ(table, &sentinel);

    Code code = Assemble("cycle 2 5 5 var1 table 4 0 1 10 2 table 2 7 7 halt");
    ASSERT_EQ(DumpCodeTable(code, &table), 4);
    EXPECT_EQ(table, &code[7].constant);
    EXPECT_EQ(std::vector<double>(table, table + 4), (std::vector<double>{0, 1, 10, 2}));
}

// The longest table a length cell can give: its instruction, 2 + INT32_MAX
// cells, is longer than an int can count, and the walks must still step
// over it to what follows.  The code lives in a sparse mapping of 16 GiB, of
// which only the first and the last page are touched.
TEST(Scans, LongestTableIsSteppedOver)
{
    const size_t after = size_t{2} + INT32_MAX; // "table 0 halt" there
    const size_t bytes = (after + 3) * sizeof(instruction);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        GTEST_SKIP() << "no room for a 16 GiB mapping";
    Code code = static_cast<Code>(p);
    code[0].op = opCycle;
    code[1].length = INT32_MAX;
    code[after].op = opTable;
    code[after + 1].length = 0;
    code[after + 2].op = opHalt;
    EXPECT_EQ(IsTable(code), 1);
    double *table = nullptr;
    EXPECT_EQ(DumpCodeTable(code, &table), 0);
    EXPECT_EQ(table, &code[after + 2].constant);
    EXPECT_EQ(munmap(p, bytes), 0);
}

std::string Listing(Code code)
{
    testing::internal::CaptureStdout();
    DebugCode(code);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string Hex(const void *address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    return text;
}

TEST(DebugCode, Lines)
{
    EXPECT_EQ(Listing(nullptr), "");

    Code code = Assemble("halt push 1");
    EXPECT_EQ(Listing(code), Hex(code) + "\thalt\n");

    code = Assemble("push 2.5 var1 mul halt");
    EXPECT_EQ(Listing(code), Hex(code) + "\tpush\t2.5\n" + Hex(code + 2) + "\tvar1\n" +
                                 Hex(code + 3) + "\tmul\n" + Hex(code + 4) + "\thalt\n");

    code = Assemble("table 4 0 1 10 2 cycle 0 #49 halt");
    EXPECT_EQ(Listing(code), Hex(code) + "\ttable\t0 1 10 2 \n" + Hex(code + 6) + "\tcycle\t\n" +
                                 Hex(code + 8) + "\t49\n" + Hex(code + 9) + "\thalt\n");
}

// A jump lists the address of the instruction it continues with.
TEST(DebugCode, JumpTargets)
{
    Code code = Assemble("jmp 0 push 1 jz 2 push 7 var1 jnz -9 halt");
    EXPECT_EQ(Listing(code), Hex(code) + "\tjmp\t" + Hex(code + 2) + "\n" +
                                 Hex(code + 2) + "\tpush\t1\n" +
                                 Hex(code + 4) + "\tjz\t" + Hex(code + 8) + "\n" +
                                 Hex(code + 6) + "\tpush\t7\n" +
                                 Hex(code + 8) + "\tvar1\n" +
                                 Hex(code + 9) + "\tjnz\t" + Hex(code + 2) + "\n" +
                                 Hex(code + 11) + "\thalt\n");
}

// The cells an instruction takes follow its opcode's operand kind; a table
// whose length is negative, or a cell that is no opcode, takes what a walk
// over the code can step past.
TEST(InstructionLength, StepsByTheOperandKindOfTheOpcode)
{
    const struct {
        int32_t op;
        int32_t length; // the cell after the opcode, as a table's length
        long cells;
    } cases[] = {
        {opAdd, 7, 1}, {opHalt, 0, 1},   {opJmp, -3, 2},   {opPush, 0, 2},         {opTable, 3, 5},
        {opCycle, 0, 2}, {opTable, -4, 2}, {-1, 5, 1}, {NUM_OPCODES, 5, 1},
    };
    for (const auto &c : cases) {
        instruction code[2] = {};
        code[0].op = c.op;
        code[1].length = c.length;
        EXPECT_EQ(InstructionLength(code), c.cells) << "opcode " << c.op << ", next cell " << c.length;
    }
}

}  // namespace
