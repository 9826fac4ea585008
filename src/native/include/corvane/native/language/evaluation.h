// The values of OpenQASM's operations when a program is compiled: one
// evaluator, which takes an operation and its values and gives a value or a
// named failure. Folding, constant substitution and translation all compute
// through it, so that `7 / 2` is 3 and `2 ** 100` is refused wherever it is
// computed.
//
// The values are the plain values of literals: booleans, the host's unbounded
// integers and doubles. A computation raises the host's error where the
// operation has no value (`5 % 0`, `sqrt(-1)`, `1.5 & 1`); `evaluate` names
// that failure, and refuses an integer beyond the machine's (see
// machine_integer.h): a power or a left shift from its operands' sizes, before
// it is computed, and any other integer once computed. A register's value (a
// bit string's) is its bits: the result is cut to the register's width, and a
// shift past its end computes no more than the width.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>

#include "corvane/native/language/ast.h"

namespace corvane::native::language {

namespace nb = nanobind;

// The mathematical functions that a program may call on constants.
enum class MathFunction : int {
    exp, log, mod, pow, cos, sin, tan, arccos, arcsin, arctan, ceiling, floor, sqrt,
    count
};
inline constexpr const char* MATH_FUNCTION_NAMES[static_cast<int>(MathFunction::count)] = {
    "exp", "log", "mod", "pow", "cos", "sin", "tan", "arccos", "arcsin", "arctan", "ceiling", "floor", "sqrt"};

// The function that `name` (a str) calls, or `count` for none.
MathFunction math_function_named(nb::handle name);

// One operation: an operator, a mathematical function, or a computation of
// the caller's own (a callable on plain values, which a table of folding may
// hold in place of the language's).
struct Operation {
    enum class Kind : std::uint8_t { binary, unary, function, callable } kind = Kind::callable;
    BinaryOp binary = BinaryOp::count;
    UnaryOp unary = UnaryOp::count;
    MathFunction function = MathFunction::count;
    nb::handle callable;  // borrowed: the caller holds it while it evaluates

    static Operation of(BinaryOp op) { return Operation{Kind::binary, op, UnaryOp::count, MathFunction::count, {}}; }
    static Operation of(UnaryOp op) { return Operation{Kind::unary, BinaryOp::count, op, MathFunction::count, {}}; }
    static Operation of(MathFunction f) { return Operation{Kind::function, BinaryOp::count, UnaryOp::count, f, {}}; }
    static Operation calling(nb::handle f) {
        return Operation{Kind::callable, BinaryOp::count, UnaryOp::count, MathFunction::count, f};
    }
};

// The computations, each raising the host's error where the operation has no
// value. Two integers (booleans among them) divide with the quotient floored,
// anything else truly; `~` is -x - 1 on integers, a boolean taking part as 0
// or 1; `ceiling` and `floor` give integers, an integer argument itself.
nb::object compute(BinaryOp op, nb::handle x, nb::handle y);
nb::object compute(UnaryOp op, nb::handle x);
nb::object compute(MathFunction f, nb::handle arguments);  // `arguments`: a tuple
// The operation on a tuple of values, unbounded, uncut.
nb::object compute(const Operation& operation, nb::handle values);

enum class Failure : std::uint8_t {
    none,          // computed
    not_computed,  // nothing to compute: no operation of the language, or an operand that is no literal
    illegal,       // the computation raised (IllegalMathExpression)
    out_of_range,  // an integer beyond the machine's (ValueOutOfRangeException)
};

struct Outcome {
    Failure failure = Failure::not_computed;
    nb::object value;      // the computed value
    Py_ssize_t width = 0;  // a register's value: its width (0 for none)
    nb::object cause;      // the computation's own error, for an illegal one

    bool computed() const { return failure == Failure::none; }
};

// `operation` on `values` (a tuple), `width` that of a register's value (0
// for none).
Outcome evaluate(const Operation& operation, nb::handle values, Py_ssize_t width = 0);

// The error that a failure raises, naming the operation by `text` ("5 % 0"):
// IllegalMathExpression, in the context of the computation's error, or
// ValueOutOfRangeException. Empty for an outcome that is no failure.
nb::object failure_error(const Outcome& outcome, nb::handle text);

// --- operations written in a syntax tree ---

// Whether `node` is a literal that holds its plain value in `value`: a
// boolean, integer, real or bit-string literal (subclasses included).
bool is_literal(nb::handle node);

// The operation of a binary or unary expression or of a call of a
// mathematical function whose operands are all literals, with their values
// (a tuple) and the width of the register's value it computes. False for any
// other node.
bool literal_operation(nb::handle node, Operation& operation, nb::object& values, Py_ssize_t& width);

// The width of the register's value that a binary or unary expression of
// literals computes (`"0101" << 1` keeps 4 bits), 0 for any other.
Py_ssize_t literal_width(nb::handle node);

// The text that names the operation of `node` on `values` (a sequence) in
// a failure, written as an operation of the kind `written` is: "5 % 0",
// "-(7)", "sqrt(-1)".
nb::object operation_text(Operation::Kind written, nb::handle node, nb::handle values);

// The node's operation on its literal operands (not computed where it has none).
Outcome evaluate_node(nb::handle node);

// The error of a node whose operands are literals and whose computation
// fails (IllegalMathExpression, ValueOutOfRangeException), named by its
// operation's text; empty where it computes or has nothing to compute. So a
// step that meets an operation that folding left gives folding's reason.
nb::object failure_of(nb::handle node);

// The first such failure within an expression, leaves first as folding walks
// it (a node's operands before the node), the expression itself included;
// empty for none.
nb::object first_failure(nb::handle expression);

// The plain value (with its register width) of a name, where the caller knows
// one; false where it does not.
using NameValues = std::function<bool(nb::handle name, nb::object& value, Py_ssize_t& width)>;

// The value of a whole expression of literals and named values, computed
// leaves first without changing it; not computed where any part is not (a
// name without a value, a cast, a duration, a call of another function) or
// a computation fails.
Outcome evaluate_expression(nb::handle expression, const NameValues& names);

}  // namespace corvane::native::language
