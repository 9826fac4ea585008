/*
 * Records on a literal node, as its `_constant` attribute, the name it was marked with, and reads
 * that back through find_attr.
 */
#include "corvane/native/language/marks.h"

#include "corvane/native/python.h"

namespace corvane::native::language {

void mark_constant(nb::handle literal, nb::handle name) { set_attr(literal, interned<"_constant">(), name); }

nb::object constant_of(nb::handle literal) { return find_attr(literal, interned<"_constant">()); }

}  // namespace corvane::native::language
