// The program forms that flow between the steps of a compilation, and the
// vyr program under construction with its variables database.
#include "corvane/native/context.h"
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native::literals;
using namespace corvane::native;

namespace {

// Handles that the module's initialisation fills in and the functions below read. None of them is
// set until CORVANE_MODULE(programs) has run, so every function here depends on that having
// happened first.
struct ModuleState {
    nb::handle module;
    nb::handle wraps;
    nb::handle variable_signature;
    nb::handle undeclared;
    nb::handle duplicate_output;
    nb::handle duplicate_input;
    nb::handle variables_db;
    nb::handle vyr_arr;
    nb::handle indexing_error;
} state;

// --- TextualProgram, OpenQasmProgram -------------------------------------

nb::object textual_init(nb::handle self, nb::handle source_code) {
    // The argument is checked before it is stored, so a non-string never reaches `_source_code`.
    require_str(source_code, "source_code");
    set_attr(self, "_source_code"_id, source_code);
    return nb::none();
}

nb::object textual_source_code(nb::handle self) { return get_attr(self, "_source_code"_id); }

nb::object open_qasm_init(nb::handle self, nb::handle ast) {
    // Unlike textual_init, the tree is stored with no type check.
    set_attr(self, "_ast"_id, ast);
    return nb::none();
}

nb::object open_qasm_ast(nb::handle self) { return get_attr(self, "_ast"_id); }

// --- variables database ---------------------------------------------------

nb::object undeclared_str(nb::handle self) {
    // The message is built when the exception is turned into text, from its `name` attribute at
    // that moment.
    return compose({nb::str("The variable "), get_attr(self, "name"_id), nb::str(" does not exit.")});
}

nb::object duplicate_output_str(nb::handle self) {
    return compose({nb::str("Two output declarations share the name '"), get_attr(self, "name"_id),
                    nb::str("'; two outputs may not share a result stream.")});
}

nb::object duplicate_input_str(nb::handle self) {
    return compose({nb::str("An input shares the name '"), get_attr(self, "name"_id),
                    nb::str("' with another input or output; inputs and outputs are passed by name, so each "
                            "needs a name of its own.")});
}

// This serves as VariablesDB's `__missing__`, which dict calls for an absent key. Reading the
// signature of a name that was never declared therefore raises
// UndeclaredVariableReferenceException, built from the key's text, instead of KeyError.
nb::object variables_db_missing(nb::handle, nb::handle key) {
    raise_error(state.undeclared(text_of(key)));
}

// --- the scope wrapper ------------------------------------------------------

nb::object call_with(nb::handle target, nb::handle args, nb::handle kwargs) {
    // With no keyword arguments the handle is invalid, and PyObject_Call is then given NULL in
    // place of a dict.
    return steal_or_throw(PyObject_Call(target.ptr(), args.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr));
}

// Runs `target(self, *args, **kwargs)` in the program's own scope unless a
// scope is open already.
nb::object scoped_call(nb::handle target, nb::handle given_args, nb::handle given_kwargs) {
    nb::object args = nb::borrow(given_args);
    nb::object kwargs = nb::borrow(given_kwargs);
    // Example: `prog.assign(self=p, target="a", value=1)` arrives with an empty tuple, and `p` is
    // moved into position 0 before anything else reads `args`.
    if (PyTuple_GET_SIZE(args.ptr()) == 0) {
        // `self` given by keyword: pass it on by position, as the wrapper's own parameter would.
        PyObject* self = kwargs.is_valid() ? PyDict_GetItemString(kwargs.ptr(), "self") : nullptr;
        if (!self) {
            raise_text(PyExc_TypeError,
                       compose({nb::getattr(target, "__name__", nb::str("wrapper")),
                                nb::str("() missing 1 required positional argument: 'self'")}));
        }
        args = nb::make_tuple(nb::handle(self));
        // The dict is copied before `self` is removed, so the caller's keyword dict is left
        // unchanged.
        kwargs = steal_or_throw(PyDict_Copy(kwargs.ptr()));
        check_status(PyDict_DelItemString(kwargs.ptr(), "self"));
    }
    // `is_inside_scope` is read from the module attribute on every call, so rebinding that
    // attribute changes the check.
    nb::object is_inside_scope = get_attr(state.module, "is_inside_scope"_id);
    // When a scope is already open, the method runs in it and no second scope is entered.
    if (truth(is_inside_scope())) return call_with(target, args, kwargs);

    // `args[0]` is the program. Its `_program` is the scope given to Vyr1Program, and it must not
    // be None here: a program made without a scope can only run its wrapped methods while a scope
    // is already open.
    nb::object scope = get_attr(PyTuple_GET_ITEM(args.ptr(), 0), "_program"_id);
    check_assertion(!scope.is_none());
    nb::object result;
    // If the exit swallowed an error, the lambda threw before assigning, so `result` holds
    // nothing.
    bool completed = with_context(scope, [&] { result = call_with(target, args, kwargs); });
    // An exit that swallowed the method's error leaves no result: call it once more, directly.
    if (!completed) return call_with(target, args, kwargs);
    return result;
}

// This is the CPython-level entry point of the wrapper. It must return a new reference, or NULL
// with the error indicator set, so no C++ exception may escape it.
PyObject* scope_wrapper_call(PyObject* target, PyObject* args, PyObject* kwargs) {
    try {
        // release hands the owned reference over to the Python caller.
        return scoped_call(target, args, kwargs).release().ptr();
    } catch (nb::python_error& error) {
        // A Python error is put back exactly as raised. Any other std::exception becomes a
        // RuntimeError carrying its message.
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

nb::object with_program_scope(nb::handle method) {
    // The method object calls scope_wrapper_call with `method` as its target. functools.wraps then
    // copies `method`'s name, docstring and `__wrapped__` onto it.
    nb::object wrapper = make_method_object(method, scope_wrapper_call);
    return state.wraps(method)(wrapper);
}

// --- Vyr1Program ------------------------------------------------------------

nb::object vyr1_init(nb::handle self, nb::handle vyr_program) {
    // Each program gets its own fresh database and its own fresh name lists. Nothing is shared
    // between instances.
    set_attr(self, "_variables_db"_id, state.variables_db());
    set_attr(self, "_outputs"_id, nb::list());
    set_attr(self, "_inputs"_id, nb::list());
    set_attr(self, "_program"_id, vyr_program);
    return nb::none();
}

nb::object variables_db(nb::handle self) { return get_attr(self, "_variables_db"_id); }
nb::object outputs(nb::handle self) { return get_attr(self, "_outputs"_id); }
nb::object inputs(nb::handle self) { return get_attr(self, "_inputs"_id); }

nb::object dsl_program(nb::handle self) {
    nb::object scope = get_attr(self, "_program"_id);
    // None means the program was made around no scope of its own. There is then no finished
    // program to read, and the property raises AttributeError.
    if (scope.is_none())
        raise_text(PyExc_AttributeError, nb::str("Still within program scope, cannot return the full program"));
    return get_attr(scope, "_program"_id);
}

nb::object get_var(nb::handle self, nb::handle item) {
    require_str(item, "item");
    // The database is read through the `variables_db` property rather than the private attribute,
    // so an override of that property is honoured.
    nb::object database = get_attr(self, "variables_db"_id);
    // VariableSignature is a frozen dataclass, so two signatures of the same name are equal and
    // hash alike. For a name never declared, indexing ends in VariablesDB's `__missing__`.
    nb::object key = state.variable_signature(item);
    return get_item(database, key);
}

// The call goes through the `_get_var` attribute, so an override of `_get_var` changes every
// lookup made here.
nb::object lookup(nb::handle self, nb::handle name) { return call_method(self, "_get_var"_id, name); }

// An output whose name an earlier output holds would be saved in its place
// (outputs are saved and read back by name), so the second is refused before
// anything is emitted. Every output is recorded in the database under its
// name and nothing leaves it, so a name the database lacks needs no search of
// the output list.
// Inputs are fed, and outputs read back, by name too: an input may share its
// name with no other input or output.
void refuse_shared_stream_name(nb::handle self, nb::handle var, bool is_input, bool is_output) {
    nb::object name = get_attr(var, "name"_id);
    nb::object database = get_attr(self, "variables_db"_id);
    // The first declaration of a name is never refused. Example: the first output `c` is not yet
    // in the database, so this returns at once.
    if (!contains(database, state.variable_signature(name))) return;
    // Computed once because both the input case and the output case test it.
    const bool earlier_input = contains(get_attr(self, "inputs"_id), name);
    // Example: input `x` after an input or an output named `x` is refused.
    if (is_input && (earlier_input || contains(get_attr(self, "outputs"_id), name)))
        raise_error(state.duplicate_input(name));
    // Example: output `x` after input `x` raises DuplicateInputException rather than
    // DuplicateOutputException. A name held only by a plain variable passes both tests.
    if (is_output && earlier_input) raise_error(state.duplicate_input(name));
    if (is_output && contains(get_attr(self, "outputs"_id), name)) raise_error(state.duplicate_output(name));
}

nb::object declare_variable(nb::handle self, nb::handle var, nb::handle is_input, nb::handle is_output,
                            nb::handle is_stream) {
    const bool input = truth(is_input), output = truth(is_output);
    // The name is checked before `var.declare`, so a refused variable has nothing emitted for it.
    if (input || output) refuse_shared_stream_name(self, var, input, output);
    const bool stream = truth(is_stream);
    // `is_stream` on its own declares no stream. It only takes effect together with the direction
    // it accompanies.
    const bool input_stream = input && stream;
    const bool output_stream = output && stream;
    // Declaring comes before recording, so if `declare` raises, the database and both name lists
    // stay unchanged.
    call_method(var, "declare"_id, nb::bool_(input_stream), nb::bool_(output_stream));
    nb::object name = get_attr(var, "name"_id);
    nb::object database = get_attr(self, "variables_db"_id);
    nb::object key = state.variable_signature(name);
    // Setting the item overwrites any earlier wrapper of the same name. This is how a plain
    // variable declared again is replaced.
    check_status(PyObject_SetItem(database.ptr(), key.ptr(), var.ptr()));
    // A variable that is both input and output is listed in both lists.
    if (input) append_item(get_attr(self, "inputs"_id), name);
    if (output) append_item(get_attr(self, "outputs"_id), name);
    return name;
}

nb::object assign(nb::handle self, nb::handle target, nb::handle value) {
    require_str(target, "target");
    // lookup raises for an undeclared target before the wrapper's `assign` is reached.
    call_method(lookup(self, target), "assign"_id, value);
    return nb::none();
}

nb::object assign_at_index(nb::handle self, nb::handle target, nb::handle index, nb::handle value) {
    require_str(target, "target");
    nb::object var = lookup(self, target);
    // Only VyrArr and its subclasses take a cell assignment. A scalar wrapper is refused under the
    // target's name.
    if (!is_instance(var, state.vyr_arr)) raise_error(state.indexing_error(target));
    call_method(var, "assign_single"_id, index, value);
    return nb::none();
}

nb::object save_all_outputs(nb::handle self) {
    // Outputs are saved in declaration order. Each name is looked up again, so the wrapper now in
    // the database is the one that is saved.
    for_each(get_attr(self, "outputs"_id), [&](nb::handle name) { call_method(lookup(self, name), "save"_id); });
    return nb::none();
}

nb::object program_get_item(nb::handle self, nb::handle item) {
    require_str(item, "item");
    // The wrapper's `vyr_value_exp` raises if its variable was never declared.
    return get_attr(lookup(self, item), "vyr_value_exp"_id);
}

template <typename Func, typename... Extra>
nb::object scoped_method(const char* definition, Func&& f, const Extra&... extra) {
    nb::object method = method_function(definition, std::forward<Func>(f), extra...);
    nb::object wrapper = with_program_scope(method);
    // What a class statement would give the method (nanobind's functions carry no qualified name).
    set_attr(wrapper, "__qualname__"_id, compose({nb::str("Vyr1Program."), get_attr(method, "__name__"_id)}));
    // The module shown is this module's own name, not the module the wrapper came from.
    set_attr(wrapper, "__module__"_id, get_attr(state.module, "__name__"_id));
    return wrapper;
}

}  // namespace

CORVANE_MODULE(programs, m) {
    // Stored first because the wrapper and scoped_method read `state.module`.
    state.module = keep(nb::borrow(m));

    // The module's imports, under the names it binds them to.
    import_from(m, "abc", {"ABC"});
    import_from(m, "functools", {"wraps"});
    // The typing module is kept for Any, Callable and TypeVar, which are used further down.
    nb::object typing = import_from(m, "typing", {"Optional", "Any", "cast", "Callable", "TypeVar"});
    import_from(m, "dataclasses", {"dataclass"});
    import_from(m, "openqasm3", {"ast as openqasm3_ast"});
    import_from(m, "vk.program", {"Program as VyrProgram"});
    import_from(m, "vk.vyr.type_hints", {"Scalar", "ScalarOfAnyType"});
    import_from(m, "vk.vyr._scope_management.scopes_manager", {"_ProgramScope as VyrProgramScope"});
    nb::object vyr_slot =
        import_from(m, "corvane.vyr_slot", {"VyrSlotBase", "VyrArr", "AllExps", "IndexingVariableException"});
    import_from(m, "corvane.passes.utils", {"is_inside_scope"});
    nb::handle abc = keep(m.attr("ABC"));
    state.wraps = keep(m.attr("wraps"));
    nb::handle slot_base = keep(vyr_slot.attr("VyrSlotBase"));
    state.vyr_arr = keep(vyr_slot.attr("VyrArr"));
    state.indexing_error = keep(vyr_slot.attr("IndexingVariableException"));

    // The abstract base of the three program forms: TextualProgram, OpenQasmProgram and
    // Vyr1Program.
    nb::handle program = keep(ClassBuilder(m, "Program", {abc})
                                  .doc("The base of the forms that a compilation's program takes between steps.")
                                  .build());
    ClassBuilder(m, "TextualProgram", {program})
        .doc("The program as OpenQASM 3 source text.")
        .def("__init__(self, source_code: str) -> None", textual_init, "Holds the source text.", "source_code"_arg)
        .def_property("source_code(self) -> str", textual_source_code, "The source text.")
        .build();
    ClassBuilder(m, "OpenQasmProgram", {program})
        .doc("The program as an OpenQASM 3 syntax tree.")
        .def("__init__(self, ast: openqasm3_ast.Program) -> None", open_qasm_init,
             "Holds the root node of the tree, without copying it.", "ast"_arg)
        .def_property("ast(self) -> openqasm3_ast.Program", open_qasm_ast, "The root node of the tree.")
        .build();

    // A type variable for callables of any signature: the wrapper has the type it was given.
    nb::object any = typing.attr("Any");
    // `Callable[..., Any]`: the bound admits callables of any signature.
    nb::object callable = get_item(typing.attr("Callable"), nb::make_tuple(nb::ellipsis(), any));
    // `F` is the type variable that the text signature of with_program_scope refers to.
    m.attr("F") = typing.attr("TypeVar")("F", "bound"_arg = callable);

    // Frozen dataclass, so it is hashable and compares by `name`, which makes it a usable dict
    // key.
    state.variable_signature =
        keep(ClassBuilder(m, "VariableSignature")
                 .doc("The key of a declared variable in the variables database: its name.")
                 .field("name", "str")
                 .build_dataclass(/*frozen=*/true));

    nb::handle exception(PyExc_Exception);
    // All three error classes take just the variable's name, and each produces its message through
    // its text function.
    state.undeclared = keep(build_error_class(m, {exception}, {
        .name = "UndeclaredVariableReferenceException",
        .doc = "A variable that was never declared.",
        .init = "__init__(self, name: str) -> None",
        .init_doc = "Holds the variable's name.",
        .text = undeclared_str,
        .exact_texts = true,
    }));
    state.duplicate_output = keep(build_error_class(m, {exception}, {
        .name = "DuplicateOutputException",
        .doc = "A second output variable of a name already declared as an output.",
        .init = "__init__(self, name: str) -> None",
        .init_doc = "Holds the variable's name.",
        .text = duplicate_output_str,
        .exact_texts = true,
    }));
    state.duplicate_input = keep(build_error_class(m, {exception}, {
        .name = "DuplicateInputException",
        .doc = "An input variable of a name already declared as an input or output, "
               "or an output of an input's name.",
        .init = "__init__(self, name: str) -> None",
        .init_doc = "Holds the variable's name.",
        .text = duplicate_input_str,
        .exact_texts = true,
    }));

    nb::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    // `VyrSlotBase[Any, Any]`, the value type of the database.
    nb::object slot_of_any = get_item(slot_base, nb::make_tuple(any, any));
    // The base is the subscripted alias `dict[VariableSignature, VyrSlotBase[Any, Any]]`, which
    // Python resolves to plain dict when the class is made. The only behaviour added is
    // `__missing__`.
    state.variables_db = keep(
        ClassBuilder(m, "VariablesDB", {get_item(dict_type, nb::make_tuple(state.variable_signature, slot_of_any))})
            .doc("The variables of a vyr program: each declared variable's wrapper by its signature.")
            .def("__missing__(self, key: VariableSignature) -> typing.NoReturn", variables_db_missing,
                 "Refuses a variable that was never declared.", "key"_arg)
            .build());

    // Also exposed on the module, so the wrapper can be applied to other methods.
    def_function(m, "with_program_scope(method: F) -> F", with_program_scope,
                 "Wraps an operation so that it runs in the program's own scope when none is open.",
                 "method"_arg);

    // Only the four methods given through scoped_method run in the program's scope. `__getitem__`,
    // `_get_var` and the properties are called plainly.
    ClassBuilder(m, "Vyr1Program", {program})
        .doc("The vyr program under construction, with its variables and its input and output names.")
        .def("__init__(self, vyr_program: VyrProgramScope | None = None) -> None", vyr1_init,
             "Starts a program around a vk program scope, or none when the caller holds one open.",
             "vyr_program"_arg = nb::none())
        .def_property("variables_db(self) -> VariablesDB", variables_db, "The program's variables.")
        .def_property("dsl_program(self) -> VyrProgram", dsl_program, "The finished vk program.")
        .def_property("outputs(self) -> list[str]", outputs, "The names of the output variables, in order.")
        .def_property("inputs(self) -> list[str]", inputs, "The names of the input variables, in order.")
        .attr("declare_variable",
              scoped_method("declare_variable(self, var: VyrSlotBase[typing.Any, typing.Any], is_input: bool,"
                            " is_output: bool, is_stream: bool) -> str",
                            declare_variable, "Declares a variable through its wrapper and records it.", "var"_arg,
                            "is_input"_arg, "is_output"_arg, "is_stream"_arg))
        .attr("assign", scoped_method("assign(self, target: str, value: ScalarOfAnyType) -> None", assign,
                                      "Assigns a value to a declared variable.", "target"_arg, "value"_arg))
        .attr("assign_at_index",
              scoped_method("assign_at_index(self, target: str, index: Scalar[int], value: ScalarOfAnyType) -> None",
                            assign_at_index, "Assigns a value to one cell of a declared array.", "target"_arg,
                            "index"_arg, "value"_arg))
        .attr("save_all_outputs", scoped_method("save_all_outputs(self) -> None", save_all_outputs,
                                                "Saves every output variable into its result stream."))
        .def("__getitem__(self, item: str) -> AllExps", program_get_item, "The vk variable of a declared variable.",
             "item"_arg)
        .def("_get_var(self, item: str) -> VyrSlotBase[typing.Any, typing.Any]", get_var,
             "The wrapper of a declared variable.", "item"_arg)
        .build();
}
