/*
 * code: emission, copying, inspection, listing and evaluation of compiled
 * formulas (see code.h for the cell layout).
 *
 * Walks over code step from instruction to instruction by the operand kind
 * of the opcode table, never by what the cells hold.  Two things the cells
 * could do wrong are tolerated by every walk: a cell that is no opcode is
 * stepped over as one cell (the evaluator ignores it), and a negative table
 * length counts as 0, so no walk ever moves backwards.
 *
 * Integer operations of the evaluator work on the integer part of a value:
 * the value truncated toward zero to 32 bits.  A NaN's integer part is 0 and
 * values beyond the 32-bit range saturate to INT32_MIN or INT32_MAX.  Shifts
 * work on the 32-bit pattern with the low five bits of the count.
 */
#include "code.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

const opcode_entry data[NUM_OPCODES] = {
    {"jmp", kindJump},      {"jnz", kindJump},      {"jz", kindJump},
    {"push", kindConstant}, {"pop", kindNone},      {"copy", kindNone},
    {"test", kindNone},     {"neg", kindNone},      {"not", kindNone},
    {"inv", kindNone},      {"mul", kindNone},      {"div", kindNone},
    {"mod", kindNone},      {"add", kindNone},      {"sub", kindNone},
    {"lsft", kindNone},     {"rsht", kindNone},     {"lt", kindNone},
    {"gt", kindNone},       {"lteq", kindNone},     {"gteq", kindNone},
    {"eq", kindNone},       {"neq", kindNone},      {"and", kindNone},
    {"xor", kindNone},      {"or", kindNone},       {"var1", kindNone},
    {"var2", kindNone},     {"var3", kindNone},     {"var4", kindNone},
    {"sin", kindNone},      {"cos", kindNone},      {"tan", kindNone},
    {"sinh", kindNone},     {"cosh", kindNone},     {"tanh", kindNone},
    {"exp", kindNone},      {"ln", kindNone},       {"log", kindNone},
    {"pow", kindNone},      {"sqrt", kindNone},     {"hypot", kindNone},
    {"floor", kindNone},    {"ceil", kindNone},     {"fmod", kindNone},
    {"fabs", kindNone},     {"table", kindTable},   {"cycle", kindTable},
    {"halt", kindNone},
};
static_assert(NUM_OPCODES == 49 && opHalt == 48);

namespace {

instruction in_core[CODE_CELLS];

} // namespace
Code InCore = in_core;

namespace {

Code ip = in_core;                   // where the next EmitCode writes
Code ip_end = in_core + CODE_CELLS;  // end of the buffer ip lies in
bool emit_failed = false;

// The first instruction at or after code with opcode a or b.
Code FindOp(Code code, int32_t a, int32_t b)
{
    while (code->op != a && code->op != b)
        code += InstructionLength(code);
    return code;
}

} // namespace

long InstructionLength(const instruction *cell)
{
    if (!IsOpcode(cell->op))
        return 1;
    switch (data[cell->op].kind) {
    case kindJump:
    case kindConstant:
        return 2;
    case kindTable:
        return 2 + (cell[1].length > 0 ? static_cast<long>(cell[1].length) : 0L);
    default:
        return 1;
    }
}

void SetIP(int n)
{
    if (n < 0 || n > CODE_CELLS) {
        emit_failed = true;
        return;
    }
    ip = InCore + n;
    ip_end = InCore + CODE_CELLS;
    emit_failed = false;
}

int GetIP()
{
    // Compared as addresses: InCore may have been moved since the last SetIP.
    auto here = reinterpret_cast<std::uintptr_t>(ip);
    auto base = reinterpret_cast<std::uintptr_t>(InCore);
    return static_cast<int>(static_cast<std::intptr_t>(here - base) /
                            static_cast<std::intptr_t>(sizeof(instruction)));
}

int EmitFailed() { return emit_failed; }

