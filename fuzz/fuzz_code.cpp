/*
 * fuzz_code: arbitrary bytes as compiled formulas.
 *
 * Feeds the byte-code module: emission (SetIP, EmitCode, EmitFailed,
 * GetIP), the walks (CopyCode, IsConstant, IsTable, DumpCodeTable,
 * DebugCode), FreeCode and the evaluator EvalCode, which runs formulas of
 * the solver's input on every evaluation of a material law.
 *
 * Input:
 *   byte 0      bit 0: 0 emitted code, 1 raw cells; bit 1 (emitted code):
 *               emit into a heap buffer made InCore
 *   bytes 1-32  the four variable values, little-endian doubles
 *   then, for emitted code:
 *     one byte, the emission point: below 128 cell 0, else 4 * (b - 128)
 *     cells before the buffer's end (255 also tries a SetIP outside it);
 *     then instructions: a byte t, opcode t & 63 (49..63 name none) and
 *     call t >> 6: 0..2 the EmitCode that suits the opcode, 3 the call
 *     named by the next byte (0 none, 1 int, 2 double, 3 table), so calls
 *     that do not suit are made too.  Operands: int 4 bytes, double 8,
 *     table a signed byte n and n doubles (missing bytes are 0).
 *   or, for raw cells: a byte t per cell: below 128 an opcode cell holding
 *   t & 63, 128..191 a cell holding -(t & 63) - 1, from 192 on a cell of
 *   the next 8 bytes.
 *
 * code.h leaves two things to the caller: code ends in "halt", and its
 * jumps stay within it.  So emitted code always gets its "halt" (over its
 * last instruction when the buffer is full), raw cells are cut where the
 * walk over them would leave them and given a "halt" there, and every jump
 * offset is set to reach the start of an instruction of the code, chosen
 * by the offset the input gave; mostly forward, since most loops made of
 * random code never end and each then costs EVAL_STEPS instructions.
 * Everything else is as the input says: cells that name no opcode,
 * negative table lengths, any constant.
 *
 * Every emission is compared with a model of EmitCode's rules (what fits
 * and suits is written exactly; anything else writes nothing and raises
 * EmitFailed), the walks with what the instruction starts say (found by
 * stepping with code.h's InstructionLength, as every walk steps), a copy
 * with the original, and code that IsConstant calls constant with an
 * evaluation at other values.  DebugCode's listing goes to /dev/null.
 */
#include "code.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

Code own_buffer = nullptr; // the module's own emission buffer

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_code: broken promise: %s\n", what);
        std::abort();
    }
}

