// The system's own statements: nodes that one step puts in the tree for a
// later step to read. Each class is made by the module that holds it, as a
// dataclass on `ast.Statement`; this header is where their fields are spelled,
// so that the step that reads one names no field of its own.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane::native::language {

namespace nb = nanobind;

// ExpandedGateCall (corvane.passes.code_resolving.macro_expansion_stage): the
// statements of one call of the program's own gate whose operands may name
// registers, kept together so that the register mapping runs them as a whole
// once per qubit of the registers.
//   name: str                 the gate's name
//   qubits: list of operands  the call's operands, as the call wrote them
//   body: list of statements  what the call expanded to

// The class, looked up in its module at the first call.
nb::handle expanded_gate_call_class();
bool is_expanded_gate_call(nb::handle node);
nb::object expanded_call_name(nb::handle node);
nb::object expanded_call_operands(nb::handle node);
nb::object expanded_call_body(nb::handle node);

// UnreadGateArguments (corvane.passes.code_resolving.macro_expansion_stage):
// the arguments of one call of the program's own gate for the parameters that
// its body never reads, each as the parameter takes it, so that the lowering
// reads and checks them where the call stands and emits nothing for them.
//   name: str                      the gate's name
//   arguments: list of expressions the arguments

nb::handle unread_gate_arguments_class();
bool is_unread_gate_arguments(nb::handle node);
nb::object unread_arguments_gate(nb::handle node);
nb::object unread_arguments_of(nb::handle node);

}  // namespace corvane::native::language
