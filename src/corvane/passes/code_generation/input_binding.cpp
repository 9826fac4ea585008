// Binds every input, output and classical declaration of the tree to a fresh,
// not yet declared vyr variable wrapper, carried by a VyrDeclaration node that
// the lowering declares when it reaches it; and checks the values that the
// caller gives for them in the inputs, which the lowering asks for when it
// declares each variable.
#include <cmath>

#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

struct ModuleState {
    nb::handle get_variable_to_init;
    nb::handle vyr_declaration;
    nb::handle unsupported_type_error;
    nb::handle declarations_resolver;
    nb::handle input_keyword;
    nb::handle output_keyword;
    nb::handle vyr_arr, vyr_bit_register, vyr_scalar_expression, sequence;
} state;

// --- VyrDeclaration -------------------------------------------------------------
// The statement base's own initialisation is not run: the node holds only its
// two flags and the wrapper, so the generic walks find nothing to enter in it.

nb::object declaration_init(nb::handle self, nb::handle name, nb::handle node_type, nb::handle is_input,
                            nb::handle is_output) {
    require_str(name, "name");
    set_attr(self, "is_input"_id, nb::bool_(truth(is_input)));
    set_attr(self, "is_output"_id, nb::bool_(truth(is_output)));
    set_attr(self, "var"_id, call(state.get_variable_to_init, name, node_type));
    return nb::none();
}

// --- UnsupportedTypeError ----------------------------------------------------------

nb::object unsupported_type_error_text(nb::handle self) {
    return compose({nb::str("Unknown IO identifier - "), get_attr(get_attr(self, "node"_id), "io_identifier"_id)});
}

// --- DeclarationsResolver -----------------------------------------------------------

nb::object declaration_name(nb::handle node) { return get_attr(get_attr(node, "identifier"_id), "name"_id); }

bool equals(nb::handle a, nb::handle b) { return a.is(b) || compare(a, b, Py_EQ); }

nb::object visit_io_declaration(nb::handle, nb::handle node) {
    nb::object keyword = get_attr(node, "io_identifier"_id);
    nb::handle declaration(state.vyr_declaration);
    if (equals(keyword, state.input_keyword))
        return declaration(declaration_name(node), get_attr(node, "type"_id), "is_input"_arg = true);
    if (equals(keyword, state.output_keyword))
        return declaration(declaration_name(node), get_attr(node, "type"_id), "is_output"_arg = true);
    raise_error(call(state.unsupported_type_error, node));
}

nb::object visit_classical_declaration(nb::handle, nb::handle node) {
    // The tidier runs first and leaves no initialiser to carry over.
    if (assertions_enabled())
        check_assertion(get_attr(node, "init_expression"_id).is_none(),
                        "In this step, the we should receive no init expression.");
    return call(state.vyr_declaration, declaration_name(node), get_attr(node, "type"_id));
}

// --- the caller's input values ---------------------------------------------------------
// A value given in the inputs is assigned as it is, when the lowering
// declares its variable: one of another kind than the variable holds would
// become a value that nobody gave (2.5 in an integer, 0.5 in a boolean, the
// first bits of a number in a register), and a text is no number at all.

nb::object input_value_of(nb::handle inputs, nb::handle name) {
    PyObject* value = nullptr;
    if (PyDict_CheckExact(inputs.ptr())) {
        value = PyDict_GetItemWithError(inputs.ptr(), name.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::object();
        }
        return value == Py_None ? nb::object() : nb::borrow(value);
    }
    // Any other map: only an entry it holds counts, never a default it would make up.
    if (!contains(inputs, name)) return nb::object();
    nb::object found = steal_or_throw(PyObject_GetItem(inputs.ptr(), name.ptr()));
    return found.is_none() ? nb::object() : found;
}

nb::object input_value(nb::handle inputs, nb::handle name) {
    nb::object value = input_value_of(inputs, name);
    return value.is_valid() ? value : nb::none();
}

[[noreturn]] void refuse_shape(nb::handle name, std::initializer_list<nb::handle> text) {
    raise_error(call(language::shared_error(language::SharedError::assignment_shape), name, compose(text)));
}

[[noreturn]] void refuse_type(nb::handle name, std::initializer_list<nb::handle> text) {
    raise_error(call(language::shared_error(language::SharedError::assignment_type), name, compose(text)));
}

