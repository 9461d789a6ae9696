/*
 * code: compiled formulas and the stack machine that runs them.
 *
 * A quantity that may be given as a formula (a material's tension curve,
 * say) carries the formula as a flat array of instruction cells, each as
 * wide as a double.  An instruction is an opcode cell followed by the
 * operand cells its operand kind asks for:
 *
 *   kind 0  no operand                            1 cell
 *   kind 1  a jump offset                         2 cells
 *   kind 2  a double constant                     2 cells
 *   kind 3  a length n, then n double constants   2 + n cells
 *
 * Jumps are relative to the cell after the offset cell, so code can be
 * copied cell for cell and still runs.  A code ends at its first "halt";
 * every walk over code stops there.  Table data are points x0, y0, x1, y1...
 *
 * Formulas are emitted into one process-wide buffer of CODE_CELLS cells
 * (InCore) at the emission point (SetIP/GetIP), kept by copying them out
 * (CopyCode) and released with FreeCode.  EvalCode runs a code on a
 * process-wide stack of STACK_CELLS doubles, so evaluations must not
 * overlap; it allocates nothing.
 *
 * Emission never writes outside the buffer: an EmitCode that would not fit,
 * or whose operand does not suit its opcode, writes nothing and raises a
 * flag that EmitFailed reports until the next SetIP.  A producer checks
 * EmitFailed once after emitting a whole formula.
 */
#pragma once

#include <cstdint>

// One instruction cell: exactly one of the four is meaningful.
union instruction {
    int32_t op;       // opcode: index into data[]
    int32_t offset;   // jump distance in cells (kind 1)
    int32_t length;   // number of doubles that follow (kind 3)
    double constant;  // constant of "push", data of "table"/"cycle"
};

using Code = instruction *;  // first cell of a code; null: no formula

/* What each opcode does to the stack.  "a b -> r" lists the stack's top
 * values before (b the top, a the value under it) and after; a value
 * taken as an integer is its integer part, clamped to 32 bits (NaN: 0);
 * a truth is 1 or 0.
 *
 *   jmp    (kind 1)      ->            jump by the offset
 *   jnz    (kind 1)    x ->            jump when int(x) != 0
 *   jz     (kind 1)    x ->            jump when int(x) == 0
 *   push   (kind 2)      -> c          the constant
 *   pop                x ->
 *   copy               x -> x x
 *   test               x -> x != 0     a truth
 *   neg                x -> -x
 *   not                x -> x == 0     a truth
 *   inv                x -> ~int(x)    bitwise complement
 *   mul              a b -> a * b
 *   div              a b -> a / b      0 when b is 0
 *   mod              a b -> int(a) % int(b), 0 when int(b) is 0 or -1
 *   add              a b -> a + b
 *   sub              a b -> a - b      the top is subtracted from the value under it
 *   lsft             a b -> int(a) << (int(b) & 31), in 32 bits
 *   rsht             a b -> int(a) >> (int(b) & 31), arithmetic (the sign is kept)
 *   lt gt lteq gteq  a b -> a < b, a > b, a <= b, a >= b   truths
 *   eq neq           a b -> a == b, a != b                 truths
 *   and xor or       a b -> int(a) & int(b), ^, |
 *   var1 .. var4         -> v1 .. v4   EvalCode's variable values
 *   sin cos tan sinh cosh tanh exp   x -> f(x)
 *   ln log             x -> natural, base-10 logarithm; 0 when x <= 0
 *   pow              a b -> a to the power b; 0 when a < 0 and b is not whole
 *   sqrt               x -> square root; 0 when x < 0
 *   hypot            a b -> sqrt(a * a + b * b)
 *   floor ceil fabs    x -> f(x)
 *   fmod             a b -> fmod(a, b); 0 when b is 0
 *   table  (kind 3)      -> y          the table's value at v1 (below)
 *   cycle  (kind 3)      -> y          the same, v1 wrapped into (0, last x]
 *   halt               x ->            the end: EvalCode returns x
 *
 * "table" and "cycle" look up var1's value v1, never a value of the stack:
 * in the points (x0, y0), (x1, y1) ... with ascending x, the value is
 * interpolated linearly between the two points around v1, extrapolated
 * from the first two below x0 and from the last two above the last x, and
 * the y of the lower point where two x are equal; a table of one point
 * gives y0 at x0 and 0 elsewhere, a table of no point 0.  "cycle" first
 * brings a v1 above the last x (when that is positive) into (0, last x] by
 * its remainder.  An operation that finds fewer values than it takes, or
 * would push a 2048th, ends the evaluation with 0. */
