// Rewrites compound assignments (`x += e`) into plain assignments of a binary
// expression (`x = x + e`): code generation lowers plain assignments only.
// The bodies of switch cases are left as written (the library's walk does
// not enter them), so a compound assignment there is refused by name.
#include "corvane/native/source_text.h"
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Handles resolved once when the module loads and held for its whole life; every handler below
// reads them instead of looking names up per node.
struct ModuleState {
    nb::handle classical_assignment;
    nb::handle binary_expression;
    nb::handle indexed_identifier;
    nb::handle binary_operator;
    nb::handle basic_assignment_op;  // AssignmentOperator["="]
    nb::handle assignment_symbol;    // "="
    nb::handle transformer;          // ClassicalAssignmentToBinaryExpression
    OwnMethod extract;               // the static `_extract_binary_operation`
} state;

// "+=" -> BinaryOperator["+"]: the binary twin is found by name, so an operator
// without one ("~=") fails with the enumeration's own KeyError.
nb::object extract_binary_operation(nb::handle operator_member) {
    nb::object name = get_attr(operator_member, "name"_id);
    // The length of "=" is taken from the interned symbol, so both branches cut exactly as many
    // characters as the suffix holds.
    const Py_ssize_t symbol_length = PyUnicode_GetLength(state.assignment_symbol.ptr());
    nb::object binary_name;
    // A plain str takes the direct path; any other name object goes through its own `endswith` and
    // slicing in the else branch.
    if (PyUnicode_CheckExact(name.ptr())) {
        // Tailmatch with direction +1 tests for a suffix and gives 1 on a match, 0 on none and -1
        // with an exception set.
        int suffixed = static_cast<int>(PyUnicode_Tailmatch(name.ptr(), state.assignment_symbol.ptr(), 0,
                                                            PY_SSIZE_T_MAX, +1));
        // Turns -1 into the pending Python exception before the result is read as a yes or no.
        check_status(suffixed);
        check_assertion(suffixed == 1);
        // For "+=" the name has length 2 and the symbol 1, so the cut is 1 and the substring is
        // "+"; the clamp keeps the end bound from going negative.
        Py_ssize_t cut = PyUnicode_GetLength(name.ptr()) - symbol_length;
        binary_name = steal_or_throw(PyUnicode_Substring(name.ptr(), 0, cut < 0 ? 0 : cut));
    } else {
        // `name.endswith(symbol)` and `name[:-len(symbol)]` of whatever the name is.
        if (assertions_enabled()) check_assertion(truth(call_method(name, "endswith"_id, state.assignment_symbol)));
        // Builds `slice(None, -len(symbol))`, so a symbol of length 1 takes all but the last
        // element of the name.
        nb::object stop = steal_or_throw(PyLong_FromSsize_t(-symbol_length));
        nb::object cut = steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
        binary_name = steal_or_throw(PyObject_GetItem(name.ptr(), cut.ptr()));
    }
    // Looks the stripped name up in BinaryOperator by name, so a missing member raises KeyError
    // from the enumeration itself.
    return steal_or_throw(PyObject_GetItem(state.binary_operator.ptr(), binary_name.ptr()));
}

nb::object visit_classical_assignment(nb::handle self, nb::handle node) {
    nb::object op = get_attr(node, "op"_id);
    // A plain "=" assignment is returned as the same node object, with no copy.
    if (compare(op, state.basic_assignment_op, Py_EQ)) return nb::borrow(node);

    nb::object target = get_attr(node, "lvalue"_id);
    // An indexed target is refused before any operator lookup; the error's arguments are the
    // message and the target node.
    if (is_instance(target, state.indexed_identifier)) {
        nb::object error = steal_or_throw(PyObject_CallFunctionObjArgs(
            PyExc_NotImplementedError, nb::str("Indexed identifier is not supported:").ptr(), target.ptr(),
            nullptr));
        raise_error(error);
    }

    // An operator without a binary twin ("~=") is refused by the assignment;
    // the lookup's KeyError stays its cause.
    nb::object operation;
    try {
        // When self reaches this class's own static method, the C++ function is called directly;
        // otherwise the attribute is fetched from self and called, so a replacement on a subclass
        // or instance is the one used.
        if (state.extract.reached_by(self))
            operation = extract_binary_operation(op);
        else
            operation = get_attr(self, state.extract.name)(op);
    } catch (nb::python_error& error) {
        // Only a KeyError becomes the refusal below; any other exception from the lookup
        // propagates unchanged.
        if (!error.matches(PyExc_KeyError)) throw;
        nb::object cause = nb::borrow(error.value());
        // The statement's source text with trailing semicolons removed, so "x ~= y;" is quoted as
        // "x ~= y".
        nb::object statement = call_method(node_source(node), "rstrip"_id, nb::str(";"));
        nb::object text = compose({nb::str("The compound assignment "), statement,
                                   nb::str(" is not supported: its operator "), get_attr(op, "name"_id),
                                   nb::str(" has no binary operator")});
        nb::object refusal = steal_or_throw(PyObject_CallOneArg(PyExc_NotImplementedError, text.ptr()));
        // The new NotImplementedError is raised with the KeyError as its `__cause__`.
        raise_from(refusal, cause);
    }

    nb::object value = get_attr(node, "rvalue"_id);
    // For `x += e`: op is BinaryOperator["+"], lhs is the same target object as the lvalue, and
    // rhs is e, giving `x + e`.
    nb::object new_rhs = state.binary_expression("op"_arg = operation, "lhs"_arg = target, "rhs"_arg = value);
    return state.classical_assignment("lvalue"_arg = target, "op"_arg = state.basic_assignment_op,
                                      "rvalue"_arg = new_rhs);
}

