// The machine's integer: at most 64 bits, signed or unsigned, so it holds
// -2**63 .. 2**64 - 1. Whatever computes integers when a program is compiled
// (folding, and translation where an operation on plain values reaches it)
// holds its results to this range, and refuses a power or a left shift that
// would leave it before computing it: the host's integers are unbounded, and
// `7 ** 123456789` would take the compiler's memory and time.
#pragma once

#include "corvane/native/python.h"

namespace corvane::native::machine_integer {

// The operations whose result grows with an operand's value, not its size.
enum class Growing { power, left_shift };

// Whether `x ** y` (or `x << y`) of two plain integers (booleans among them)
// lies beyond the machine's integers, as the operands' sizes tell without
// computing it. False where they leave it open, the result having at most
// 130 bits (the computed value then says, through `beyond`), and where the
// result is no integer or no value (a negative power, a negative shift) or an
// operand is no plain integer.
bool grows_beyond(Growing operation, nb::handle x, nb::handle y);

// Whether `value` is a plain integer (a boolean is not beyond) that no machine
// integer holds.
bool beyond(nb::handle value);

// The refusal's text: `subject` ("The value of 7 ** 123456789") and the range.
nb::object beyond_text(nb::handle subject);

// The amount that a register's value of `width` bits is shifted left by to
// give its bits once the value is cut to the width: past the end every bit is
// shifted off, as it is by the width itself, so no more is computed. `amount`
// itself where it is no plain integer beyond the width.
nb::object register_shift(nb::handle amount, Py_ssize_t width);

}  // namespace corvane::native::machine_integer