// The input, read from the front; missing bytes read as 0.
struct Input {
    const uint8_t *p;
    size_t left;
    uint8_t byte()
    {
        if (left == 0)
            return 0;
        left--;
        return *p++;
    }
    void bytes(void *out, size_t n)
    {
        auto *o = static_cast<uint8_t *>(out);
        for (size_t k = 0; k < n; k++)
            o[k] = byte();
    }
    int32_t i32()
    {
        uint32_t u = 0;
        for (int k = 0; k < 4; k++)
            u |= uint32_t{byte()} << (8 * k);
        return static_cast<int32_t>(u);
    }
    double f64()
    {
        uint64_t u = 0;
        for (int k = 0; k < 8; k++)
            u |= uint64_t{byte()} << (8 * k);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return d;
    }
};

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameCell(const instruction &a, const instruction &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/* Points every jump of the code (instruction starts in starts, the last
 * being its "halt") at an instruction start chosen by its offset cell:
 * when its low three bits are all set, any start (a loop, which may not
 * end and then runs EVAL_STEPS instructions); else a start after the jump. */
void AimJumps(Code code, const std::vector<long> &starts)
{
    for (size_t k = 0; k + 1 < starts.size(); k++) {
        const long at = starts[k];
        if (!IsOpcode(code[at].op) || data[code[at].op].kind != kindJump)
            continue;
        const uint32_t choice = static_cast<uint32_t>(code[at + 1].offset);
        const size_t first = (choice & 7) == 7 ? 0 : k + 1;
        const long target = starts[first + (choice >> 3) % (starts.size() - first)];
        code[at + 1].offset = static_cast<int32_t>(target - (at + 2));
    }
}

/* Runs the walks and the evaluator over a code whose instructions start at
 * the cells in starts, the last of them its first "halt", and checks them
 * against that model. */
void Exercise(Code code, const std::vector<long> &starts, const double v[4])
{
    bool constant = true;
    long table_at = -1;
    for (long at : starts) {
        int32_t op = code[at].op;
        if (op == opVar1 || op == opVar2 || op == opVar3 || op == opVar4 || op == opTable || op == opCycle)
            constant = false;
        if (op == opTable && table_at < 0)
            table_at = at;
    }
    const long cells = starts.back() + 1;
    Check(code[starts.back()].op == opHalt, "the code ends in halt");

    Check(IsConstant(code) == (constant ? 1 : 0), "IsConstant");
    Check(IsTable(code) == (table_at >= 0 ? 1 : 0), "IsTable");
    double sentinel = 0;
    double *table = &sentinel;
    int n = DumpCodeTable(code, &table);
    if (table_at >= 0)
        Check(n == code[table_at + 1].length && table == &code[table_at + 2].constant, "DumpCodeTable of a table");
    else
        Check(n == 0 && table == &sentinel, "DumpCodeTable without a table");

    const double value = EvalCode(code, v[0], v[1], v[2], v[3]);
    if (constant) {
        const double other = EvalCode(code, v[0] + 1, -v[1], NAN, INFINITY);
        Check(SameBits(other, value), "constant code ignores the variables");
    }

    Code copy = CopyCode(code);
    Check(copy != nullptr && copy != code, "CopyCode makes a copy");
    for (long k = 0; k < cells; k++)
        Check(SameCell(copy[k], code[k]), "the copy holds the code through its halt");
    Check(SameBits(EvalCode(copy, v[0], v[1], v[2], v[3]), value), "the copy evaluates the same");
    Check(IsConstant(copy) == IsConstant(code) && IsTable(copy) == IsTable(code), "the copy scans the same");
    DebugCode(copy);
    DebugCode(code);
    FreeCode(copy);
    FreeCode(InCore);
    FreeCode(nullptr);
}

// The EmitCode calls, and the cells each writes when it is taken.
enum Call { callNone, callInt, callDouble, callTable };

/* Emits one instruction from the input and checks the call against the
 * rules of code.h.  Returns the cells written (0 when refused). */
long EmitOne(Input &in)
{
    const uint8_t t = in.byte();
    const int op = t & 63;
    const bool valid = IsOpcode(op);
    const int kind = valid ? data[op].kind : kindNone;
    Call call = static_cast<Call>(kind);
    if ((t >> 6) == 3)
        call = static_cast<Call>(in.byte() & 3);

    const long room = CODE_CELLS - GetIP();
    const int before = GetIP();
    const bool failed_before = EmitFailed();
    instruction old{};
    if (room > 0)
        old = InCore[before];

    bool ok = false;
    long cells = 0;
    instruction operand{};
    std::vector<double> values;
    switch (call) {
    case callNone:
        ok = valid && kind == kindNone && room >= 1;
        cells = 1;
        EmitCode(op);
        break;
    case callInt: {
        int32_t x = in.i32();
        ok = valid && (kind == kindConstant || kind == kindJump) && room >= 2;
        cells = 2;
        if (kind == kindConstant)
            operand.constant = x;
        else
            operand.offset = x;
        EmitCode(op, static_cast<int>(x));
        break;
    }
    case callDouble: {
        double x = in.f64();
        const bool whole = x >= INT32_MIN && x <= INT32_MAX && x == std::trunc(x);
        ok = valid && (kind == kindConstant || (kind == kindJump && whole)) && room >= 2;
        cells = 2;
        if (kind == kindJump)
            operand.offset = whole ? static_cast<int32_t>(x) : 0;
        else
            operand.constant = x;
        EmitCode(op, x);
        break;
    }
    case callTable: {
        const int n = static_cast<int8_t>(in.byte());
        for (int k = 0; k < n; k++)
            values.push_back(in.f64());
        cells = 2 + (n > 0 ? n : 0);
        ok = valid && kind == kindTable && room >= cells;
        operand.length = n;
        EmitCode(op, values.data(), n);
        break;
    }
    }

    if (!ok) {
        Check(GetIP() == before && EmitFailed(), "a refused call writes nothing and raises the flag");
        Check(room == 0 || SameCell(InCore[before], old), "a refused call leaves the cell");
        return 0;
    }
    Check(GetIP() == before + cells && EmitFailed() == failed_before, "a call that fits is taken");
    Check(InCore[before].op == op, "the opcode cell");
    if (call == callTable) {
        Check(InCore[before + 1].length == operand.length, "the length cell");
        for (size_t k = 0; k < values.size(); k++)
            Check(SameBits(InCore[before + 2 + static_cast<long>(k)].constant, values[k]), "the table cells");
    } else if (cells == 2) {
        Check(SameCell(InCore[before + 1], operand) ||
                  (kind == kindJump && InCore[before + 1].offset == operand.offset),
              "the operand cell");
    }
    return cells;
}

void EmittedCode(Input &in, bool heap, const double v[4])
{
    std::vector<instruction> buffer;
    if (heap) {
        buffer.resize(CODE_CELLS);
        InCore = buffer.data();
    }
    const uint8_t at = in.byte();
    const int start = at < 128 ? 0 : CODE_CELLS - 4 * (at - 128);
    if (at == 255) {
        SetIP(3);
        for (int bad : {-1, CODE_CELLS + 1, INT32_MIN}) {
            SetIP(bad);
            Check(EmitFailed() && GetIP() == 3, "SetIP outside the buffer changes nothing");
        }
    }
    SetIP(start);
    Check(!EmitFailed() && GetIP() == start, "SetIP within the buffer");

    std::vector<long> starts;
    while (in.left > 0) {
        const int here = GetIP();
        if (EmitOne(in) > 0)
            starts.push_back(here - start);
    }
    // The halt, over the last instruction when the buffer is full.
    if (GetIP() == CODE_CELLS) {
        if (starts.empty()) {
            SetIP(CODE_CELLS - 1);
        } else {
            SetIP(start + static_cast<int>(starts.back()));
            starts.pop_back();
        }
        if (GetIP() < start) { // an emission point at the very end: nothing fits
            InCore = own_buffer;
            return;
        }
    }
    const int halt_at = GetIP();
    EmitCode(opHalt);
    Check(GetIP() == halt_at + 1, "the halt fits");
    starts.push_back(halt_at - start);
    // The code ends at its first halt, which the input may have emitted.
    for (size_t k = 0; k < starts.size(); k++)
        if (InCore[start + starts[k]].op == opHalt) {
            starts.resize(k + 1);
            break;
        }

    Code code = InCore + start;
    AimJumps(code, starts);
    Exercise(code, starts, v);
    InCore = own_buffer;
    SetIP(0);
}

void RawCells(Input &in, const double v[4])
{
    std::vector<instruction> cells;
    while (in.left > 0) {
        const uint8_t t = in.byte();
        instruction cell{};
        if (t < 128)
            cell.op = t & 63;
        else if (t < 192)
            cell.op = -(t & 63) - 1;
        else
            in.bytes(&cell, sizeof cell);
        cells.push_back(cell);
    }
    // Walk the cells as every walk of code.h does; cut where an instruction
    // would not fit, and end at the first halt.
    std::vector<long> starts;
    long at = 0;
    const long size = static_cast<long>(cells.size());
    while (at < size && cells[static_cast<size_t>(at)].op != opHalt) {
        const long need = IsOpcode(cells[static_cast<size_t>(at)].op) &&
                                  data[cells[static_cast<size_t>(at)].op].kind != kindNone
                              ? 2
                              : 1;
        if (size - at < need || size - at < InstructionLength(&cells[static_cast<size_t>(at)]))
            break;
        starts.push_back(at);
        at += InstructionLength(&cells[static_cast<size_t>(at)]);
    }
    cells.resize(static_cast<size_t>(at) + 1);
    cells[static_cast<size_t>(at)] = instruction{};
    cells[static_cast<size_t>(at)].op = opHalt;
    starts.push_back(at);

    AimJumps(cells.data(), starts);
    Exercise(cells.data(), starts, v);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    own_buffer = InCore;
    // DebugCode writes its listings on standard output; libFuzzer speaks on
    // standard error.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        std::fflush(stdout);
        dup2(null, 1);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data_, size_t size)
{
    Input in{data_, size};
    const uint8_t mode = in.byte();
    double v[4];
    for (double &x : v)
        x = in.f64();
    if (mode & 1)
        RawCells(in, v);
    else
        EmittedCode(in, (mode & 2) != 0, v);
    return 0;
}
