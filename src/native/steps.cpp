/*
 * Runs a transformer over a program: the program is checked to be an OpenQasmProgram only when
 * assertions are on, its `ast` tree is visited through the transformer's `visit`, and the result
 * is wrapped in a new OpenQasmProgram.
 */
#include "corvane/native/steps.h"

#include "corvane/native/assertions.h"
#include "corvane/native/python.h"
#include "corvane/native/tree_walk.h"

namespace corvane::native {

namespace {

nb::handle open_qasm_program() {
    static PyObject* cls = nullptr;  // one per process: only the main interpreter loads the package
    // Looked up on the first call and kept for the process, so later calls skip the lookup.
    if (!cls) cls = keep_attr("corvane.programs", "OpenQasmProgram").ptr();
    return nb::handle(cls);
}

}  // namespace

void check_program(nb::handle program) {
    if (assertions_enabled()) check_assertion(is_instance(program, open_qasm_program()));
}

nb::object program_tree(nb::handle program) { return get_attr(program, interned<"ast">()); }

nb::object program_of(nb::handle tree) { return call(open_qasm_program(), tree); }

nb::object run_transformer(nb::handle program, nb::handle transformer) {
    check_program(program);
    return program_of(tree::call_visit(transformer, program_tree(program)));
}

}  // namespace corvane::native
