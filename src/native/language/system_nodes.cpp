#include "corvane/native/language/system_nodes.h"

#include "corvane/native/python.h"

namespace corvane::native::language {

namespace {

constexpr const char* GATE_EXPANSION = "corvane.passes.code_resolving.macro_expansion_stage";

}  // namespace

nb::handle expanded_gate_call_class() {
    static PyObject* cls = nullptr;  // one per process: only the main interpreter loads the package
    if (!cls) cls = keep_attr(GATE_EXPANSION, "ExpandedGateCall").ptr();
    return nb::handle(cls);
}

bool is_expanded_gate_call(nb::handle node) { return is_exact(node, expanded_gate_call_class()); }

nb::object expanded_call_name(nb::handle node) { return get_attr(node, interned<"name">()); }

nb::object expanded_call_operands(nb::handle node) { return get_attr(node, interned<"qubits">()); }

nb::object expanded_call_body(nb::handle node) { return get_attr(node, interned<"body">()); }

nb::handle unread_gate_arguments_class() {
    static PyObject* cls = nullptr;  // one per process: only the main interpreter loads the package
    if (!cls) cls = keep_attr(GATE_EXPANSION, "UnreadGateArguments").ptr();
    return nb::handle(cls);
}

bool is_unread_gate_arguments(nb::handle node) { return is_exact(node, unread_gate_arguments_class()); }

nb::object unread_arguments_gate(nb::handle node) { return get_attr(node, interned<"name">()); }

nb::object unread_arguments_of(nb::handle node) { return get_attr(node, interned<"arguments">()); }

}  // namespace corvane::native::language
