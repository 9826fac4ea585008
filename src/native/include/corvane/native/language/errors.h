// The errors that steps of more than one phase raise. Each stays a class of
// the module that holds it (its `__module__`, and the attribute that module
// binds when it loads), but it is declared here, once, and made the first
// time any module asks for it: a step raises it without importing another
// phase's module, and every step raises the very same class.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane::native::language {

namespace nb = nanobind;

enum class SharedError {
    // corvane.passes.code_generation.translate_expression
    invalid_operand,
    division_by_zero,
    duration_type,
    value_out_of_range,
    // corvane.passes.code_resolving.folding_stage
    illegal_math_expression,
    // corvane.passes.code_generation.target_lowering
    variable_used_as_gate,
    assignment_shape,  // raised by input binding's checks of input values too
    assignment_type,
    // corvane.passes.code_generation.register_mapper
    register_size,  // raised by the lowering's checks of switch case bodies too
    count
};

// The class, made at the first call in the process (only the main
// interpreter loads the package).
nb::handle shared_error(SharedError which);

// Binds, as attributes of the loading module `module`, the shared errors
// that it holds.
void bind_shared_errors(nb::handle module);

}  // namespace corvane::native::language
