// What a step leaves on a node of the tree for a later step to read.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane::native::language {

namespace nb = nanobind;

// A bit-string literal that stands for a constant (`const uint[4] k = 5;`
// stands for "0101") carries the constant's name, so that a refusal of it
// names what the program wrote: the constant, not bits it never wrote.

// Marks `literal` as the value of the constant `name`.
void mark_constant(nb::handle literal, nb::handle name);

// The name of the constant that `literal` stands for, or an empty object.
nb::object constant_of(nb::handle literal);

}  // namespace corvane::native::language
