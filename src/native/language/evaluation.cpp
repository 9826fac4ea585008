/*
 * Computes constant operations on Python values (comparisons, arithmetic, bitwise and logical
 * operators, a fixed set of math functions, or any caller-supplied callable) and folds them out of
 * syntax-tree nodes. `compute` does the bare operation. `evaluate` wraps it in an `Outcome`: it
 * checks power and left-shift growth before computing, masks the result to a register's width or
 * rejects values that `machine_integer::beyond` flags, and turns ordinary Python errors into
 * `Failure::illegal`. The node functions take literal operands and symbols from a node into an
 * `Operation` and a values tuple. `first_failure` walks a tree children first and reports the
 * first failing expression as an error object. `evaluate_expression` recurses through operands and
 * resolves identifiers through a caller's lookup.
 */
#include "corvane/native/language/evaluation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane/native/errors.h"
#include "corvane/native/language/errors.h"
#include "corvane/native/language/types.h"
#include "corvane/native/machine_integer.h"
#include "corvane/native/python.h"
#include "corvane/native/tree_walk.h"

namespace corvane::native::language {

namespace {

// Sets the Python error and throws it as a C++ exception, so callers unwind exactly as they do
// after a failing C API call; being noreturn, it can end a switch's fall-through path.
[[noreturn]] void raise_message(PyObject* error_class, const char* message) {
    PyErr_SetString(error_class, message);
    throw nb::python_error();
}

// ==== the computations on plain values ========================================

nb::object rich(nb::handle x, nb::handle y, int op) {
    // The result is whatever the operands' rich comparison returns, which need not be a bool.
    return steal_or_throw(PyObject_RichCompare(x.ptr(), y.ptr(), op));
}

nb::object number(binaryfunc f, nb::handle x, nb::handle y) { return steal_or_throw(f(x.ptr(), y.ptr())); }

// Integers (booleans among them) divide with the quotient floored; anything
// else divides truly.
nb::object divide(nb::handle x, nb::handle y) {
    // PyLong_Check admits booleans, so 7 / 2 gives 3 and -7 / 2 gives -4, while 7.0 / 2 or 7 / 2.0
    // gives 3.5.
    if (PyLong_Check(x.ptr()) && PyLong_Check(y.ptr())) return number(PyNumber_FloorDivide, x, y);
    return number(PyNumber_TrueDivide, x, y);
}

// Py_None as the third argument makes this two-argument pow, so an integer raised to a negative
// integer gives a float, e.g. 2 ** -1 gives 0.5.
nb::object power(nb::handle x, nb::handle y) { return steal_or_throw(PyNumber_Power(x.ptr(), y.ptr(), Py_None)); }

// -x - 1 on integers; a boolean takes part as 0 or 1.
nb::object complement(nb::handle x) {
    // Converting to a plain int first keeps the boolean type's own inversion out, so ~True is ~1,
    // which is -2.
    if (PyBool_Check(x.ptr())) return steal_or_throw(PyNumber_Invert(steal_or_throw(PyNumber_Long(x.ptr())).ptr()));
    return steal_or_throw(PyNumber_Invert(x.ptr()));
}

double as_double(nb::handle x) {
    // -1.0 is both a legal value and the C API's failure signal, so only a pending error marks a
    // failure.
    double value = PyFloat_AsDouble(x.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

nb::object from_double(double value) { return steal_or_throw(PyFloat_FromDouble(value)); }

[[noreturn]] void domain_error() { raise_message(PyExc_ValueError, "math domain error"); }

// Overflow is raised only for a finite argument: exp(1000) raises OverflowError, while exp(inf)
// returns inf.
nb::object math_exp(nb::handle x) {
    double value = as_double(x);
    double result = std::exp(value);
    if (std::isinf(result) && std::isfinite(value)) raise_message(PyExc_OverflowError, "math range error");
    return from_double(result);
}

// The natural logarithm of any positive integer, also beyond the double range.
double natural_log(nb::handle x) {
    if (PyLong_Check(x.ptr())) {
        nb::object zero = nb::int_(0);
        // PyLong_Type's own comparison is called, so a subclass's override cannot change the sign
        // test; zero and negative integers raise the domain error.
        if (!truth(steal_or_throw(PyLong_Type.tp_richcompare(x.ptr(), zero.ptr(), Py_GT)))) domain_error();
        double value = PyLong_AsDouble(x.ptr());
        // Most integers fit a double and take this path; only an overflow falls through to the
        // scaled form below.
        if (!(value == -1.0 && PyErr_Occurred())) return std::log(value);
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        // x = m * 2**shift with m within the double range. The integer's own
        // operations are used, so a subclass's overrides cannot change its value.
        nb::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
        nb::object bits = steal_or_throw(PyObject_CallMethod(int_type.ptr(), "bit_length", "O", x.ptr()));
        // Keeping the top 64 bits gives a mantissa a double can hold. For x = 2**2000, bit_length
        // is 2001, shift is 1937, and x >> 1937 is 2**63, so the result is 63·ln 2 + 1937·ln 2 =
        // 2000·ln 2. This path only runs past the double range, so shift is positive here.
        long long shift = PyLong_AsLongLong(bits.ptr()) - 64;
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object mantissa = steal_or_throw(PyLong_Type.tp_as_number->nb_rshift(x.ptr(), nb::int_(shift).ptr()));
        double scaled = PyLong_AsDouble(mantissa.ptr());
        if (scaled == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return std::log(scaled) + static_cast<double>(shift) * std::log(2.0);
    }
    double value = as_double(x);
    // NaN comes back as NaN instead of raising; -inf, 0.0 and negative values raise the domain
    // error, and +inf gives inf.
    if (std::isnan(value)) return value;
    if (value <= 0.0) domain_error();
    return std::log(value);
}

// `arguments` must be a tuple. With a base, the result is ln x / ln base, e.g. log(8, 2) is ln 8 /
// ln 2, about 3.0. A base of 1 has ln 0, so it raises ZeroDivisionError instead of returning inf.
nb::object math_log(nb::handle arguments) {
    const Py_ssize_t count = PyTuple_GET_SIZE(arguments.ptr());
    if (count < 1 || count > 2) raise_message(PyExc_TypeError, "log expected 1 or 2 arguments");
    double result = natural_log(PyTuple_GET_ITEM(arguments.ptr(), 0));
    if (count == 1) return from_double(result);
    double base = natural_log(PyTuple_GET_ITEM(arguments.ptr(), 1));
    if (base == 0.0) raise_message(PyExc_ZeroDivisionError, "float division by zero");
    return from_double(result / base);
}

// sin, cos and tan have no value at an infinity.
nb::object periodic(double (*f)(double), nb::handle x) {
    // NaN is not infinite, so it passes through and the function returns NaN.
    double value = as_double(x);
    if (std::isinf(value)) domain_error();
    return from_double(f(value));
}

// arcsin and arccos have values on [-1, 1] only.
nb::object inverse_periodic(double (*f)(double), nb::handle x) {
    double value = as_double(x);
    // fabs(NaN) > 1.0 is false, so NaN passes through to the function.
    if (std::fabs(value) > 1.0) domain_error();
    return from_double(f(value));
}

nb::object math_sqrt(nb::handle x) {
    double value = as_double(x);
    // -0.0 < 0.0 is false, so sqrt(-0.0) returns -0.0, and NaN passes through.
    if (value < 0.0) domain_error();
    return from_double(std::sqrt(value));
}

// An integer argument comes back itself (a boolean as 0 or 1).
nb::object integral(nb::handle x, double (*round)(double)) {
    // An exact int returns itself with a new reference. An int subclass, booleans included,
    // becomes a plain int, so floor(True) is 1. A float is rounded first, so ceiling(2.1) is 3,
    // and PyLong_FromDouble keeps large values exact.
    if (PyLong_CheckExact(x.ptr())) return nb::borrow(x);
    if (PyLong_Check(x.ptr())) return steal_or_throw(PyNumber_Long(x.ptr()));
    double value = as_double(x);
    if (std::isinf(value)) raise_message(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (std::isnan(value)) raise_message(PyExc_ValueError, "cannot convert float NaN to integer");
    return steal_or_throw(PyLong_FromDouble(round(value)));
}

// The arguments of a function of a fixed number of them, checked as a call checks them.
void require_arguments(nb::handle arguments, Py_ssize_t count, const char* name) {
    const Py_ssize_t given = PyTuple_GET_SIZE(arguments.ptr());
    if (given == count) return;
    // Produces, for example, "sin expected 1 argument, got 2".
    PyErr_Format(PyExc_TypeError, "%s expected %zd argument%s, got %zd", name, count, count == 1 ? "" : "s", given);
    throw nb::python_error();
}

// The operation's arity where it has one (a function of the caller's own checks its own).
Py_ssize_t arity(const Operation& operation) {
    // Only unary and binary operations have an arity here; `compute` returns for functions and
    // callables before it checks arguments.
    switch (operation.kind) {
        case Operation::Kind::binary: return 2;
        case Operation::Kind::unary: return 1;
        default: return -1;
    }
}

const char* name_of(const Operation& operation) {
    switch (operation.kind) {
        // The symbol tables are indexed in enum order, so the message names the operator's written
        // symbol.
        case Operation::Kind::binary: return BINARY_SYMBOLS[static_cast<int>(operation.binary)];
        case Operation::Kind::unary: return UNARY_SYMBOLS[static_cast<int>(operation.unary)];
        default: return "operation";
    }
}

// Whether the operation grows with its operands' values rather than their sizes.
bool is_power(const Operation& operation) {
    // pow(x, y) counts like x ** y, because both go through the same growth check in `evaluate`.
    return (operation.kind == Operation::Kind::binary && operation.binary == BinaryOp::power) ||
           (operation.kind == Operation::Kind::function && operation.function == MathFunction::pow);
}

bool is_left_shift(const Operation& operation) {
    return operation.kind == Operation::Kind::binary && operation.binary == BinaryOp::left_shift;
}

}  // namespace

// `MathFunction::count` is the not-found result, also for a name that is no str. The names are
// scanned in enum order, and the first match wins.
MathFunction math_function_named(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return MathFunction::count;
    for (int i = 0; i < static_cast<int>(MathFunction::count); ++i)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), MATH_FUNCTION_NAMES[i]) == 0) return static_cast<MathFunction>(i);
    return MathFunction::count;
}

nb::object compute(BinaryOp op, nb::handle x, nb::handle y) {
    switch (op) {
        case BinaryOp::greater: return rich(x, y, Py_GT);
        case BinaryOp::less: return rich(x, y, Py_LT);
        case BinaryOp::greater_equal: return rich(x, y, Py_GE);
        case BinaryOp::less_equal: return rich(x, y, Py_LE);
        case BinaryOp::equal: return rich(x, y, Py_EQ);
        case BinaryOp::not_equal: return rich(x, y, Py_NE);
        // The result is always a bool, never one of the operands. C++ && skips truth(y) when x is
        // false, and truth can raise.
        case BinaryOp::logical_and: return nb::bool_(truth(x) && truth(y));
        case BinaryOp::logical_or: return nb::bool_(truth(x) || truth(y));
        case BinaryOp::bit_or: return number(PyNumber_Or, x, y);
        case BinaryOp::bit_xor: return number(PyNumber_Xor, x, y);
        case BinaryOp::bit_and: return number(PyNumber_And, x, y);
        case BinaryOp::left_shift: return number(PyNumber_Lshift, x, y);
        case BinaryOp::right_shift: return number(PyNumber_Rshift, x, y);
        case BinaryOp::add: return number(PyNumber_Add, x, y);
        case BinaryOp::subtract: return number(PyNumber_Subtract, x, y);
        case BinaryOp::multiply: return number(PyNumber_Multiply, x, y);
        case BinaryOp::divide: return divide(x, y);
        case BinaryOp::modulo: return number(PyNumber_Remainder, x, y);
        case BinaryOp::power: return power(x, y);
        // `count`, like any value outside the enum, falls through to the error below.
        case BinaryOp::count: break;
    }
    raise_message(PyExc_ValueError, "no such binary operator");
}

nb::object compute(UnaryOp op, nb::handle x) {
    switch (op) {
        case UnaryOp::logical_not: return nb::bool_(!truth(x));
        case UnaryOp::negate: return steal_or_throw(PyNumber_Negative(x.ptr()));
        case UnaryOp::complement: return complement(x);
        case UnaryOp::count: break;
    }
    raise_message(PyExc_ValueError, "no such unary operator");
}

nb::object compute(MathFunction f, nb::handle arguments) {
    // log is handled first because it is the only function taking one or two arguments; it checks
    // its own count.
    if (f == MathFunction::log) return math_log(arguments);
    const int index = static_cast<int>(f);
    if (f == MathFunction::count) raise_message(PyExc_ValueError, "no such function");
    // mod and pow reuse the binary operators, so mod(7, 2) is 7 % 2 = 1 and mod(-7, 2) is 1 with
    // Python's sign rules.
    if (f == MathFunction::mod || f == MathFunction::pow) {
        require_arguments(arguments, 2, MATH_FUNCTION_NAMES[index]);
        return compute(f == MathFunction::mod ? BinaryOp::modulo : BinaryOp::power, PyTuple_GET_ITEM(arguments.ptr(), 0),
                       PyTuple_GET_ITEM(arguments.ptr(), 1));
    }
    require_arguments(arguments, 1, MATH_FUNCTION_NAMES[index]);
    nb::handle x = PyTuple_GET_ITEM(arguments.ptr(), 0);
    switch (f) {
        case MathFunction::exp: return math_exp(x);
        case MathFunction::cos: return periodic([](double v) { return std::cos(v); }, x);
        case MathFunction::sin: return periodic([](double v) { return std::sin(v); }, x);
        case MathFunction::tan: return periodic([](double v) { return std::tan(v); }, x);
        case MathFunction::arccos: return inverse_periodic([](double v) { return std::acos(v); }, x);
        case MathFunction::arcsin: return inverse_periodic([](double v) { return std::asin(v); }, x);
        // arctan is defined everywhere: atan(inf) is π/2 and NaN gives NaN.
        case MathFunction::arctan: return from_double(std::atan(as_double(x)));
        case MathFunction::ceiling: return integral(x, [](double v) { return std::ceil(v); });
        case MathFunction::floor: return integral(x, [](double v) { return std::floor(v); });
        case MathFunction::sqrt: return math_sqrt(x);
        default: break;
    }
    raise_message(PyExc_ValueError, "no such function");
}

nb::object compute(const Operation& operation, nb::handle values) {
    // A callable gets the tuple as its positional arguments and no keywords; its result and errors
    // pass through unchanged.
    if (operation.kind == Operation::Kind::callable)
        return steal_or_throw(PyObject_Call(operation.callable.ptr(), values.ptr(), nullptr));
    if (operation.kind == Operation::Kind::function) return compute(operation.function, values);
    require_arguments(values, arity(operation), name_of(operation));
    if (operation.kind == Operation::Kind::unary) return compute(operation.unary, PyTuple_GET_ITEM(values.ptr(), 0));
    return compute(operation.binary, PyTuple_GET_ITEM(values.ptr(), 0), PyTuple_GET_ITEM(values.ptr(), 1));
}

// Gives an `Outcome` instead of raising for ordinary failures. `width` > 0 means the result is a
// register's value of that many bits and is masked; 0 means a plain value, which instead must stay
// within `machine_integer`'s range. The width is recorded on every outcome, failures included.
Outcome evaluate(const Operation& operation, nb::handle values, Py_ssize_t width) {
    Outcome outcome;
    outcome.width = width;
    nb::object operands = nb::borrow(values);
    const bool two = PyTuple_GET_SIZE(values.ptr()) == 2;
    // A register's value shifted left by no more than its width: past its end every bit is shifted off.
    if (width > 0 && two && is_left_shift(operation))
        operands = nb::make_tuple(nb::handle(PyTuple_GET_ITEM(values.ptr(), 0)),
                                  machine_integer::register_shift(PyTuple_GET_ITEM(values.ptr(), 1), width));
    try {
        // Power and left shift can grow far beyond their operands, e.g. 2 ** 10**9. They are
        // rejected as out of range before anything is computed, so a huge value is never built.
        if (two && (is_power(operation) || is_left_shift(operation))) {
            nb::handle x = PyTuple_GET_ITEM(operands.ptr(), 0), y = PyTuple_GET_ITEM(operands.ptr(), 1);
            const auto growing = is_power(operation) ? machine_integer::Growing::power : machine_integer::Growing::left_shift;
            if (machine_integer::grows_beyond(growing, x, y)) {
                outcome.failure = Failure::out_of_range;
                return outcome;
            }
        }
        nb::object value = compute(operation, operands);
        // A register result is cut down by AND with the register's mask, so it never counts as out
        // of range; only a width-less value is range-checked.
        if (width > 0) value = steal_or_throw(PyNumber_And(value.ptr(), register_mask(width).ptr()));
        else if (machine_integer::beyond(value)) {
            outcome.failure = Failure::out_of_range;
            return outcome;
        }
        outcome.value = std::move(value);
        outcome.failure = Failure::none;
    } catch (nb::python_error& error) {
        // Errors that `is_ordinary` rejects propagate unchanged. Every other error becomes
        // `Failure::illegal`, keeping the exception object as the cause.
        if (!is_ordinary(error)) throw;
        outcome.failure = Failure::illegal;
        outcome.cause = nb::borrow(error.value());
    }
    return outcome;
}

// Returns a null object for an outcome with no failure. An out-of-range outcome gets a message
// built from "The value of " and the expression text. An illegal one gets an error whose context
// is the original exception.
nb::object failure_error(const Outcome& outcome, nb::handle text) {
    if (outcome.failure == Failure::out_of_range) {
        nb::object subject = compose({nb::str("The value of "), text});
        return call(shared_error(SharedError::value_out_of_range), machine_integer::beyond_text(subject));
    }
    if (outcome.failure != Failure::illegal) return nb::object();
    HandlingError handling(outcome.cause);
    nb::object illegal = call(shared_error(SharedError::illegal_math_expression), text);
    // PyException_SetContext steals its argument, so a new reference is passed while the outcome
    // keeps its own.
    PyException_SetContext(illegal.ptr(), Py_NewRef(outcome.cause.ptr()));
    return illegal;
}

// ==== operations written in a syntax tree ======================================

bool is_literal(nb::handle node) {
    const Ast& a = ast();
    for (PyTypeObject* cls : {a.boolean_literal, a.integer_literal, a.float_literal, a.bitstring_literal}) {
        const int found = PyObject_IsInstance(node.ptr(), reinterpret_cast<PyObject*>(cls));
        check_status(found);
        if (found) return true;
    }
    return false;
}

namespace {

// The width of a bit-string literal's value, 0 for any other node.
Py_ssize_t bits_of(nb::handle node) {
    // Only an exact bit-string literal has a width. A width that overflows Py_ssize_t raises
    // OverflowError, and zero or a negative width gives 0.
    if (!is_exactly(node, ast().bitstring_literal)) return 0;
    Py_ssize_t width = PyNumber_AsSsize_t(get_attr(node, interned<"width">()).ptr(), PyExc_OverflowError);
    if (width == -1 && PyErr_Occurred()) throw nb::python_error();
    return width > 0 ? width : 0;
}

nb::object symbol_of(nb::handle node) { return get_attr(get_attr(node, interned<"op">()), interned<"name">()); }

nb::object called_name(nb::handle node) { return get_attr(get_attr(node, interned<"name">()), interned<"name">()); }

bool symbol_is(nb::handle symbol, const char* text) {
    return PyUnicode_Check(symbol.ptr()) && PyUnicode_CompareWithASCIIString(symbol.ptr(), text) == 0;
}

// The values of `operands` (nodes) in a tuple, or false where one is no literal.
bool literal_values(std::initializer_list<nb::handle> operands, nb::object& values) {
    nb::object tuple = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(operands.size())));
    Py_ssize_t i = 0;
    for (nb::handle operand : operands) {
        if (!is_literal(operand)) return false;
        PyTuple_SET_ITEM(tuple.ptr(), i++, get_attr(operand, interned<"value">()).release().ptr());
    }
    values = std::move(tuple);
    return true;
}

}  // namespace