// A value as a refusal shows it: its text form and its class, `2.5 (float)`.
// An integer too long for the host's text of it is shown by its size.
nb::object shown(nb::handle value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (!text) {
        if (!PyLong_Check(value.ptr()) || !PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        nb::object bits = steal_or_throw(PyLong_FromSize_t(_PyLong_NumBits(value.ptr())));
        return compose({nb::str("an integer of "), bits, nb::str(" bits (int)")});
    }
    return compose({nb::steal(text), nb::str(" ("), class_name(value.type()), nb::str(")")});
}

// The kinds that a variable of the kind `target` takes as they are: an
// integer is a real too and a boolean an integer, and a boolean takes the
// integers 0 and 1, the two values of a bit. Nothing else is converted.
bool takes(language::Base target, nb::handle value) {
    using language::Base;
    const Base given = language::base_of(value);
    switch (target) {
        case Base::boolean:
            return given == Base::boolean ||
                   (given == Base::integer && PyLong_Check(value.ptr()) && language::is_bit_value(value));
        case Base::integer: return given == Base::boolean || given == Base::integer;
        case Base::real: return given != Base::none;
        default: return false;
    }
}

// A sequence given in the inputs for an array fills it cell by cell: one of
// another length would drop values, or leave cells at zero, with no word.
void refuse_values_of_another_length(nb::handle var, nb::handle name, nb::handle value) {
    if (!is_instance(var, state.vyr_arr) || !is_instance(value, state.sequence)) return;
    nb::object size = get_attr(var, "size"_id);
    nb::object length = nb::int_(size_of(value));
    if (compare(length, size, Py_EQ)) return;
    refuse_shape(name, {nb::str("The array "), name, nb::str(" has "), size, nb::str(" cells, but the inputs give it "),
                        length, nb::str(" values.")});
}

// Whether a number given for a real is one that no real holds: an infinity,
// NaN, or an integer beyond the range of a double.
bool beyond_reals(nb::handle value) {
    if (PyFloat_Check(value.ptr())) return !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
    if (!PyLong_Check(value.ptr())) return false;
    if (PyLong_AsDouble(value.ptr()) != -1.0 || !PyErr_Occurred()) return false;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return true;
}

// Refuses a value given for a real that no real holds; `start` names the
// input ("The input f", "The input a, ... its cell 1").
[[noreturn]] void refuse_beyond_reals(nb::handle name, nb::handle start, nb::handle value) {
    const bool nan = PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    nb::object error = call(language::shared_error(language::SharedError::value_out_of_range),
                            compose({start, nb::str(" the value "), shown(value),
                                     nb::str(nan ? ", which is not a number that can be held"
                                                 : ", which is too large to be held"),
                                     nb::str("; a real takes a finite number within the range of a float.")}));
    set_attr(error, "name"_id, name);
    raise_error(error);
}

// `what` says which kind of declaration it is: "input", "output", "variable".
void refuse_values_of_another_type(nb::handle var, nb::handle name, nb::handle value, nb::handle what) {
    using language::Base;
    const Base target = language::base_of_dtype(get_attr(var, "dtype"_id));
    const bool text = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
    const bool sequence = !text && is_instance(value, state.sequence);
    nb::object start = compose({nb::str("The "), what, nb::str(" "), name});
    nb::str expected("; a value given in the inputs must be of its variable's declared type.");
    if (!is_instance(var, state.vyr_arr)) {
        if (!sequence && takes(target, value)) {
            if (target == Base::real && beyond_reals(value))
                refuse_beyond_reals(name,
                                    compose({start, nb::str(", which holds "), nb::str(language::holding(target, false)),
                                             nb::str(", is given")}),
                                    value);
            return;
        }
        refuse_type(name, {start, nb::str(" holds "), nb::str(language::holding(target, false)),
                           nb::str(", but the inputs give it "), shown(value), expected});
    }
    nb::object size = get_attr(var, "size"_id);
    const bool bits = is_instance(var, state.vyr_bit_register);
    nb::object declared =
        bits ? compose({nb::str(" is a bit register of "), language::bits_of(size)})
             : compose({nb::str(" is an array of "), size, nb::str(" "), nb::str(language::holding(target, true))});
    if (!sequence) {
        // A register takes a number by its bits: one that they can hold.
        const Base given = text ? Base::none : language::base_of(value);
        if (bits && (given == Base::integer || given == Base::boolean)) {
            if (is_instance(value, state.vyr_scalar_expression)) return;
            nb::object number = steal_or_throw(PyNumber_Index(value.ptr()));
            const Py_ssize_t width = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
            if (width == -1 && PyErr_Occurred()) throw nb::python_error();
            nb::object zero = nb::int_(0);
            if (!compare(number, zero, Py_LT) && !compare(number, register_mask(width), Py_GT)) return;
            refuse_type(name, {start, declared, nb::str(", but the inputs give it "), shown(value),
                               nb::str(", which its bits cannot hold"), expected});
        }
        if (bits && given == Base::real)
            refuse_type(name, {start, declared, nb::str(", but the inputs give it "), shown(value),
                               nb::str("; a register takes an integer, by its bits"), expected});
        refuse_type(name, {start, declared, nb::str(", but the inputs give it "), shown(value),
                           nb::str(" where a sequence of one value per cell is expected"), expected});
    }
    refuse_values_of_another_length(var, name, value);
    Py_ssize_t position = 0;
    for_each(value, [&](nb::handle item) {
        if (!takes(target, item))
            refuse_type(name, {start, declared, nb::str(", but the inputs give its cell "), nb::int_(position),
                               nb::str(" the value "), shown(item), expected});
        if (target == Base::real && beyond_reals(item))
            refuse_beyond_reals(name, compose({start, declared, nb::str(", and the inputs give its cell "),
                                               nb::int_(position)}),
                                item);
        ++position;
    });
}

nb::object check_input_value(nb::handle variable, nb::handle name, nb::handle value, nb::handle declared_as) {
    refuse_values_of_another_type(variable, name, value, declared_as);
    return nb::none();
}

// --- DeclarationResolvingStep ---------------------------------------------------------

nb::object resolving_step_call(nb::handle, nb::handle program) {
    return run_transformer(program, call(state.declarations_resolver));
}

}  // namespace

