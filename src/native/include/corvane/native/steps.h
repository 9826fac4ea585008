// What every step of a phase does around its own work: a step takes an
// OpenQasmProgram (checked by an assertion, as the phases' contract says) and
// gives a new one around the tree it made.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane::native {

namespace nb = nanobind;

// `assert isinstance(program, OpenQasmProgram)`, skipped under `-O`.
void check_program(nb::handle program);

// `program.ast`.
nb::object program_tree(nb::handle program);

// `OpenQasmProgram(tree)`.
nb::object program_of(nb::handle tree);

// The body of a step that rewrites the tree with one transformer:
// `OpenQasmProgram(transformer.visit(program.ast))`, the program checked first.
// The visit is the transformer's own `visit` where it has one.
nb::object run_transformer(nb::handle program, nb::handle transformer);

}  // namespace corvane::native
