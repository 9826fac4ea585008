// Brings a parsed tree, includes expanded, into the form the later phases
// expect: qubits, arrays, gates, inputs and outputs are declared in the
// program's own scope only, the program's plain variables become outputs when
// it declares no output, and a version below the target is raised to it.
#include "corvane/native/language/checks.h"
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;
using corvane::native::language::ast;
using corvane::native::language::is_exactly;

namespace {

struct ModuleState {
    nb::handle output;  // IOKeyword.output
    nb::handle redeclaration;
    nb::handle qasm_program;  // openqasm3.ast.Program
    nb::handle io_variables_transformer;
    Logger logger;
} state;

// --- IOVariablesTransformer -------------------------------------------------

// The declaration's annotations go with it, so that the screening refuses
// them as it refuses every other annotation.
nb::object new_output_declaration(nb::handle node) {
    nb::handle io_declaration(reinterpret_cast<PyObject*>(ast().io_declaration));
    nb::object declaration = io_declaration("io_identifier"_arg = state.output, "type"_arg = get_attr(node, "type"_id),
                                            "identifier"_arg = get_attr(node, "identifier"_id));
    nb::object annotations = find_attr(node, "annotations"_id);
    if (annotations.is_valid() && truth(annotations)) set_attr(declaration, "annotations"_id, items_of(annotations));
    return declaration;
}

nb::object declared_name(nb::handle declaration) {
    return get_attr(get_attr(declaration, "identifier"_id), "name"_id);
}

// A name that the program's own scope declares twice as a variable is a
// redeclaration, refused as one: made outputs, the two would be taken for
// outputs that share a name, which the program never wrote.
void refuse_variable_declared_again(nb::handle declared, nb::handle declaration) {
    nb::object name = declared_name(declaration);
    int found = PySet_Contains(declared.ptr(), name.ptr());
    check_status(found);
    if (found)
        raise_error(call(state.redeclaration, declaration, name, nb::str("a classical variable"),
                         nb::str("a classical variable")));
    check_status(PySet_Add(declared.ptr(), name.ptr()));
}

// The program's own classical declarations become outputs, each followed by
// the statement of its initialiser. A variable declared in a block ends with
// the block, before the outputs are saved, so it stays a variable of its block.
// A declaration under an input's name stays as it is, to be refused as the
// second declaration of that name that it is.
void declare_outputs(nb::handle self, nb::handle node, nb::handle input_names) {
    nb::object statements = get_attr(node, "statements"_id);
    nb::object result = steal_or_throw(PyList_New(0));
    nb::object declared = steal_or_throw(PySet_New(nullptr));
    for_each(items_of(statements), [&](nb::handle item) {
        if (!is_exactly(item, ast().classical_declaration) || contains(input_names, declared_name(item))) {
            append_item(result, item);
            return;
        }
        refuse_variable_declared_again(declared, item);
        nb::object replaced = tree::visit(self, item);
        if (replaced.is_none()) return;
        if (tree::is_node(replaced)) {
            append_item(result, replaced);
            return;
        }
        for_each(replaced, [&](nb::handle piece) { append_item(result, piece); });
    });
    nb::object everything = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    check_status(PyObject_SetItem(statements.ptr(), everything.ptr(), result.ptr()));
}

// A program that declares an output saves its outputs only. One that declares
// none returns its variables, as OpenQASM has it: every classical declaration
// of its own scope becomes an output, and its inputs stay inputs. Inputs and
// outputs stand in the program's own scope only (the step refuses them
// elsewhere before the rule runs), so its statements tell which there are.
nb::object visit_program(nb::handle self, nb::handle node) {
    nb::object input_names = steal_or_throw(PySet_New(nullptr));
    Py_ssize_t outputs = 0, inputs = 0;
    for_each(get_attr(node, "statements"_id), [&](nb::handle statement) {
        if (!is_exactly(statement, ast().io_declaration)) return;
        if (get_attr(statement, "io_identifier"_id).is(state.output)) {
            ++outputs;
            return;
        }
        ++inputs;
        check_status(PySet_Add(input_names.ptr(), declared_name(statement).ptr()));
    });
    if (outputs > 0) {
        state.logger.debug(compose({nb::str("Encountered existing ("), nb::int_(outputs + inputs),
                                    nb::str(") I/O variables.")}));
        return nb::borrow(node);
    }
    declare_outputs(self, node, input_names);
    if (inputs > 0)
        state.logger.debug(compose({nb::str("Encountered existing ("), nb::int_(inputs),
                                    nb::str(") input variables and no output, modified all other variables.")}));
    else
        state.logger.debug(nb::str("No pre existing I/O variables, modified all variables."));
    return nb::borrow(node);
}

// --- where declarations stand -------------------------------------------------

// OpenQASM declares qubits, arrays, gates, inputs and outputs in the program's
// own scope only (see language::refuse_declaration_in_block). The parser
// refuses them in the bodies of branches, loops and boxes, but takes a braced
// block or a case body for the scope around it, where the later steps would
// lay a qubit out or define a gate for the whole program, let an array or an
// output outlive its block, or drop the declaration in a case body. The
// blocks are the shared table's; gate bodies hold the gate's own statements.

// The words that name the block held in `field` of a statement.
language::Place place_of(nb::handle field) {
    if (text_is(field, "if_block")) return {"an if body"};
    if (text_is(field, "else_block")) return {"an else body"};
    if (text_is(field, "block")) return {"a loop body"};
    if (text_is(field, "body")) return {"a box"};
    if (text_is(field, "statements")) return {"a braced block"};
    if (text_is(field, "default")) return language::CASE_BODY;
    return {"a block"};
}

void refuse_misplaced_in(nb::handle statements, const language::Place& place);

// The blocks that `statement` holds, each of them a scope of its own.
void refuse_misplaced_below(nb::handle statement) {
    RecursionLimitGuard guard(" while reading the blocks of a program");
    if (language::opens_case_blocks(statement))
        tree::for_each_case(
            statement,
            [](Py_ssize_t, nb::handle, nb::handle body) {
                refuse_misplaced_in(get_attr(body, "statements"_id), language::CASE_BODY);
                return false;
            },
            tree::CaseItems::unpacked);
    for (const language::BlockField& block : language::block_fields(statement)) {
        if (block.kind == language::FrameKind::gate_body) continue;
        nb::object statements = get_attr(statement, block.field);
        if (statements.is_none()) continue;
        // A switch's default is a braced block of its own.
        if (is_exactly(statements, ast().compound_statement)) statements = get_attr(statements, "statements"_id);
        refuse_misplaced_in(statements, place_of(block.field));
    }
}

void refuse_misplaced_in(nb::handle statements, const language::Place& place) {
    for_each(statements, [&](nb::handle statement) {
        language::refuse_declaration_in_block(statement, place);
        refuse_misplaced_below(statement);
    });
}

void refuse_misplaced_declarations(nb::handle tree) {
    for_each(get_attr(tree, "statements"_id), [](nb::handle statement) { refuse_misplaced_below(statement); });
}

// --- SourceCanonicalizer ----------------------------------------------------

// The declared version as a tuple of integers; an absent one counts as the target.
nb::object declared_version(nb::handle self, nb::handle version) {
    if (version.is_none()) return get_attr(self, "TARGET_VERSION"_id);
    nb::object parts = call_method(version, "split"_id, nb::str("."));
    nb::object numbers = steal_or_throw(PyList_New(0));
    // `int(part)`: a text as decimal, anything else by the host's conversion.
    for_each(parts, [&](nb::handle part) { append_item(numbers, steal_or_throw(PyNumber_Long(part.ptr()))); });
    return tuple_of(numbers);
}

nb::object canonicalizer_call(nb::handle self, nb::handle program) {
    check_program(program);
    refuse_misplaced_declarations(program_tree(program));
    nb::object transformer = call(state.io_variables_transformer);
    nb::object tree = tree::visit(transformer, program_tree(program));
    if (assertions_enabled()) check_assertion(is_instance(tree, state.qasm_program));

    nb::object version = declared_version(self, get_attr(tree, "version"_id));
    if (compare(version, get_attr(self, "TARGET_VERSION"_id), Py_LT))
        set_attr(tree, "version"_id, get_attr(self, "target_version_str"_id));
    return program_of(tree);
}

}  // namespace