bool is_compound(nb::handle node) {
    // The exact type is compared, so an instance of a ClassicalAssignment subclass is never
    // counted as compound here.
    if (!Py_IS_TYPE(node.ptr(), reinterpret_cast<PyTypeObject*>(state.classical_assignment.ptr()))) return false;
    return !compare(get_attr(node, "op"_id), state.basic_assignment_op, Py_EQ);
}

// The target and the default block are walked; a case body that holds a
// compound assignment, nested blocks and switches included, is refused,
// since nothing would expand it.
nb::object visit_switch_statement(nb::handle self, nb::handle node) {
    // Guards the recursion of the walk and the case-body searches; the text is appended to the
    // message if the limit is reached.
    RecursionLimitGuard guard(" while expanding compound assignments");
    // The generic walk runs first, and its result is what the handler returns once no case body is
    // refused.
    nb::object result = tree::generic_visit(self, node);
    // Case bodies are searched on the node as passed in; returning false from the callback moves
    // on to the next case.
    tree::for_each_case(node, [](Py_ssize_t, nb::handle, nb::handle body) {
        // Finds the first compound assignment anywhere inside the body, nested blocks and switches
        // included.
        nb::object found = tree::find_first(body, is_compound, " while expanding compound assignments");
        if (!found.is_valid()) return false;
        nb::object statement = call_method(node_source(found), "rstrip"_id, nb::str(";"));
        // Raises NotImplementedError with the quoted statement, ending the walk at the first
        // offending case.
        raise_text(PyExc_NotImplementedError,
                   compose({nb::str("The compound assignment "), statement,
                            nb::str(" stands in a switch case body, which does not take compound assignments; "
                                    "write it as a plain assignment there.")}));
    });
    return result;
}

// A fresh transformer instance is created for each call and run over the program.
nb::object expander_call(nb::handle, nb::handle program) { return run_transformer(program, call(state.transformer)); }

}  // namespace

// Order matters: the state handles are filled before the classes are built, and the static method
// is resolved only after its class exists.
CORVANE_MODULE(update_expander, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMTransformer"});
    nb::handle step = keep_attr("corvane.passes.pipeline_phase", "Step");

    nb::object ast = import_module("openqasm3.ast");
    state.classical_assignment = keep(ast.attr("ClassicalAssignment"));
    state.binary_expression = keep(ast.attr("BinaryExpression"));
    state.indexed_identifier = keep(ast.attr("IndexedIdentifier"));
    state.binary_operator = keep(ast.attr("BinaryOperator"));
    // The "=" member is fetched by name from AssignmentOperator and kept; every comparison with a
    // plain assignment uses this object.
    state.basic_assignment_op = keep(ast.attr("AssignmentOperator")["="]);
    state.assignment_symbol = intern("=");

    // Both values are also exposed as module attributes, the same objects the handlers use.
    m.attr("OPENQASM_ASSIGNMENT_OPERATOR_SYMBOL") = state.assignment_symbol;
    m.attr("BASIC_ASSIGNMENT_OP") = state.basic_assignment_op;

    // The transformer base is QASMTransformer subscripted with None.
    nb::object transformer_base = import_attr("openqasm3.visitor", "QASMTransformer")[nb::none()];
    state.transformer =
        keep(ClassBuilder(m, "ClassicalAssignmentToBinaryExpression", {transformer_base})
                 .doc("Rewrites every compound assignment into a plain assignment of a binary expression.")
                 .transformer_walk()
                 .def_static("_extract_binary_operation(operator: ast.AssignmentOperator) -> ast.BinaryOperator",
                             extract_binary_operation, "The binary operator of a compound assignment operator.",
                             "operator"_arg)
                 .def_handler("visit_ClassicalAssignment(self, node: ast.ClassicalAssignment)"
                              " -> ast.ClassicalAssignment",
                              visit_classical_assignment, "The assignment, with a compound one made plain.")
                 .def_handler("visit_SwitchStatement(self, node: ast.SwitchStatement) -> ast.SwitchStatement",
                              visit_switch_statement,
                              "Expands the target and the default block; refuses a compound assignment in a case "
                              "body.")
                 .build());
    // Resolved only after build, since the method lives on the new class; `reached_by` in the
    // handler compares against it.
    state.extract = OwnMethod::of(state.transformer, "_extract_binary_operation");

    // The pipeline step itself holds no state; each call delegates to `expander_call`.
    ClassBuilder(m, "ClassicalUpdateExpander", {step})
        .doc("The code-resolving step that expands compound assignments (x += e into x = x + e).")
        .def("__call__(self, program: Program) -> OpenQasmProgram", expander_call,
             "Expands the compound assignments of the program's tree.", "program"_arg)
        .build();
}