// Only exact binary and unary expressions have a width. Of the unary ones, only ~ carries its
// operand's bit-string width. A binary operator combines its operands' widths through
// register_width, where an operand that is no bit-string literal counts as 0.
Py_ssize_t literal_width(nb::handle node) {
    const bool binary = is_exactly(node, ast().binary_expression);
    const bool unary = is_exactly(node, ast().unary_expression);
    if (!binary && !unary) return 0;
    nb::object symbol = symbol_of(node);
    if (!PyUnicode_Check(symbol.ptr())) return 0;
    if (unary) return symbol_is(symbol, "~") ? bits_of(get_attr(node, interned<"expression">())) : 0;
    const Py_ssize_t left = bits_of(get_attr(node, interned<"lhs">()));
    const Py_ssize_t right = bits_of(get_attr(node, interned<"rhs">()));
    for (int op = 0; op < static_cast<int>(BinaryOp::count); ++op)
        if (symbol_is(symbol, BINARY_SYMBOLS[op])) return register_width(static_cast<BinaryOp>(op), left, right);
    return 0;
}

// Fills `operation`, `values` and `width` only on success; false means the node is not a foldable
// literal operation and leaves them as they were. The classes are matched with isinstance here,
// but `literal_width` matches exact classes, so a subclass of an expression class folds with width
// 0.
bool literal_operation(nb::handle node, Operation& operation, nb::object& values, Py_ssize_t& width) {
    const Ast& a = ast();
    if (is_instance(node, nb::handle(reinterpret_cast<PyObject*>(a.function_call)))) {
        nb::object items = items_of(get_attr(node, interned<"arguments">()));
        nb::object collected = steal_or_throw(PyList_New(0));
        // for_each stops, and reports it, when the callback returns true, i.e. at the first
        // argument that is no literal.
        const bool literals = !for_each(items, [&](nb::handle argument) {
            if (!is_literal(argument)) return true;
            append_item(collected, get_attr(argument, interned<"value">()));
            return false;
        });
        if (!literals) return false;
        const MathFunction f = math_function_named(called_name(node));
        if (f == MathFunction::count) return false;
        operation = Operation::of(f);
        values = steal_or_throw(PyList_AsTuple(collected.ptr()));
        // A math function's result is never a register's value.
        width = 0;
        return true;
    }
    if (is_instance(node, nb::handle(reinterpret_cast<PyObject*>(a.unary_expression)))) {
        if (!literal_values({get_attr(node, interned<"expression">())}, values)) return false;
        const UnaryOp op = unary_op_of(node);
        if (op == UnaryOp::count) return false;
        operation = Operation::of(op);
    } else if (is_instance(node, nb::handle(reinterpret_cast<PyObject*>(a.binary_expression)))) {
        nb::object lhs = get_attr(node, interned<"lhs">());
        if (!is_literal(lhs)) return false;
        if (!literal_values({lhs, get_attr(node, interned<"rhs">())}, values)) return false;
        const BinaryOp op = binary_op_of(node);
        if (op == BinaryOp::count) return false;
        operation = Operation::of(op);
    } else {
        return false;
    }
    width = literal_width(node);
    return true;
}