CORVANE_MODULE(source_canonicalizer, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "corvane.passes.initializer_splitter", {"ClassicalDeclarationInitializerSplitter"});
    import_from(m, "corvane.passes.node_census", {"count_node_types"});
    import_from(m, "openqasm3", {"ast"});
    nb::handle step = keep_attr("corvane.passes.pipeline_phase", "Step");
    nb::handle splitter = keep_attr("corvane.passes.initializer_splitter", "ClassicalDeclarationInitializerSplitter");
    nb::object tree_classes = import_module("openqasm3.ast");
    state.output = keep(tree_classes.attr("IOKeyword").attr("output"));
    state.redeclaration = keep_attr("corvane.passes.parsing.validators", "RedeclarationException");
    state.qasm_program = keep(tree_classes.attr("Program"));
    state.logger = Logger::create(m, "corvane.passes.parsing.source_canonicalizer");

    state.io_variables_transformer =
        keep(ClassBuilder(m, "IOVariablesTransformer", {splitter})
                 .doc("Makes every classical declaration of the program's own scope an output when the program "
                      "declares no output.")
                 .def_handler("visit_Program(self, node: ast.Program) -> ast.Program", visit_program,
                              "Applies the input/output rule to the program.")
                 .def_static("_get_new_declaration_node(node: ast.ClassicalDeclaration) -> ast.IODeclaration",
                             new_output_declaration, "The output declaration of the variable.", "node"_arg)
                 .build());

    nb::object target_version = nb::make_tuple(3, 0);
    nb::list version_parts;
    for (nb::handle part : target_version) version_parts.append(text_of(part));
    nb::object version_text = nb::str(".").attr("join")(version_parts);
    ClassBuilder(m, "SourceCanonicalizer", {step})
        .doc("Refuses declarations outside the program's own scope that OpenQASM keeps there, applies the "
             "input/output rule and raises a version below the target.")
        .attr("TARGET_VERSION", target_version)
        .attr("target_version_str", version_text)
        .def("__call__(self, program: Program) -> OpenQasmProgram", canonicalizer_call,
             "Canonicalises the program's tree in place.", "program"_arg)
        .build();
}
