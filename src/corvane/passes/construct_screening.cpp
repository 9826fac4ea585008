// Screening: a validation step that walks the tree in pre-order and rejects
// the first node that fails its criterion.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Handles kept for the module's life and filled at load, before any class below is used.
struct ModuleState {
    nb::handle partial;  // functools.partial
    nb::handle is_allowed_type;
    nb::handle invalid_feature;
    nb::handle disallowed_node_type;
    nb::handle screening;
    nb::handle node_types_validator;
} state;

// --- errors ---------------------------------------------------------------

nb::object invalid_feature_str(nb::handle self) {
    // The message embeds the node held by the exception.
    return compose({nb::str("The node "), get_attr(self, "node"_id), nb::str(" contains an invalid feature.")});
}

nb::object disallowed_node_type_str(nb::handle self) {
    // The message names the node's class, not the node.
    return compose({nb::str("Nodes of type "), get_attr(self, "node"_id).type(),
                    nb::str(" are not allowed, either because they are not supported or because they "
                            "were removed during the compilation process.")});
}

// --- AllowedConstructScreening ----------------------------------------------

nb::object screening_init(nb::handle self, nb::handle criterion) {
    // The parent initializers run before the criterion is stored on the instance.
    call_super(state.screening, self, "__init__"_id);
    set_attr(self, "criterion"_id, criterion);
    return nb::none();
}

nb::object screening_call(nb::handle self, nb::handle program) {
    // The program is checked first, so a bad argument fails before any walk begins.
    check_program(program);
    nb::object visit = get_attr(self, "visit"_id);
    call(visit, program_tree(program));
    // The same program object is returned; screening never changes the tree.
    return nb::borrow(program);
}

nb::object screening_generic_visit(nb::handle self, nb::handle node, nb::handle context) {
    // The node is tested before its children, which gives pre-order; the criterion and
    // `_raise_exception` are looked up on self, so the validator subclass's override raises its
    // own error.
    if (!truth(call_method(self, "criterion"_id, node))) call_method(self, "_raise_exception"_id, node);
    // Children are walked only when the node passed, so the first failing node in pre-order is the
    // one reported.
    tree::visitor_generic_visit(self, node, context);
    return nb::none();
}

nb::object screening_raise(nb::handle, nb::handle node) {
    raise_error(call(state.invalid_feature, node));
}

// --- AllowedNodeTypesValidator -----------------------------------------------

// The criterion's body; the set comes first, bound by the partial that holds it.
nb::object is_allowed_type(nb::handle allowed_node_types, nb::handle node) {
    // Membership is by exact class: with {ast.Program} allowed, an instance of a subclass of
    // ast.Program fails unless that subclass is also in the set.
    return nb::bool_(contains(allowed_node_types, node.type()));
}

nb::object validator_init(nb::handle self, nb::handle allowed_node_types) {
    // The argument must be a set before any criterion is built.
    require_set(allowed_node_types, "allowed_node_types");
    // The very set object is held, so later changes to it count.
    nb::object criterion = call(state.partial, state.is_allowed_type, allowed_node_types);
    // Passes the criterion up to the screening initializer, which stores it as `criterion`.
    call_super(state.node_types_validator, self, "__init__"_id, criterion);
    return nb::none();
}

nb::object validator_raise(nb::handle, nb::handle node) {
    // DisallowedNodeTypeException derives from InvalidFeatureException, so a handler catching the
    // latter also catches this one.
    raise_error(call(state.disallowed_node_type, node));
}

}  // namespace

CORVANE_MODULE(construct_screening, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.passes.pipeline_phase", {"Validation", "ValidationException"});
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMVisitor"});
    nb::handle validation = keep_attr("corvane.passes.pipeline_phase", "Validation");
    nb::handle validation_exception = keep_attr("corvane.passes.pipeline_phase", "ValidationException");
    state.partial = keep_attr("functools", "partial");
    // The visitor base is QASMVisitor subscripted with typing.Any, used alongside Validation.
    nb::object visitor = import_attr("openqasm3.visitor", "QASMVisitor")[import_attr("typing", "Any")];

    // Wrapped as a Python function so functools.partial can bind the set as its first argument.
    state.is_allowed_type = keep(nb::cpp_function(is_allowed_type, nb::name("is_allowed_type"),
                                                  "allowed_node_types"_arg, "node"_arg));

    state.invalid_feature = keep(build_error_class(m, {validation_exception}, {
        .name = "InvalidFeatureException",
        .doc = "A node of the tree failed the screening.",
        .init = "__init__(self, node: ast.QASMNode) -> None",
        .init_doc = "Holds the node.",
        .text = invalid_feature_str,
    }));
    // Built on InvalidFeatureException, so it can only be created after that class is kept in the
    // state.
    state.disallowed_node_type = keep(build_error_class(m, {state.invalid_feature}, {
        .name = "DisallowedNodeTypeException",
        .doc = "A node whose class is not among the permitted ones.",
        .text = disallowed_node_type_str,
    }));

    state.screening = keep(ClassBuilder(m, "AllowedConstructScreening", {validation, visitor})
                               .doc("Rejects the first node, in pre-order, whose criterion is false.")
                               .field("criterion", "Callable[[ast.QASMNode], Any]")
                               .def("__init__(self, criterion: collections.abc.Callable[[ast.QASMNode], object])"
                                    " -> None",
                                    screening_init, "Screens with a test that a node passes when it is true.",
                                    "criterion"_arg)
                               .def("__call__(self, program: Program) -> Program", screening_call,
                                    "Screens the program's tree and returns the program.", "program"_arg)
                               .visitor_walk()
                               .def_generic_visit(screening_generic_visit,
                                                  "generic_visit(self, node: ast.QASMNode, context: typing.Any = None)"
                                                  " -> None",
                                                  "Tests the node, then walks its children.")
                               .def("_raise_exception(self, node: ast.QASMNode) -> typing.NoReturn", screening_raise,
                                    "Raises the error of a node that failed the test.", "node"_arg)
                               .build());
    // The subclass changes only the initializer and the error raised; the walk and the test order
    // come from AllowedConstructScreening.
    state.node_types_validator =
        keep(ClassBuilder(m, "AllowedNodeTypesValidator", {state.screening})
                 .doc("Rejects the first node, in pre-order, whose exact class is not in the permitted set.")
                 .def("__init__(self, allowed_node_types: set[type]) -> None", validator_init,
                      "Screens against the very set given: changes to it count.", "allowed_node_types"_arg)
                 .def("_raise_exception(self, node: ast.QASMNode) -> typing.NoReturn", validator_raise,
                      "Raises the error of a node whose class is not permitted.", "node"_arg)
                 .build());
}
