// The instruction registry: the machine's implementations under their
// instruction keys. It refuses, when it is built, every implementation that
// cannot be called the way code generation calls it, and resolves each call
// to the first registered key that accepts it.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Filled once by the module initialiser below and read by every function here, so none of them can
// run before this module has been imported.
struct ModuleState {
    nb::handle signature;  // inspect.signature
    nb::handle empty;      // inspect.Parameter.empty
    nb::handle var_keyword;
    nb::handle keyword_only;
    nb::handle positional_or_keyword;
    nb::handle var_positional;
    nb::handle defaultdict;
    nb::handle instruction_key;
    nb::handle operation_candidate;
    nb::handle unresolvable_operation;
    nb::handle keyword_argument_with_no_default;
    nb::handle non_var_positional_last_argument;
    nb::handle unexpected_var_positional_argument;
    nb::handle number_of_parameters_mismatch;
} state;

// The built-in tuple type. It serves as the defaultdict factory in registry_init, so a name that
// has not been seen yet reads as an empty tuple.
nb::handle tuple_type() { return nb::handle(reinterpret_cast<PyObject*>(&PyTuple_Type)); }

// --- definition errors ------------------------------------------------------

nb::object definition_init(nb::handle self, nb::handle identifier, nb::handle operation) {
    // The text functions below read back these two attributes, through key_name and
    // operation_name.
    set_attr(self, "_identifier"_id, identifier);
    set_attr(self, "_operation"_id, operation);
    return nb::none();
}

// The implementation as the texts name it: its `__name__`, or its text form
// when it has none (a partial function, a callable object).
nb::object operation_name(nb::handle self) {
    nb::object operation = get_attr(self, "_operation"_id);
    nb::object name = find_attr(operation, "__name__"_id);
    return name.is_valid() ? name : nb::object(repr_of(operation));
}

// The key's `name` attribute. Each error text uses it to say which operation is meant.
nb::object key_name(nb::handle self) { return get_attr(get_attr(self, "_identifier"_id), "name"_id); }

nb::object non_var_positional_last_argument_str(nb::handle self) {
    nb::object name = key_name(self);
    return compose({nb::str("Operation '"), name,
                    nb::str("' is said to have a varying number of qubit inputs, so the given vyr-function ("),
                    operation_name(self),
                    nb::str(") should have *args as its last parameter (The name 'args' is not mandatory).")});
}

nb::object keyword_argument_with_no_default_str(nb::handle self) {
    return compose({nb::str("The vyr-function "), operation_name(self),
                    nb::str(" has a keyword argument with no default value, so it cannot be set when beign called.")});
}

nb::object unexpected_var_positional_argument_str(nb::handle self) {
    nb::object name = key_name(self);
    return compose({nb::str("Operation '"), name,
                    nb::str("' should not have a varying number of qubit inputs,but the given vyr-function ("),
                    operation_name(self), nb::str(") have an *args in its signature.")});
}

nb::object mismatch_init(nb::handle self, nb::handle identifier, nb::handle operation, nb::handle expected_args) {
    // `_expected_args` is checked as an int and stored before the base initialiser runs. The base
    // initialiser then stores `_identifier` and `_operation`, which mismatch_str reads.
    set_attr(self, "_expected_args"_id, int_argument(expected_args, "expected_args"));
    call_super(state.number_of_parameters_mismatch, self, "__init__"_id, identifier, operation);
    return nb::none();
}

nb::object mismatch_str(nb::handle self) {
    nb::object identifier = get_attr(self, "_identifier"_id);
    nb::object name = get_attr(identifier, "name"_id);
    nb::object count = get_attr(identifier, "number_of_params"_id);
    // For a key of any number of qubits, the text says "a varying number of" in place of a count.
    nb::object qubits = truth(get_attr(identifier, "is_varying_number_of_qubits"_id))
                            ? nb::object(nb::str("a varying number of"))
                            : get_attr(identifier, "number_of_parametric_qubits"_id);
    return compose({nb::str("Operation '"), name, nb::str("' is said to have "), count, nb::str(" parameters and "),
                    qubits, nb::str(" parametric qubits,so the given vyr-function ("), operation_name(self),
                    nb::str(") should have "), get_attr(self, "_expected_args"_id), nb::str(" arguments.")});
}

[[noreturn]] void raise_definition_error(nb::handle error_class, nb::handle identifier, nb::handle vyr_func) {
    raise_error(call(error_class, identifier, vyr_func));
}

