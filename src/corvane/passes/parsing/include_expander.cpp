// Include expansion: every include statement of a program's top-level
// statement list is replaced by the statements of the file it names.
#include "corvane/native/source_text.h"
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Handles filled once at module load. The error classes and the expander class are stored after
// they are built, so raising them and the `super().__init__` call can reach them.
struct ModuleState {
    nb::handle path_exists;  // os.path.exists
    nb::handle open;         // builtins.open
    nb::handle parse;        // openqasm3.parser.parse
    nb::handle include;      // openqasm3.ast.Include
    nb::handle tree_root;    // openqasm3.ast.Program
    nb::handle step;
    nb::handle include_expander;
    nb::handle deep_inclusion_error;
    nb::handle version_exception;
} state;

// --- errors ---------------------------------------------------------------

nb::object deep_inclusion_init(nb::handle self, nb::handle inclusion_files) {
    // Only a list is accepted, because `__str__` later joins its items with PyUnicode_Join.
    require_list(inclusion_files, "inclusion_files");
    set_attr(self, "inclusion_files"_id, inclusion_files);
    return nb::none();
}

// For ["a.inc", "b.inc"] the text is "Max inclusion depth reached, included files:" followed by
// one " - " line per file, here " - a.inc" then " - b.inc".
nb::object deep_inclusion_str(nb::handle self) {
    nb::object files = get_attr(self, "inclusion_files"_id);
    nb::object separator = nb::str("\n - ");
    nb::object joined = steal_or_throw(PyUnicode_Join(separator.ptr(), files.ptr()));
    return compose({nb::str("Max inclusion depth reached, included files:\n - "), joined});
}

nb::object version_exception_str(nb::handle self) {
    return compose({nb::str("The included file "), get_attr(self, "filename"_id),
                    nb::str(" declares a version, which is prohibited.")});
}

// --- reading files ----------------------------------------------------------

// The name is used as written: a relative one is resolved against the current
// working directory, whichever file included it.
nb::object parse_oq3_source_filename(nb::handle filename) {
    require_str(filename, "filename");
    // The existence test comes before `open`, so a missing file raises FileNotFoundError with the
    // text "File <name> not found" instead of `open`'s own error.
    if (!truth(call(state.path_exists, filename)))
        raise_error(call(PyExc_FileNotFoundError, compose({nb::str("File "), filename, nb::str(" not found")})));

    nb::object file = call(state.open, filename, nb::str("r"));
    nb::object tree;
    // Reading and parsing share one try block, so a failure in either still closes the file.
    try {
        tree = parse_source(state.parse, state.tree_root, call_method(file, "read"_id));
    } catch (nb::python_error& error) {
        // The file is closed while the parse error is being handled, and then that same error is
        // rethrown.
        HandlingError handling(error.value());
        call_method(file, "close"_id);
        throw;
    }
    // On success the file is closed only after the whole text has been parsed.
    call_method(file, "close"_id);
    return tree;
}

nb::object get_sub_program(nb::handle filename) {
    require_str(filename, "filename");
    nb::object tree = parse_oq3_source_filename(filename);
    // An included file that declares a version is refused with
    // IncludeFileDeclaresVersionException, which carries the file's name.
    if (!get_attr(tree, "version"_id).is_none()) raise_error(call(state.version_exception, filename));
    return tree;
}

// --- the step ---------------------------------------------------------------

// An include's annotations go to the first statement it brings in, before
// that statement's own, so that the screening refuses them as it refuses
// every annotation; an include that brings in nothing has nowhere to put
// them, and they are refused here, with the screening's error.
void carry_annotations(nb::handle include, nb::handle included) {
    // An absent attribute gives an invalid handle. Both that case and an empty value return
    // without changing anything.
    nb::object annotations = find_attr(include, "annotations"_id);
    if (!annotations.is_valid() || !truth(annotations)) return;
    // The annotations are taken as a list, and the first statement's own annotations are appended
    // to it. For an include with [@a] whose first statement has [@b], that statement ends up with
    // [@a, @b].
    annotations = items_of(annotations);
    if (PyList_GET_SIZE(included.ptr()) == 0) {
        nb::object refusal = import_attr("corvane.passes.construct_screening", "DisallowedNodeTypeException");
        // Refuses the include using its first annotation.
        raise_error(refusal(nb::handle(PyList_GET_ITEM(annotations.ptr(), 0))));
    }
    nb::handle first = PyList_GET_ITEM(included.ptr(), 0);
    nb::object own = find_attr(first, "annotations"_id);
    if (own.is_valid())
        check_status(PyList_SetSlice(annotations.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items_of(own).ptr()));
    set_attr(first, "annotations"_id, annotations);
}

nb::object expander_init(nb::handle self, nb::handle max_depth) {
    // Checks the depth before the base class is initialised, so a bad argument fails early.
    nb::object depth = int_argument(max_depth, "max_depth");
    call_super(state.include_expander, self, "__init__"_id);
    set_attr(self, "max_depth"_id, depth);
    return nb::none();
}

