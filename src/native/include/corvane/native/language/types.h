// The types of OpenQASM's values, as the compiler reads them: one home for
// "what type is this expression", so that every step (constants, gate
// expansion, folding, translation, the lowering) types one expression alike.
//
// A type is read from a declared type node (`Type::declared`) or from an
// expression (`type_of`), with the usual arithmetic conversions that OpenQASM
// takes from C99: of two operands of different types the lesser is converted
// to the greater (bool < bit < integer < unsigned < real), so `1.0 * c` is a
// real whatever `c` holds. Durations are kept apart from numbers: a duration
// plus or minus a duration, a duration times or divided by a number stay
// durations, and the ratio of two durations is a real number.
//
// A name is typed by the caller, which knows what it is (a declaration in
// scope, a constant's value, a variable of the program): `NameTypes` answers
// for a name, and an unknown name is of no type (`Base::none`).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>

#include "corvane/native/language/ast.h"

namespace corvane::native::language {

namespace nb = nanobind;

// The kind of a scalar value, or of an array's cells, in the order of the
// arithmetic conversions: of two numbers the greater kind wins.
enum class Base : std::uint8_t {
    none,              // unknown, or nothing the compiler computes with
    boolean,           // bool
    bit,               // bit, or the bits of bit[n]
    integer,           // int, int[n]
    unsigned_integer,  // uint, uint[n]
    real,              // float, float[n]
    duration,          // duration
    stretch,           // stretch
};

struct Type {
    Base base = Base::none;
    // The n of bit[n], int[n], uint[n] and float[n], known when it is written
    // as a literal; 0 where none is written or it is not known. A `bit` of
    // width 0 is a single bit, one of width n a register of n bits.
    Py_ssize_t width = 0;
    // The number of cells of an array (its first dimension, when it is a
    // literal), 0 where it is not known; -1 for no array.
    Py_ssize_t cells = -1;

    static Type scalar(Base base, Py_ssize_t width = 0) { return Type{base, width, -1}; }

    // The type a declared type node gives (ast.IntType, ast.ArrayType, ...).
    // A size that is not a literal leaves the width unknown.
    static Type declared(nb::handle type_node);

    bool known() const { return base != Base::none; }
    bool is_array() const { return cells >= 0; }
    // A cell of the array, or a bit of the register; a duration where only
    // that is known of what holds it. Of no type for anything else.
    Type element() const;

    bool is_duration() const { return !is_array() && (base == Base::duration || base == Base::stretch); }
    // A duration, or an array of them.
    bool holds_durations() const { return base == Base::duration || base == Base::stretch; }
    bool is_real() const { return !is_array() && base == Base::real; }
    // A bool, a bit, an integer or an unsigned integer (a register included):
    // what converts to a real without losing a value.
    bool is_integral() const {
        return !is_array() && (base == Base::boolean || base == Base::bit || base == Base::integer ||
                               base == Base::unsigned_integer);
    }
    bool is_number() const { return is_integral() || is_real(); }
    bool is_bit_register() const { return !is_array() && base == Base::bit && width > 0; }

    bool operator==(const Type&) const = default;
};

// What the caller knows of a name (a str): its type, or a type of
// `Base::none` when it does not know the name.
using NameTypes = std::function<Type(nb::handle name)>;

// How a call of a mathematical function is typed.
enum class Calls {
    // As folding computes it: `sqrt`, `exp`, `sin`, ... give reals, `mod` and
    // `pow` of a real argument too, `ceiling` and `floor` integers.
    typed,
    // Of no type: a reading that must know the value will be a real cannot
    // count a call that is left to be refused.
    untyped,
};

// The type of an expression, as OpenQASM types it: its literals, its names
// (by `names`), its operators with the arithmetic conversions, its casts,
// its calls (by `calls`), its cells of arrays and bits of registers. What it
// cannot type is of `Base::none`. Every level of the expression counts
// against the interpreter's recursion limit.
Type type_of(nb::handle expression, const NameTypes& names, Calls calls = Calls::typed);

// The type of `lhs op rhs`, from its operands' types.
Type binary_result(BinaryOp op, const Type& lhs, const Type& rhs);

// The width of `lhs op rhs` where it is a bit register's value, from the
// widths of its operands that are registers (0 for one that is none), and 0
// where it is none: a shift keeps its left operand's width, "&" the smaller
// known one, "|" and "^" that of two registers. OpenQASM shifts bits off a
// register's end, so a computed value is cut to the width.
Py_ssize_t register_width(BinaryOp op, Py_ssize_t left, Py_ssize_t right);

// The readings the steps ask for.

// A duration, or an array of them (an array literal of durations, a name
// that holds them).
bool is_duration_valued(nb::handle expression, const NameTypes& names);

// A real number: a real literal, a cast to float, a name of a real, an
// arithmetic operation with a real operand, the ratio of two durations, its
// negation; calls as `calls` says.
bool is_real_valued(nb::handle expression, const NameTypes& names, Calls calls);

// Whether the expression holds a duration anywhere in it: a duration literal
// or a name of a duration. A step that drops an operand (a shortcut that
// makes `d * 0` the number 0) asks this: what it drops must not take a
// refusal with it.
bool mentions_duration(nb::handle expression, const NameTypes& names);

// A `duration` or `stretch` type node.
bool is_duration_type(nb::handle type_node);

// A type node whose values are durations, or whose cells are.
bool holds_durations(nb::handle type_node);

// The kinds of value that a cast converts to, and a variable of that kind
// converts what it is given to.
enum class Conversion { integer, real, boolean };

// `value` converted as a cast to the kind converts it, so that an explicit
// cast and the conversion of a value given to a variable are one: a plain
// number (a bool, an int or a float) becomes the plain integer truncated
// toward zero, the float or the truth value; a vk scalar expression of the
// kind stays itself; any other value goes through the SDK's Cast.to_int,
// Cast.to_fixed or Cast.to_bool. A plain infinity or NaN given for an
// integer raises the host's OverflowError or ValueError, and so does a real
// whose integer part no machine integer holds (OverflowError); the caller
// names it in its own terms.
nb::object converted(nb::handle value, Conversion to);

}  // namespace corvane::native::language