// Builds the text of the operation for error messages: name(a, b) for functions and callables,
// op(a) for unary operators, and a op b for binary ones, each value written through text_of.
nb::object operation_text(Operation::Kind written, nb::handle node, nb::handle values) {
    nb::object items = items_of(values);
    if (written == Operation::Kind::function || written == Operation::Kind::callable) {
        nb::object texts = steal_or_throw(PyList_New(0));
        for_each(items, [&](nb::handle value) { append_item(texts, text_of(value)); });
        nb::object joined = steal_or_throw(PyUnicode_Join(nb::str(", ").ptr(), texts.ptr()));
        return compose({called_name(node), nb::str("("), joined, nb::str(")")});
    }
    auto value_text = [&](Py_ssize_t n) { return text_of(steal_or_throw(PySequence_GetItem(items.ptr(), n))); };
    if (written == Operation::Kind::unary) return compose({symbol_of(node), nb::str("("), value_text(0), nb::str(")")});
    return compose({value_text(0), nb::str(" "), symbol_of(node), nb::str(" "), value_text(1)});
}

Outcome evaluate_node(nb::handle node) {
    Operation operation;
    nb::object values;
    Py_ssize_t width = 0;
    // A node that is not a literal operation gives a default-constructed `Outcome`.
    if (!literal_operation(node, operation, values, width)) return Outcome{};
    return evaluate(operation, values, width);
}

