// Splits every classical declaration with an initialiser into a bare
// declaration and the assignment or measurement that sets its value.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Class handles that the visitor reads, filled once when the module loads and before the
// transformer class is built, so every visit finds them set.
struct ModuleState {
    nb::handle classical_declaration;
    nb::handle classical_assignment;
    nb::handle quantum_measurement_statement;
    nb::handle expression;
    nb::handle quantum_measurement;
    nb::handle assign;  // AssignmentOperator["="]
} state;

// Copies only the type and identifier into a new ClassicalDeclaration and passes no
// init_expression, so the result carries no initialiser.
nb::object new_declaration_node(nb::handle node) {
    return nb::handle(state.classical_declaration)("type"_arg = get_attr(node, "type"_id),
                                                   "identifier"_arg = get_attr(node, "identifier"_id));
}

// Returns a list rather than one node. For `int x = 5;` it gives [the bare declaration of x, the
// assignment x = 5]. With no initialiser the list holds the bare declaration alone.
nb::object visit_classical_declaration(nb::handle self, nb::handle node) {
    nb::list statements;
    // Goes through `self._get_new_declaration_node`, so a subclass that overrides that method
    // changes the declaration used here.
    statements.append(call_method(self, "_get_new_declaration_node"_id, node));
    nb::object initializer = get_attr(node, "init_expression"_id);
    if (initializer.is_none()) return statements;

    // The same identifier object is placed in both the new declaration and the assignment or
    // measurement.
    nb::object identifier = get_attr(node, "identifier"_id);
    if (is_instance(initializer, state.expression)) {
        statements.append(nb::handle(state.classical_assignment)(
            "lvalue"_arg = identifier, "op"_arg = state.assign, "rvalue"_arg = initializer));
    } else if (is_instance(initializer, state.quantum_measurement)) {
        statements.append(nb::handle(state.quantum_measurement_statement)(
            "measure"_arg = initializer, "target"_arg = identifier));
    } else {
        // Any other initialiser type raises NotImplementedError naming that type, so the whole
        // visit fails and no list is returned.
        raise_text(PyExc_NotImplementedError,
                   compose({nb::str("Unsupported init type - "), initializer.type()}));
    }
    return statements;
}

}  // namespace

CORVANE_MODULE(initializer_splitter, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMTransformer"});
    nb::object ast = import_module("openqasm3.ast");
    state.classical_declaration = keep(ast.attr("ClassicalDeclaration"));
    state.classical_assignment = keep(ast.attr("ClassicalAssignment"));
    state.quantum_measurement_statement = keep(ast.attr("QuantumMeasurementStatement"));
    state.expression = keep(ast.attr("Expression"));
    state.quantum_measurement = keep(ast.attr("QuantumMeasurement"));
    // The `=` member of AssignmentOperator, looked up once and reused for every assignment.
    state.assign = keep(ast.attr("AssignmentOperator")["="]);

    // Subscripting with None gives the transformer's generic form with a None context type, which
    // is used as the base class.
    nb::object transformer = import_attr("openqasm3.visitor", "QASMTransformer")[nb::none()];
    ClassBuilder(m, "ClassicalDeclarationInitializerSplitter", {transformer})
        .doc("Moves the initialiser of every classical declaration into a statement right after it.")
        .transformer_walk()
        .def_static("_get_new_declaration_node(node: ast.ClassicalDeclaration) -> ast.Statement",
                    new_declaration_node, "The declaration that replaces the given one, without initialiser.",
                    "node"_arg)
        .def_handler("visit_ClassicalDeclaration(self, node: ast.ClassicalDeclaration) -> list[ast.Statement]",
                     visit_classical_declaration,
                     "The declaration without initialiser, then the assignment or measurement of it.")
        .build();
}
