// The definition of one of the package's extension modules.
//
// The modules keep state for the life of the process (classes and names
// looked up once, the walk's shared state), which belongs to the one
// interpreter that loaded them. So a module loads in the main interpreter
// only: a sub-interpreter's import is refused with an ImportError rather
// than let it share, or replace, what the main interpreter's compilations use.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane::native {

// Refuses the import of `module`, as an ImportError that names it, unless the
// running interpreter is the main one.
void require_main_interpreter(const char* module);

}  // namespace corvane::native

// `CORVANE_MODULE(name, m) { ... }` in place of `NB_MODULE(name, m) { ... }`.
#define CORVANE_MODULE(name, variable)                                         \
    static void corvane_module_body_##name(::nanobind::module_& variable);    \
    NB_MODULE(name, variable) {                                                \
        ::corvane::native::require_main_interpreter(#name);                    \
        corvane_module_body_##name(variable);                                  \
    }                                                                          \
    static void corvane_module_body_##name(::nanobind::module_& variable)
