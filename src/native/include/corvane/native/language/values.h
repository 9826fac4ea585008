// The values that translation and the lowering compute with, as the compiler
// holds them while it emits a program: plain values known when compiling (a
// bool, an int, a float), vk expressions of a dtype known only when the
// program runs, and the wrappers of the program's vyr variables. What kind of
// value each is, and what type of value a variable holds, is read here once
// (see types.h for the types themselves).
#pragma once

#include <nanobind/nanobind.h>

#include "corvane/native/language/types.h"

namespace corvane::native::language {

namespace nb = nanobind;

// A plain value: a bool, an int or a float (a bool is a kind of int).
inline bool is_plain(nb::handle value) { return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()); }

// One number as the SDK takes it: a plain value or a vk scalar expression.
bool is_scalar(nb::handle value);

// The kind of number a value is: `boolean`, `integer` (another library's
// integer, one that offers `__index__`, included) or `real` for a plain
// value; a vk scalar expression's by its dtype; `none` for anything else (an
// array, a list, a text).
Base base_of(nb::handle value);

// The kind of number that a vk dtype holds: bool, int, or a real for any
// other (the SDK's fixed point).
Base base_of_dtype(nb::handle dtype);

// Whether a plain integer is 0 or 1, the two values of a bit.
bool is_bit_value(nb::handle integer);

// How much of a variable's wrapper `held_type` reads.
enum class Widths {
    read,     // the width of a bit register or an unsigned integer too; one that no index holds raises OverflowError
    ignored,  // the kind of value and the shape only: widths are left unknown, and never read
};

// The type of what a vyr variable's wrapper holds: a duration or an array of
// them, a bit register of its size, an unsigned integer or an array of them
// of their width, or a scalar or an array of the kind its dtype holds (a bit
// and a bool alike are booleans there). A bit register of no bits is an
// array of bits. An array's number of cells is left unknown. Of no type for
// an object that is no wrapper of the package.
Type held_type(nb::handle wrapper, Widths widths = Widths::read);

// How a bit register used as a value is read.
enum class Reading { number, truth };

// A translated operand as the SDK takes it: a plain value or a vk scalar
// expression as it is; a bit register (what `expression` names, looked up
// in `variables_db`) as its value, the unsigned integer in which cell i
// weighs 2**i, or for its truth whether any cell is set. Any other array is
// refused with an InvalidOperandException: the SDK's operators would fall
// back to the host's identity comparison or fail on it.
nb::object scalar_value(nb::handle expression, nb::handle value, nb::handle variables_db, Reading reading);

// "!" of a translated value: a plain value gives the plain bool, a boolean vk
// expression the SDK's "~". An integer or fixed-point expression is compared
// with zero instead, since "~" on it is the bitwise complement (!5 would be
// -6, true).
nb::object logical_not(nb::handle value);

// The words of a refusal for what a variable of the kind holds ("an integer
// (int or uint)", or plural "integers (int or uint)"): a boolean, an integer,
// or (any other) a real.
const char* holding(Base base, bool plural);

// A number of bits as a refusal says it: "1 bit", "4 bits".
nb::object bits_of(nb::handle count);

}  // namespace corvane::native::language