// --- signature validation -----------------------------------------------------

// The implementation is called with the call's classical arguments, then the
// parametric qubits, all by position: parameters that such a call cannot fill
// are refused, and those it fills must be as many as the key gives.
nb::object validate_identifier_operation_match(nb::handle identifier, nb::handle vyr_func) {
    // The implementation's parameters, in declaration order, from inspect.signature.
    nb::object parameters = call_method(get_attr(call(state.signature, vyr_func), "parameters"_id), "values"_id);
    Py_ssize_t retained = 0;
    bool has_var_positional = false;
    nb::object last_kind;
    // Counts the parameters that a positional call fills. For example, `def f(a, b=1, *args, c=2,
    // **kw)` keeps `a` and `*args`, so retained is 2 and last_kind is VAR_POSITIONAL. A
    // positional-only parameter is kept even when it has a default, because only
    // positional-or-keyword parameters with a default are skipped.
    for_each(parameters, [&](nb::handle parameter) {
        nb::object kind = get_attr(parameter, "kind"_id);
        // The call passes no keywords, so `**kwargs` is never filled and does no harm.
        if (kind.is(state.var_keyword)) return;
        // A keyword-only parameter can only take its default. Without one, no call could succeed.
        if (kind.is(state.keyword_only)) {
            if (get_attr(parameter, "default"_id).is(state.empty))
                raise_definition_error(state.keyword_argument_with_no_default, identifier, vyr_func);
            return;
        }
        // A positional-or-keyword parameter with a default is left to its default and is not
        // counted.
        if (kind.is(state.positional_or_keyword) && !get_attr(parameter, "default"_id).is(state.empty)) return;
        ++retained;
        if (kind.is(state.var_positional)) has_var_positional = true;
        last_kind = kind;
    });

    nb::object expected;
    if (truth(get_attr(identifier, "is_varying_number_of_qubits"_id))) {
        // The check for retained == 0 also covers last_kind never having been set.
        if (retained == 0 || !last_kind.is(state.var_positional))
            raise_definition_error(state.non_var_positional_last_argument, identifier, vyr_func);
        // `*args` counts as one parameter. A key with 2 parameters therefore expects 3, as in
        // `f(a, b, *qubits)`.
        expected = steal_or_throw(PyNumber_Add(get_attr(identifier, "number_of_params"_id).ptr(), nb::int_(1).ptr()));
    } else {
        if (has_var_positional) raise_definition_error(state.unexpected_var_positional_argument, identifier, vyr_func);
        // Each classical parameter and each parametric qubit takes one position. For example, 1
        // parameter and 2 qubits expect 3.
        expected = steal_or_throw(PyNumber_Add(get_attr(identifier, "number_of_params"_id).ptr(),
                                               get_attr(identifier, "number_of_parametric_qubits"_id).ptr()));
    }
    // The count is compared as a Python int because `expected` comes from the key's attributes
    // through Python addition.
    if (compare(nb::int_(retained), expected, Py_NE))
        raise_error(call(state.number_of_parameters_mismatch, identifier, vyr_func, expected));
    return nb::none();
}

// --- InstructionRegistry ------------------------------------------------------

nb::object registry_init(nb::handle self, nb::handle operations) {
    nb::dict registered;
    // Maps each key name to a tuple of its keys, in the order they were registered.
    nb::object by_name = call(state.defaultdict, tuple_type());
    set_attr(self, "_operations"_id, registered);
    set_attr(self, "_name_to_identifiers"_id, by_name);
    // Looked up through self, so a subclass's `_create_identifier` is the one used.
    nb::object create_identifier = get_attr(self, "_create_identifier"_id);
    // Keys are registered in the mapping's iteration order, and that order later decides which key
    // wins at resolution.
    for_each(call_method(operations, "items"_id), [&](nb::handle item) {
        auto [given, vyr_func] = unpack_pair(item);
        nb::object key = call(create_identifier, given);
        // Validation happens before anything is stored, so a refused implementation stops
        // `__init__` with the error.
        validate_identifier_operation_match(key, vyr_func);
        registered[key] = vyr_func;
        nb::object name = get_attr(key, "name"_id);
        // Reading from the defaultdict gives an empty tuple for a new name.
        nb::object keys = get_item(by_name, name);
        // Builds a new tuple with the key appended, so earlier keys stay in front.
        by_name[name] = steal_or_throw(PySequence_Concat(keys.ptr(), nb::make_tuple(key).ptr()));
    });
    return nb::none();
}