namespace {

// Room for `cells` more cells at ip, and op of the given kind; else the
// call is refused.
bool CanEmit(int op, int kind, long cells)
{
    if (!IsOpcode(op) || data[op].kind != kind || ip_end - ip < cells) {
        emit_failed = true;
        return false;
    }
    return true;
}

} // namespace

void EmitCode(int op)
{
    if (!CanEmit(op, kindNone, 1))
        return;
    (ip++)->op = op;
}

namespace {

void EmitJump(int op, int32_t offset)
{
    if (!CanEmit(op, kindJump, 2))
        return;
    (ip++)->op = op;
    (ip++)->offset = offset;
}

void EmitConstant(int op, double value)
{
    if (!CanEmit(op, kindConstant, 2))
        return;
    (ip++)->op = op;
    (ip++)->constant = value;
}

} // namespace

void EmitCode(int op, int operand)
{
    if (IsOpcode(op) && data[op].kind == kindConstant)
        EmitConstant(op, operand);
    else
        EmitJump(op, operand);
}

void EmitCode(int op, double operand)
{
    bool whole = operand >= std::numeric_limits<int32_t>::min() &&
                 operand <= std::numeric_limits<int32_t>::max() &&
                 operand == std::trunc(operand);
    if (IsOpcode(op) && data[op].kind == kindJump && whole)
        EmitJump(op, static_cast<int32_t>(operand));
    else
        EmitConstant(op, operand);
}

void EmitCode(int op, const double *table, int n)
{
    long count = n > 0 ? n : 0;
    if ((count > 0 && !table) || !CanEmit(op, kindTable, 2 + count)) {
        emit_failed = true;
        return;
    }
    (ip++)->op = op;
    (ip++)->length = n;
    for (long k = 0; k < count; k++)
        (ip++)->constant = table[k];
}

Code CopyCode(Code code)
{
    if (!code)
        return nullptr;
    long cells = FindOp(code, opHalt, opHalt) - code + 1;
    auto copy = static_cast<Code>(std::malloc(cells * sizeof(instruction)));
    if (!copy)
        return nullptr;
    std::memcpy(copy, code, cells * sizeof(instruction));
    return copy;
}

void FreeCode(Code code)
{
    if (code != InCore)
        std::free(code);
}

int IsConstant(Code code)
{
    if (!code)
        return 1;
    for (;; code += InstructionLength(code)) {
        switch (code->op) {
        case opVar1:
        case opVar2:
        case opVar3:
        case opVar4:
        case opTable:
        case opCycle:
            return 0;
        case opHalt:
            return 1;
        default:
            break;
        }
    }
}

int IsTable(Code code)
{
    return code && FindOp(code, opTable, opHalt)->op == opTable;
}

int DumpCodeTable(Code code, double **table)
{
    if (!code)
        return 1;
    Code found = FindOp(code, opTable, opHalt);
    if (found->op != opTable)
        return 0;
    *table = &found[2].constant;
    return found[1].length;
}

namespace {

unsigned long Address(const instruction *cell)
{
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(cell));
}

} // namespace

void DebugCode(Code code)
{
    if (!code)
        return;
    for (;; code += InstructionLength(code)) {
        if (!IsOpcode(code->op)) {
            std::printf("%lx\t%d\n", Address(code), code->op);
            continue;
        }
        std::printf("%lx\t%s", Address(code), data[code->op].mnemonic);
        switch (data[code->op].kind) {
        case kindConstant:
            std::printf("\t%g\n", code[1].constant);
            break;
        case kindJump:
            // The target as an address only; no cell there is touched.
            std::printf("\t%lx\n", Address(code + 2) + code[1].offset * sizeof(instruction));
            break;
        case kindTable:
            std::putchar('\t');
            for (long k = 0; k < code[1].length; k++)
                std::printf("%g ", code[2 + k].constant);
            std::putchar('\n');
            break;
        default:
            std::putchar('\n');
            break;
        }
        if (code->op == opHalt)
            return;
    }
}