CORVANE_MODULE(input_binding, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "corvane.passes.code_generation.initial_value_inference",
                {"get_variable_to_init", "InitType"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMTransformer"});
    nb::object pipeline_phase = import_module("corvane.passes.pipeline_phase");
    nb::object inference = import_module("corvane.passes.code_generation.initial_value_inference");
    nb::object ast = import_module("openqasm3.ast");

    state.get_variable_to_init = keep(inference.attr("get_variable_to_init"));
    nb::object io_keyword = ast.attr("IOKeyword");
    state.input_keyword = keep(io_keyword.attr("input"));
    state.output_keyword = keep(io_keyword.attr("output"));
    state.vyr_arr = keep_attr("corvane.vyr_slot", "VyrArr");
    state.vyr_bit_register = keep_attr("corvane.vyr_slot", "VyrBitRegister");
    state.vyr_scalar_expression = keep_attr("vk.vyr._expressions", "VyrScalarExpression");
    state.sequence = keep_attr("collections.abc", "Sequence");

    // The inherited `annotations` is never set on these nodes, so the record's
    // text form and equality leave it out rather than fail on reading it.
    nb::object dataclass_field = import_attr("dataclasses", "field");
    nb::object no_annotations = dataclass_field("init"_arg = false, "default_factory"_arg = nb::handle(
                                                    reinterpret_cast<PyObject*>(&PyList_Type)),
                                                "repr"_arg = false, "compare"_arg = false);
    state.vyr_declaration = keep(ClassBuilder(m, "VyrDeclaration", {ast.attr("Statement")})
                                     .doc("A declaration bound to its vyr variable wrapper.")
                                     .field("annotations", "List[Annotation]", no_annotations)
                                     .field("is_input", "bool")
                                     .field("is_output", "bool")
                                     .field("var", "VyrSlotBase")
                                     .def("__init__(self, name: str, node_type: InitType, is_input: bool = False,"
                                          " is_output: bool = False) -> None",
                                          declaration_init, "Binds the declared name and type to a new wrapper.",
                                          "name"_arg, "node_type"_arg,
                                          "is_input"_arg = false, "is_output"_arg = false)
                                     .build_dataclass());

    state.unsupported_type_error = keep(build_error_class(m, {nb::handle(PyExc_Exception)}, {
        .name = "UnsupportedTypeError",
        .doc = "An input/output declaration that is neither input nor output.",
        .init = "__init__(self, node: ast.IODeclaration) -> None",
        .init_doc = "Holds the declaration.",
        .text = unsupported_type_error_text,
    }));

    nb::object transformer = import_attr("openqasm3.visitor", "QASMTransformer")[nb::none()];
    state.declarations_resolver = keep(ClassBuilder(m, "DeclarationsResolver", {transformer})
                                           .transformer_walk()
                                           .doc("Replaces every declaration that it reaches by a VyrDeclaration.")
                                           .def_handler("visit_IODeclaration(self, node: ast.IODeclaration)"
                                                        " -> VyrDeclaration",
                                                        visit_io_declaration,
                                                        "The bound declaration of an input or an output.")
                                           .def_handler("visit_ClassicalDeclaration(self,"
                                                        " node: ast.ClassicalDeclaration) -> VyrDeclaration",
                                                        visit_classical_declaration,
                                                        "The bound declaration of a classical variable.")
                                           .build());

    ClassBuilder(m, "DeclarationResolvingStep", {pipeline_phase.attr("Step")})
        .doc("The generation step that binds every input, output and classical declaration to a wrapper.")
        .def("__call__(self, program: Program) -> OpenQasmProgram", resolving_step_call,
             "Binds the declarations of the program's tree.", "program"_arg)
        .build();

    def_function(m, "input_value(inputs: collections.abc.Mapping[str, typing.Any], name: str) -> typing.Any",
                 input_value, "The value that the inputs give for the name, or None where they give none.",
                 "inputs"_arg, "name"_arg);
    def_function(m, "check_input_value(variable: corvane.vyr_slot.VyrSlotBase, name: str, value: typing.Any,"
                 " declared_as: str) -> None",
                 check_input_value,
                 "Refuses a value given in the inputs that the declared variable does not hold as it is given: "
                 "one of another type, an array's of another length, a real that no float holds.",
                 "variable"_arg, "name"_arg, "value"_arg, "declared_as"_arg);
}