nb::object parse_inclusions(nb::handle self, nb::handle program, nb::handle included_files) {
    require_list(included_files, "included_files");
    // The depth is the length of the include chain. With max_depth 2, the top program has depth 0,
    // a.inc depth 1 and b.inc depth 2. A c.inc included from b.inc has depth 3 and raises with
    // [a.inc, b.inc, c.inc].
    nb::object depth = nb::int_(PyList_GET_SIZE(included_files.ptr()));
    if (compare(depth, get_attr(self, "max_depth"_id), Py_GT))
        raise_error(call(state.deep_inclusion_error, included_files));

    // The tree changes only once every include of this level is expanded, so a
    // failure anywhere below leaves it as it was.
    nb::list statements;
    // Statements that are not includes keep their order. Each include is replaced in its place by
    // the statements it expands to.
    for_each(get_attr(program, "statements"_id), [&](nb::handle statement) {
        if (!is_instance(statement, state.include)) {
            statements.append(statement);
            return;
        }
        nb::object filename = get_attr(statement, "filename"_id);
        // Reaching `get_sub_program` and `_parse_inclusions` through self lets a subclass replace
        // either one. The recursion goes one level deeper for each nested include.
        nb::object sub_program = call_method(self, "get_sub_program"_id, filename);
        // The chain is copied for each include, so sibling includes only see their own ancestors
        // and `included_files` is left unchanged.
        nb::object chain = items_of(included_files);
        append_item(chain, filename);
        nb::object expanded = call_method(self, "_parse_inclusions"_id, sub_program, chain);
        nb::object included = items_of(get_attr(expanded, "statements"_id));
        carry_annotations(statement, included);
        for_each(included, [&](nb::handle item) { statements.append(item); });
    });
    // The list is written back only after every include at this level has been expanded.
    set_attr(program, "statements"_id, statements);
    return nb::borrow(program);
}

nb::object expander_call(nb::handle self, nb::handle program) {
    check_program(program);
    nb::object parse_inclusions = get_attr(self, "_parse_inclusions"_id);
    // Expansion starts with an empty chain at depth 0. `_parse_inclusions` is looked up on the
    // instance, so an override of it is used here too.
    return program_of(call(parse_inclusions, program_tree(program), nb::list()));
}

}  // namespace

CORVANE_MODULE(include_expander, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "openqasm3", {"ast", "parser"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "corvane.passes.parsing.exceptions", {"ParsingException"});
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    state.path_exists = keep_attr("os.path", "exists");
    state.open = keep_attr("builtins", "open");
    state.parse = keep_attr("openqasm3.parser", "parse");
    state.include = keep_attr("openqasm3.ast", "Include");
    state.tree_root = keep_attr("openqasm3.ast", "Program");
    state.step = keep_attr("corvane.passes.pipeline_phase", "Step");
    // Base class of both error classes built below.
    nb::handle parsing_exception = keep_attr("corvane.passes.parsing.exceptions", "ParsingException");

    def_function(m, "parse_oq3_source_filename(filename: str) -> ast.Program", parse_oq3_source_filename,
                 "Reads a file whole and parses it as OpenQASM 3.", "filename"_arg);

    state.deep_inclusion_error = keep(ClassBuilder(m, "DeepInclusionError", {parsing_exception})
                                          .doc("Include files nested deeper than the phase allows.")
                                          .def("__init__(self, inclusion_files: list[str]) -> None",
                                               deep_inclusion_init, "Holds the chain of included files.",
                                               "inclusion_files"_arg)
                                          .def("__str__(self) -> str", deep_inclusion_str, "The error's text.")
                                          .build());
    state.version_exception = keep(build_error_class(m, {parsing_exception}, {
        .name = "IncludeFileDeclaresVersionException",
        .doc = "An included file with a version statement of its own.",
        .init = "__init__(self, filename: str) -> None",
        .init_doc = "Holds the name of the file.",
        .text = version_exception_str,
        .exact_texts = true,
    }));

    // Stored because `expander_init` needs the class to call the base class's `__init__`.
    state.include_expander = keep(ClassBuilder(m, "IncludeExpander", {state.step})
                                      .doc("Replaces include statements by the statements of the files they name.")
                                      .field("max_depth", "int")
                                      .def("__init__(self, max_depth: int) -> None", expander_init,
                                           "Expands include files nested up to max_depth deep.", "max_depth"_arg)
                                      .def("__call__(self, program: Program) -> OpenQasmProgram", expander_call,
                                           "Expands the includes of the program's tree.", "program"_arg)
                                      .def("_parse_inclusions(self, program: ast.Program, included_files: list[str])"
                                           " -> ast.Program",
                                           parse_inclusions, "Expands the includes of one program node.",
                                           "program"_arg, "included_files"_arg)
                                      .def_static("get_sub_program(filename: str) -> ast.Program", get_sub_program,
                                                  "The parsed program of an included file.", "filename"_arg)
                                      .build());
}