nb::object create_identifier(nb::handle input) {
    // A string is parsed through InstructionKey.create_from_string. Any other input is returned as
    // it is, without a check.
    if (PyUnicode_Check(input.ptr())) return call_method(state.instruction_key, "create_from_string"_id, input);
    return nb::borrow(input);
}

// The first key of the call's name, in registration order, that accepts it.
nb::object get_operation(nb::handle self, nb::handle identifier) {
    // For a name that was never registered, the defaultdict stores and returns an empty tuple. The
    // walk then finds nothing and UnresolvableOperation is raised.
    nb::object keys = get_item(get_attr(self, "_name_to_identifiers"_id), get_attr(identifier, "name"_id));
    nb::object found;
    for_each(keys, [&](nb::handle key) {
        // Returning false goes on to the next key. Returning true at the first key whose `matches`
        // accepts the candidate stops the walk.
        if (!truth(call_method(key, "matches"_id, identifier))) return false;
        found = nb::borrow(key);
        return true;
    });
    if (found.is_valid()) return found;
    // The candidate itself is made part of the message, so the text shows the call that failed.
    raise_error(
        call(state.unresolvable_operation, compose({nb::str("Not found relevant operation for "), identifier})));
}

nb::object resolve_operation(nb::handle self, nb::handle name, nb::handle hardware_qubits, nb::args params) {
    require_str(name, "name");
    require_tuple(hardware_qubits, "hardware_qubits");
    // The candidate carries the name, the number of classical arguments and the hardware qubits.
    // Keys match against these three.
    nb::object candidate =
        call(state.operation_candidate, name, nb::int_(PyTuple_GET_SIZE(params.ptr())), hardware_qubits);
    // Called as a method, so a subclass's `_get_operation` decides the key.
    nb::object key = call_method(self, "_get_operation"_id, candidate);
    nb::object vyr_func = get_item(get_attr(self, "_operations"_id), key);
    // The key picks which of the hardware qubits are passed on to the implementation.
    nb::object qubits = call_method(key, "get_parametric_qubits"_id, hardware_qubits);
    // Classical arguments come first, then qubits, the same order the validator counts. For
    // example, params (0.5,) and qubits (3,) give (0.5, 3).
    nb::object arguments = steal_or_throw(PySequence_Concat(params.ptr(), qubits.ptr()));
    return nb::make_tuple(vyr_func, arguments);
}

nb::object available_identifiers(nb::handle self) {
    // A set built from the dict's keys each time, so changing it does not change the registry.
    return steal_or_throw(PySet_New(get_attr(self, "_operations"_id).ptr()));
}

}  // namespace

