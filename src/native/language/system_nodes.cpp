#include "corvane/native/language/system_nodes.h"

#include "corvane/native/python.h"

namespace corvane::native::language {

namespace {

// The class `name` of the gate expansion's module, looked up at the first
// call and kept in `slot` for the life of the process (only the main
// interpreter loads the package).
nb::handle gate_expansion_class(PyObject*& slot, const char* name) {
    if (!slot) slot = keep_attr("corvane.passes.code_resolving.macro_expansion_stage", name).ptr();
    return nb::handle(slot);
}

}  // namespace

nb::handle expanded_gate_call_class() {
    static PyObject* cls = nullptr;
    return gate_expansion_class(cls, "ExpandedGateCall");
}

bool is_expanded_gate_call(nb::handle node) { return is_exact(node, expanded_gate_call_class()); }

nb::object expanded_call_name(nb::handle node) { return get_attr(node, interned<"name">()); }

nb::object expanded_call_operands(nb::handle node) { return get_attr(node, interned<"qubits">()); }

nb::object expanded_call_body(nb::handle node) { return get_attr(node, interned<"body">()); }

nb::handle unread_gate_arguments_class() {
    static PyObject* cls = nullptr;
    return gate_expansion_class(cls, "UnreadGateArguments");
}

bool is_unread_gate_arguments(nb::handle node) { return is_exact(node, unread_gate_arguments_class()); }

nb::object unread_arguments_gate(nb::handle node) { return get_attr(node, interned<"name">()); }

nb::object unread_arguments_of(nb::handle node) { return get_attr(node, interned<"arguments">()); }

}  // namespace corvane::native::language