enum Opcode : int32_t {
    opJmp, opJnz, opJz, opPush, opPop, opCopy, opTest, opNeg, opNot, opInv,
    opMul, opDiv, opMod, opAdd, opSub, opLsft, opRsht,
    opLt, opGt, opLteq, opGteq, opEq, opNeq, opAnd, opXor, opOr,
    opVar1, opVar2, opVar3, opVar4,
    opSin, opCos, opTan, opSinh, opCosh, opTanh, opExp, opLn, opLog,
    opPow, opSqrt, opHypot, opFloor, opCeil, opFmod, opFabs,
    opTable, opCycle, opHalt,
    NUM_OPCODES
};

enum OperandKind { kindNone = 0, kindJump = 1, kindConstant = 2, kindTable = 3 };

struct opcode_entry {
    const char *mnemonic;
    int kind;  // OperandKind
};

extern const opcode_entry data[NUM_OPCODES];

constexpr int CODE_CELLS = 2048;   // size of the emission buffer
constexpr int STACK_CELLS = 2048;  // operand stack; cell 0 is the base, so 2047 values fit
constexpr long EVAL_STEPS = 1L << 16;  // most instructions one evaluation runs, its halt included

// A number or a formula of the solver's data model.
struct VarExpr {
    double value;
    Code expr;   // compiled formula; null when there is none
    char *text;
    char *name;
};

// The emission buffer (initially the module's own CODE_CELLS cells).  Any
// buffer it is pointed at must have CODE_CELLS cells.
extern Code InCore;

// Moves the emission point to cell n of InCore and clears the EmitFailed
// flag.  n outside 0..CODE_CELLS changes nothing and raises the flag.
void SetIP(int n);

// The emission point's distance in cells from InCore.
int GetIP();

// Append one instruction at the emission point.  The overload must suit the
// opcode's kind; an int operand is also taken as the constant of a kind 2
// opcode, and a whole double within 32 bits as a kind 1 offset.  A call that
// does not suit its opcode, names no opcode, or would run past the buffer's
// end writes nothing and raises the EmitFailed flag.  For kind 3, n <= 0
// writes only the length cell.
void EmitCode(int op);
void EmitCode(int op, int operand);
void EmitCode(int op, double operand);
void EmitCode(int op, const double *table, int n);

// 1 when an EmitCode or SetIP was refused since the last successful SetIP.
int EmitFailed();

// Whether op names an opcode (an index into data[]).
constexpr bool IsOpcode(int32_t op) { return op >= 0 && op < NUM_OPCODES; }

// Cells taken by the instruction that starts at cell, by the operand kind of
// its opcode (the table above), never by what its operand cells hold beyond
// a table's length.  Every walk over code steps by it, and a program that
// walks code of its own should too: a cell that names no opcode counts as
// one cell and a negative table length as 0, so a walk never moves back.
long InstructionLength(const instruction *cell);

// A new heap block holding code through its first "halt"; null for null
// code or when memory cannot be had.  Release it with FreeCode.
Code CopyCode(Code code);

// Releases a block made by CopyCode; nothing for null code or InCore.
void FreeCode(Code code);

// 1 when the code's value cannot depend on the variables (null code: 1).
int IsConstant(Code code);

// 1 when the code holds a "table" instruction ("cycle" does not count).
int IsTable(Code code);

// Length n of the code's first "table" and, through table, the address of
// its first constant.  Null code gives 1, code without a table 0; in both
// cases *table is left alone.
int DumpCodeTable(Code code, double **table);

// Writes a listing of the code on standard output, one line per instruction:
// address and mnemonic ("%lx\t%s"), then the operand: a constant ("\t%g"),
// a jump's target address ("\t%lx") or a table's data ("\t" then "%g " each).
void DebugCode(Code code);

// The value of the code for the four variable values; 0 for null code.
// Guarded operations give 0; so does code that would take more values from
// the stack than it holds or push a 2048th value, and code that has not
// reached its "halt" after EVAL_STEPS instructions (a loop that does not
// end; a cell that is no opcode counts as one): evaluation stops there.
// Code must end in "halt" and its jumps must land on its instructions: the
// evaluator, given only a pointer, cannot know where the code ends.
double EvalCode(Code code, double v1, double v2, double v3, double v4);
