// The rules about a statement that more than one step meets: each is one
// function, so that a fault raises one class with one text wherever the
// statement stands. The step that owns a rule calls it where it meets the
// statement, and the lowering calls it again for the statements of switch
// case bodies, which the steps before it leave as written.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

#include "corvane/native/language/scopes.h"

namespace corvane::native::language {

namespace nb = nanobind;

// --- a gate call under a variable's name ---------------------------------------

// A gate call (`ast.QuantumGate`) under the name of a classical variable in
// scope, an input, an output, an array or a loop variable among them: the
// name means the variable there, so the call would run a gate that the
// program does not name. Raises VariableUsedAsGateException with the name.
// A gate's body sees no variable of the program, so a call there names a
// gate. A called name that is no plain identifier is left alone.
void refuse_variable_as_gate(const Scopes& scopes, nb::handle call);

// --- distinct qubits --------------------------------------------------------------

// An operand of a quantum operation as a refusal writes it: a name or a
// hardware qubit as it is, anything else as its source text.
nb::object written_operand(nb::handle operand);

// How a refusal writes the operand at `position` of a call, where the step
// knows better than the operand itself (a qubit of a register spread over
// the call's runs); an empty object for `written_operand`.
using OperandText = std::function<nb::object(Py_ssize_t position, nb::handle operand)>;

// A gate call names each of its qubits once: the implementation would take
// one element for two of its qubits, and a user gate's body would act on one
// qubit where it acts on two. Two hardware qubits are one when their indices
// are; any other operands when they are written alike, so that `q[0]` and
// `q[-2]` are left to the step that knows the register's qubits. Raises
// RepeatedQubitException with the gate's name and the earlier operand of the
// first pair, as `written` (or `written_operand`) writes it. `operands` is a
// list, read from a copy. A barrier is no gate call: it may name a qubit twice.
void refuse_repeated_qubits(nb::handle gate, nb::handle operands, const OperandText& written = {});

// --- the target of a measurement ----------------------------------------------------

// What the variable `name` holds, as far as the step knows where the
// measurement stands: the number of its cells (an int) for an array or a
// bit register, None for one value, or an empty object where it does not
// know (a name that means no variable there among them).
using HeldCells = std::function<nb::object(nb::handle name)>;

// A measurement gives one bit per qubit it measures, each into a bit of its
// target: one qubit (`register_qubits` empty) into one value or into an
// array or register of one cell, a register of n qubits into a register of
// n bits, qubit i into bit i. Refuses a slice as the target
// (NotImplementedError: the lowering assigns one result to one variable or
// one cell), one qubit into an array or register of another size, and a
// register into a target of another size, into a single value or into one
// bit (RegisterSizeException). `operand` is the measured qubit or register as
// the program writes it, `register_qubits` the register's qubits (two or
// more) where it names a whole register, and `target` the target (None for
// none).
void refuse_measurement_target(nb::handle operand, nb::handle register_qubits, nb::handle target,
                               const HeldCells& held);

// --- where a declaration stands ----------------------------------------------------

// A block as the rule of where a declaration may stand sees it: the words
// that name it in a refusal ("a braced block", "an if body", ...), and
// whether it is a switch case body or default, where a gate definition is
// the gate expansion's to refuse in the terms of case bodies.
struct Place {
    const char* words;
    bool case_body = false;
};

inline constexpr Place CASE_BODY{"a switch case body", true};

// Qubits, arrays, gates, inputs and outputs are declared in the program's
// own scope only: in a block, a qubit would be laid out and a gate defined
// for the whole program, and an array or an output would outlive the block
// that declares it. Refuses `statement`, standing in the block `place`, when
// it declares one of them, with a DeclarationPlacementException that names
// the declaration, what it declares ("a qubit", "an array", "a gate", "an
// input", "an output") and the block. Reads the parser's declarations; any
// other statement may stand in a block.
void refuse_declaration_in_block(nb::handle statement, const Place& place);

// The same rule for a declaration that input binding has bound to its
// variable (a VyrDeclaration): `is_input` and `is_output` are its flags and
// `name` its variable's name. What else it declares, the parsing phase has
// placed.
void refuse_bound_declaration_in_block(nb::handle declaration, nb::handle name, bool is_input, bool is_output,
                                       const Place& place);

}  // namespace corvane::native::language