CORVANE_MODULE(instruction_registry, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.configurations.hardware_qubit", {"HardwareQubitIndex"});
    import_from(m, "corvane.configurations.instruction_key", {"InstructionKey", "OperationCandidate"});
    import_from(m, "vk.vyr.type_hints", {"ScalarOfAnyType"});
    nb::object inspect = import_module("inspect");
    // Parameter kinds and the empty marker are held so the validator can compare them by identity.
    state.signature = keep(inspect.attr("signature"));
    nb::object parameter = inspect.attr("Parameter");
    state.empty = keep(parameter.attr("empty"));
    state.var_keyword = keep(parameter.attr("VAR_KEYWORD"));
    state.keyword_only = keep(parameter.attr("KEYWORD_ONLY"));
    state.positional_or_keyword = keep(parameter.attr("POSITIONAL_OR_KEYWORD"));
    state.var_positional = keep(parameter.attr("VAR_POSITIONAL"));
    nb::object callable = import_attr("collections.abc", "Callable");
    state.defaultdict = keep_attr("collections", "defaultdict");
    nb::object typing = import_module("typing");
    nb::object key_module = import_module("corvane.configurations.instruction_key");
    state.instruction_key = keep(key_module.attr("InstructionKey"));
    state.operation_candidate = keep(key_module.attr("OperationCandidate"));
    import_module("corvane.configurations.hardware_qubit");
    nb::object scalar = import_attr("vk.vyr.type_hints", "ScalarOfAnyType");

    // VyrFunc is `Callable[..., Optional[ScalarOfAnyType]]`, which the signatures below refer to
    // by name.
    nb::object vyr_func = callable[nb::make_tuple(nb::ellipsis(), typing.attr("Optional")[scalar])];
    m.attr("VyrFunc") = vyr_func;
    nb::handle text_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    // Accepts keys or key strings, which matches what `_create_identifier` converts.
    m.attr("OperationsMapping") = typing.attr("Dict")[nb::make_tuple(
        typing.attr("Union")[nb::make_tuple(state.instruction_key, text_type)], vyr_func)];

    // Derives only from Exception, so it stays separate from the definition errors, which are
    // ValueErrors.
    state.unresolvable_operation = keep(build_error_class(m, {PyExc_Exception}, {
        .name = "UnresolvableOperation",
        .doc = "No registered implementation accepts the call.",
    }));
    // Must be built before the four subclasses below, which all take it as their base.
    nb::object definition_error =
        ClassBuilder(m, "OperationDefinitionException", {PyExc_ValueError})
            .doc("An implementation whose parameters do not fit its instruction key.")
            .def("__init__(self, identifier: InstructionKey, operation: VyrFunc) -> None", definition_init,
                 "Holds the key and the implementation.", "identifier"_arg, "operation"_arg)
            .build();
    // Each of these three takes the base initialiser's two arguments, which raise_definition_error
    // supplies.
    state.non_var_positional_last_argument = keep(build_error_class(m, {definition_error}, {
        .name = "NonVarPositionalLastArgument",
        .doc = "A key for any number of qubits whose implementation does not end with *args.",
        .text = non_var_positional_last_argument_str,
    }));
    state.keyword_argument_with_no_default = keep(build_error_class(m, {definition_error}, {
        .name = "KeywordArgumentWithNoDefault",
        .doc = "An implementation with a keyword-only parameter that has no default.",
        .text = keyword_argument_with_no_default_str,
    }));
    state.unexpected_var_positional_argument = keep(build_error_class(m, {definition_error}, {
        .name = "UnexpectedVarPositionalArgument",
        .doc = "A key for a fixed number of qubits whose implementation takes *args.",
        .text = unexpected_var_positional_argument_str,
    }));
    // The only definition error with its own initialiser, because it also needs the expected
    // argument count.
    state.number_of_parameters_mismatch =
        keep(ClassBuilder(m, "NumberOfParametersMismatch", {definition_error})
                 .doc("An implementation that takes another number of arguments than its key gives.")
                 .def("__init__(self, identifier: InstructionKey, operation: VyrFunc, expected_args: int) -> None",
                      mismatch_init, "Holds the key, the implementation and the number of arguments it should take.",
                      "identifier"_arg, "operation"_arg, "expected_args"_arg)
                 .def("__str__(self) -> str", mismatch_str, "The error's text.")
                 .build());

    // The same check that `__init__` runs, also offered on its own.
    def_function(m, "validate_identifier_operation_match(identifier: InstructionKey, vyr_func: VyrFunc) -> None",
                 validate_identifier_operation_match,
                 "Refuses an implementation that cannot be called the way its key's calls are made.", "identifier"_arg,
                 "vyr_func"_arg);

    // The registry class. Its `__init__` runs `_create_identifier` and the validator on each
    // implementation, and resolve_operation goes through `_get_operation`.
    ClassBuilder(m, "InstructionRegistry")
        .doc("The implementations of a machine by instruction key: validates them and resolves calls to them.")
        .field("_operations", "Dict[InstructionKey, VyrFunc]")
        .def("__init__(self, operations: OperationsMapping) -> None", registry_init,
             "Registers every implementation under its key, parsing key strings and checking each one.",
             "operations"_arg)
        .def_static("_create_identifier(_input: InstructionKey | str) -> InstructionKey", create_identifier,
                    "The key that a key string describes; any other key unchanged.", "_input"_arg)
        .def("_get_operation(self, identifier: OperationCandidate) -> InstructionKey", get_operation,
             "The first registered key of the call's name that accepts the call.", "identifier"_arg)
        .def("resolve_operation(self, name: str, hardware_qubits: tuple[HardwareQubitIndex, ...], *params: object)"
             " -> tuple[VyrFunc, tuple[typing.Any, ...]]",
             resolve_operation, "The implementation of a call and the arguments to call it with.", "name"_arg,
             "hardware_qubits"_arg, "params"_arg)
        .def_property("available_identifiers(self) -> set[InstructionKey]", available_identifiers,
                      "A new set of the registered keys.")
        .build();
}
