// The rules about a statement that more than one step meets: each is one
// function, so that a fault raises one class with one text wherever the
// statement stands.
#pragma once

#include <nanobind/nanobind.h>

#include "corvane/native/language/scopes.h"

namespace corvane::native::language {

namespace nb = nanobind;

// A gate call (`ast.QuantumGate`) under the name of a classical variable in
// scope, an input, an output, an array or a loop variable among them: the
// name means the variable there, so the call would run a gate that the
// program does not name. Raises VariableUsedAsGateException with the name.
// A gate's body sees no variable of the program, so a call there names a
// gate. A called name that is no plain identifier is left alone.
void refuse_variable_as_gate(const Scopes& scopes, nb::handle call);

}  // namespace corvane::native::language