nb::object failure_of(nb::handle node) {
    Operation operation;
    nb::object values;
    Py_ssize_t width = 0;
    // A null result means nothing to report: either the node is not a literal operation or its
    // computation succeeded.
    if (!literal_operation(node, operation, values, width)) return nb::object();
    const Outcome outcome = evaluate(operation, values, width);
    if (outcome.computed()) return nb::object();
    return failure_error(outcome, operation_text(operation.kind, node, values));
}

nb::object first_failure(nb::handle expression) {
    // Each recursion level is counted against Python's recursion limit, so a very deep tree raises
    // instead of overflowing the C stack.
    RecursionLimitGuard guard(" while computing a constant expression");
    nb::object found;
    // Children are searched first, and any_child stops at the first child that yields an error, so
    // the innermost failing operation is the one reported.
    tree::any_child(expression, [&](nb::handle, nb::handle child) {
        found = first_failure(child);
        return found.is_valid();
    });
    if (found.is_valid()) return found;
    // Folding computes the exact classes of operations only.
    const Ast& a = ast();
    if (!is_exactly(expression, a.binary_expression) && !is_exactly(expression, a.unary_expression) &&
        !is_exactly(expression, a.function_call))
        return nb::object();
    return failure_of(expression);
}

// Unlike the literal-only folding above, operands may be nested expressions and identifiers. An
// identifier is resolved by `names`, which fills the value and width and returns whether it could.
// Without `names`, an identifier gives an uncomputed outcome, as does any unsupported node or
// unknown operator.
Outcome evaluate_expression(nb::handle expression, const NameValues& names) {
    RecursionLimitGuard guard(" while computing a constant expression");
    const Ast& a = ast();
    PyTypeObject* kind = Py_TYPE(expression.ptr());
    Outcome outcome;
    if (kind == a.integer_literal || kind == a.float_literal || kind == a.boolean_literal || kind == a.bitstring_literal) {
        outcome.value = get_attr(expression, interned<"value">());
        // A bit-string literal keeps its width, so registers written as literals mask their
        // results; other literals get width 0.
        outcome.width = bits_of(expression);
        outcome.failure = Failure::none;
        return outcome;
    }
    if (kind == a.identifier) {
        if (!names) return outcome;
        nb::object name = get_attr(expression, interned<"name">());
        if (names(name, outcome.value, outcome.width)) outcome.failure = Failure::none;
        return outcome;
    }
    // The operands, leaves first; a register's value among them gives the width of the result.
    std::vector<Outcome> operands;
    Operation operation;
    if (kind == a.binary_expression) {
        const BinaryOp op = binary_op_of(expression);
        if (op == BinaryOp::count) return outcome;
        operation = Operation::of(op);
        for (nb::handle field : {interned<"lhs">(), interned<"rhs">()}) {
            operands.push_back(evaluate_expression(get_attr(expression, field), names));
            // The first operand that cannot be computed is returned as is, so its failure and
            // cause reach the caller unchanged and the right-hand side is never evaluated.
            if (!operands.back().computed()) return operands.back();
        }
    } else if (kind == a.unary_expression) {
        const UnaryOp op = unary_op_of(expression);
        if (op == UnaryOp::count) return outcome;
        operation = Operation::of(op);
        operands.push_back(evaluate_expression(get_attr(expression, interned<"expression">()), names));
        if (!operands.back().computed()) return operands.back();
    } else if (kind == a.function_call) {
        const MathFunction f = math_function_named(called_name(expression));
        if (f == MathFunction::count) return outcome;
        operation = Operation::of(f);
        Outcome failed;
        const bool stopped = for_each(items_of(get_attr(expression, interned<"arguments">())), [&](nb::handle argument) {
            operands.push_back(evaluate_expression(argument, names));
            if (operands.back().computed()) return false;
            failed = operands.back();
            return true;
        });
        // As with operators, the first failing argument's outcome is the result; later arguments
        // are not evaluated.
        if (stopped) return failed;
    } else {
        return outcome;
    }
    nb::object values = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(operands.size())));
    for (std::size_t i = 0; i < operands.size(); ++i)
        PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), operands[i].value.release().ptr());
    Py_ssize_t width = 0;
    // A binary result's width comes from both operands, and a complement keeps its operand's
    // width. Negation, logical not and every function give width 0, so their results are
    // range-checked instead of masked.
    if (operation.kind == Operation::Kind::binary)
        width = register_width(operation.binary, operands[0].width, operands[1].width);
    else if (operation.kind == Operation::Kind::unary && operation.unary == UnaryOp::complement)
        width = operands[0].width;
    return evaluate(operation, values, width);
}

}  // namespace corvane::native::language