/* ------------------------------------------------------------------ */
/* Evaluation                                                          */

namespace {

double stack[STACK_CELLS];
int sp;  // index of the top value; 0 is the base, which holds none

// Values an instruction needs on the stack, and by how much it changes the
// depth.  Checked before each instruction so that no code, however formed,
// takes or puts a value outside the stack.
struct stack_use {
    signed char needs, change;
};

constexpr stack_use StackUse(int op)
{
    switch (op) {
    case opJmp:
        return {0, 0};
    case opJnz:
    case opJz:
    case opPop:
    case opHalt:
        return {1, -1};
    case opPush:
    case opVar1:
    case opVar2:
    case opVar3:
    case opVar4:
    case opTable:
    case opCycle:
        return {0, 1};
    case opCopy:
        return {1, 1};
    case opTest: case opNeg: case opNot: case opInv:
    case opSin: case opCos: case opTan: case opSinh: case opCosh: case opTanh:
    case opExp: case opLn: case opLog: case opSqrt:
    case opFloor: case opCeil: case opFabs:
        return {1, 0};
    default:  // the operations of two values
        return {2, -1};
    }
}

constexpr std::array<stack_use, NUM_OPCODES> stack_uses = [] {
    std::array<stack_use, NUM_OPCODES> t{};
    for (int op = 0; op < NUM_OPCODES; op++)
        t[op] = StackUse(op);
    return t;
}();

// Integer part: truncated toward zero; NaN gives 0, values beyond the 32-bit
// range saturate.
int32_t IntegerPart(double v)
{
    if (std::isnan(v))
        return 0;
    if (v <= std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (v >= std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

double Truth(bool b) { return b ? 1 : 0; }

// The instruction after a jump whose offset cell is at pc.
const instruction *Jump(const instruction *pc, bool taken)
{
    const instruction *next = pc + 1;
    return taken ? next + pc->offset : next;
}

// Value at x of the table of n doubles (n/2 points x0, y0, x1, y1...);
// periodic in the last abscissa when cyclic.  Fewer than two doubles give 0;
// an odd n ignores the last double.
double EvalTable(const instruction *table, int n, int cyclic, double x)
{
    int m = n / 2;
    if (m < 1)
        return 0;
    auto X = [table](int k) { return table[2 * k].constant; };
    auto Y = [table](int k) { return table[2 * k + 1].constant; };
    if (m == 1)
        return x == X(0) ? Y(0) : 0;

    // Subtracting the period while x lies above it leaves x in (0, period]:
    // the remainder of fmod, with a whole multiple ending at the period.  The
    // two agree whenever the subtractions are exact; fmod takes constant time
    // and is exact always.  A period that is not positive does not wrap, and
    // an infinite x has no remainder (NaN).
    double period = X(m - 1);
    if (cyclic && period > 0 && x > period) {
        double r = std::fmod(x, period);
        x = r == 0 ? period : r;
    }

    int k = 0;
    while (k < m && !(X(k) >= x))
        k++;
    int a, b;
    if (k == 0)
        a = 0, b = 1;
    else if (k == m)
        a = m - 1, b = m - 2;
    else
        a = k, b = k - 1;
    if (X(a) == X(b))
        return Y(b);
    return Y(a) + (x - X(a)) * (Y(b) - Y(a)) / (X(b) - X(a));
}

} // namespace

double EvalCode(Code code, double v1, double v2, double v3, double v4)
{
    sp = 0;
    if (!code)
        return 0;

    const instruction *pc = code;
    for (long steps = 0;; steps++) {
        if (steps == EVAL_STEPS)
            return 0;
        int32_t op = (pc++)->op;
        if (!IsOpcode(op))
            continue;
        stack_use use = stack_uses[op];
        if (sp < use.needs || sp + use.change >= STACK_CELLS)
            return 0;

        // v is the top and b a copy of it; a is the value under the top, used
        // only by operations of two values, which have sp >= 2.
        double &v = stack[sp];
        double &a = stack[sp > 0 ? sp - 1 : 0];
        double b = v;
        int32_t ia, ib;
        switch (op) {
        case opJmp:
            pc = Jump(pc, true);
            break;
        case opJnz:
            sp--;
            pc = Jump(pc, IntegerPart(b) != 0);
            break;
        case opJz:
            sp--;
            pc = Jump(pc, IntegerPart(b) == 0);
            break;
        case opPush:
            stack[++sp] = (pc++)->constant;
            break;
        case opPop:
            sp--;
            break;
        case opCopy:
            stack[sp + 1] = v;
            sp++;
            break;
        case opTest: v = Truth(v != 0); break;
        case opNeg:  v = -v; break;
        case opNot:  v = Truth(v == 0); break;
        case opInv:  v = ~IntegerPart(v); break;

        case opMul: a = a * b; sp--; break;
        case opDiv: a = b == 0 ? 0 : a / b; sp--; break;
        case opMod:
            ia = IntegerPart(a), ib = IntegerPart(b);
            // INT32_MIN % -1 overflows in C++; its remainder is 0.
            a = ib == 0 || ib == -1 ? 0 : ia % ib;
            sp--;
            break;
        case opAdd: a = a + b; sp--; break;
        case opSub: a = a - b; sp--; break;
        case opLsft:
            a = static_cast<int32_t>(static_cast<uint32_t>(IntegerPart(a)) << (IntegerPart(b) & 31));
            sp--;
            break;
        case opRsht:  // arithmetic: >> of a negative copies the sign bit
            a = IntegerPart(a) >> (IntegerPart(b) & 31);
            sp--;
            break;
        case opLt:   a = Truth(a < b); sp--; break;
        case opGt:   a = Truth(a > b); sp--; break;
        case opLteq: a = Truth(a <= b); sp--; break;
        case opGteq: a = Truth(a >= b); sp--; break;
        case opEq:   a = Truth(a == b); sp--; break;
        case opNeq:  a = Truth(a != b); sp--; break;
        case opAnd:  a = IntegerPart(a) & IntegerPart(b); sp--; break;
        case opXor:  a = IntegerPart(a) ^ IntegerPart(b); sp--; break;
        case opOr:   a = IntegerPart(a) | IntegerPart(b); sp--; break;

        case opVar1: stack[++sp] = v1; break;
        case opVar2: stack[++sp] = v2; break;
        case opVar3: stack[++sp] = v3; break;
        case opVar4: stack[++sp] = v4; break;

        case opSin:  v = std::sin(v); break;
        case opCos:  v = std::cos(v); break;
        case opTan:  v = std::tan(v); break;
        case opSinh: v = std::sinh(v); break;
        case opCosh: v = std::cosh(v); break;
        case opTanh: v = std::tanh(v); break;
        case opExp:  v = std::exp(v); break;
        case opLn:   v = v > 0 ? std::log(v) : 0; break;
        case opLog:  v = v > 0 ? std::log10(v) : 0; break;
        case opPow:
            // A negative (or NaN) base needs an exponent that is its own
            // integer part.
            a = a >= 0 || b == IntegerPart(b) ? std::pow(a, b) : 0;
            sp--;
            break;
        case opSqrt:  v = v >= 0 ? std::sqrt(v) : 0; break;
        case opHypot: a = std::hypot(a, b); sp--; break;
        case opFloor: v = std::floor(v); break;
        case opCeil:  v = std::ceil(v); break;
        case opFmod:  a = b == 0 ? 0 : std::fmod(a, b); sp--; break;
        case opFabs:  v = std::fabs(v); break;

        case opTable:
        case opCycle: {
            int n = (pc++)->length;
            stack[++sp] = EvalTable(pc, n, op == opCycle, v1);
            pc += n > 0 ? n : 0;
            break;
        }
        case opHalt:
            return stack[sp];
        }
    }
}
