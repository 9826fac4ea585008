// Instruction keys: the name, parameter count and qubit pattern under which a
// machine profile registers one implementation, written as an object or as
// the text of one OpenQASM statement.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Classes bound by the module init, from other modules and from this one; the functions below test
// against them and build with them.
struct ModuleState {
    nb::handle exact_qubit_pattern;
    nb::handle all_qubits_values;
    nb::handle hardware_qubit;
    nb::handle hardware_qubits_transformer;
    nb::handle parse;
    nb::handle identifier;
    nb::handle quantum_gate;
    nb::handle quantum_measurement_statement;
    nb::handle quantum_reset;
    nb::handle delay_instruction;
    // Set only once that class is built, so new_regular_pattern, and with it every key with a
    // tuple or count pattern, needs the init to have got that far.
    nb::handle regular_qubits_pattern;
    nb::handle varying_qubits;
    nb::handle instruction_key;
} state;

// --- QubitsPattern ------------------------------------------------------

nb::object abstract_operation(nb::handle, nb::handle) { return nb::none(); }

// --- RegularQubitsPattern -------------------------------------------------

nb::object regular_init(nb::handle self, nb::handle pattern) {
    // Only the container is checked: a list is refused, while the positions' types are not tested.
    require_tuple(pattern, "pattern");
    set_attr(self, "_pattern"_id, pattern);
    return nb::none();
}

nb::object regular_len(nb::handle self) { return nb::int_(size_of(get_attr(self, "_pattern"_id))); }

nb::object regular_repr(nb::handle self) {
    return compose({nb::str("RegularQubitsPattern("), get_attr(self, "_pattern"_id), nb::str(")")});
}

// Position by position, stopping at the first one that refuses its qubit.
nb::object regular_matches(nb::handle self, nb::handle other) {
    nb::object pattern = get_attr(self, "_pattern"_id);
    // other must support len; a length mismatch gives False without asking any position.
    if (size_of(pattern) != size_of(other)) return nb::bool_(false);
    // refused is true when some position's matches returned false. Example: positions
    // (ExactQubitPattern(0), AllQubitsValues()) accept (0, 5) and refuse (1, 5) at the first
    // position.
    const bool refused = for_each_pair(pattern, other, [](nb::handle position, nb::handle qubit) {
        return !truth(call_method(position, "matches"_id, qubit));
    });
    return nb::bool_(!refused);
}

// Counts free positions, subclasses of AllQubitsValues included: (ExactQubitPattern(0),
// AllQubitsValues(), AllQubitsValues()) gives 2.
nb::object regular_number_of_parametric_qubits(nb::handle self) {
    Py_ssize_t count = 0;
    for_each(get_attr(self, "_pattern"_id), [&](nb::handle position) {
        if (is_instance(position, state.all_qubits_values)) ++count;
    });
    return nb::int_(count);
}

// The qubits at the parametric positions, in order; fixed ones are left out.
nb::object regular_get_parametric_qubits(nb::handle self, nb::handle qubits) {
    nb::object pattern = get_attr(self, "_pattern"_id);
    // The caller must pass one qubit per position; this is checked only when assertions are
    // enabled.
    if (assertions_enabled()) check_assertion(size_of(qubits) == size_of(pattern));
    nb::list parametric;
    for_each_pair(pattern, qubits, [&](nb::handle position, nb::handle qubit) {
        if (is_instance(position, state.all_qubits_values)) parametric.append(qubit);
    });
    // Example: positions (ExactQubitPattern(0), AllQubitsValues()) and qubits (0, 7) give (7,).
    return tuple_of(parametric);
}

// --- VaryingQubits --------------------------------------------------------

nb::object varying_matches(nb::handle, nb::handle) { return nb::bool_(true); }

// Returns the qubits object itself, not a new tuple.
nb::object varying_get_parametric_qubits(nb::handle, nb::handle qubits) { return nb::borrow(qubits); }

// --- OperationCandidate ---------------------------------------------------

nb::object candidate_init(nb::handle self, nb::handle name, nb::handle number_of_params, nb::handle qubits) {
    // number_of_params is checked before name; qubits is stored unchecked.
    nb::object count = int_argument(number_of_params, "number_of_params");
    require_str(name, "name");
    set_attr(self, "name"_id, name);
    set_attr(self, "number_of_params"_id, count);
    set_attr(self, "qubits"_id, qubits);
    return nb::none();
}

// The text form a record would have: the class and each field by its own
// text form, so a failed resolution names the call. A candidate met again
// inside its own fields shows as "...".
nb::object candidate_repr(nb::handle self) {
    // Py_ReprEnter returns 1 when a text form of this same object is already being built on this
    // thread, 0 otherwise and -1 on error; this stops endless recursion when a candidate is
    // reached through its own fields.
    const int busy = Py_ReprEnter(self.ptr());
    if (busy < 0) throw nb::python_error();
    if (busy > 0) return nb::str("...");
    // Built only after the early returns, so Py_ReprLeave runs exactly when Py_ReprEnter returned
    // 0, also when a field's text form throws.
    struct Leave {
        PyObject* object;
        ~Leave() { Py_ReprLeave(object); }
    } leave{self.ptr()};
    // The qualified name of the object's own type, so a subclass shows its own name.
    nb::object cls = steal_or_throw(PyType_GetQualName(Py_TYPE(self.ptr())));
    return compose({cls, nb::str("(name="), repr_of(get_attr(self, "name"_id)), nb::str(", number_of_params="),
                    repr_of(get_attr(self, "number_of_params"_id)), nb::str(", qubits="),
                    repr_of(get_attr(self, "qubits"_id)), nb::str(")")});
}

// --- InstructionKey -------------------------------------------------------

nb::object new_regular_pattern(nb::handle positions) {
    // RegularQubitsPattern refuses anything but a tuple, so the positions are converted first.
    return call(state.regular_qubits_pattern, tuple_of(positions));
}

nb::object key_init(nb::handle self, nb::handle name, nb::handle number_of_params, nb::handle qubits_pattern,
                    nb::handle number_of_parametric_qubits) {
    // Checked in this order: number_of_params, number_of_parametric_qubits, name. A QubitsPattern
    // passed as qubits_pattern is stored as it is.
    nb::object count = int_argument(number_of_params, "number_of_params");
    nb::object parametric = int_or_none_argument(number_of_parametric_qubits, "number_of_parametric_qubits");
    require_str(name, "name");

    nb::object pattern = nb::borrow(qubits_pattern);
    // A count replaces the pattern with that many free positions: 2 gives
    // RegularQubitsPattern((AllQubitsValues(), AllQubitsValues())), and zero or below gives none.
    // The given pattern is meant to stay at its empty default; that is checked only when
    // assertions are enabled, and otherwise it is discarded.
    if (!parametric.is_none()) {
        if (assertions_enabled())
            check_assertion(compare(pattern, nb::tuple(), Py_EQ),
                            "One cannot insert bot exact pattern and number of parametric qubits");
        const Py_ssize_t positions = PyLong_AsSsize_t(parametric.ptr());
        // -1 is a valid result, so only a pending error marks failure; a count beyond Py_ssize_t
        // raises OverflowError.
        if (positions == -1 && PyErr_Occurred()) throw nb::python_error();
        nb::list all;
        for (Py_ssize_t i = 0; i < positions; ++i) all.append(call(state.all_qubits_values));
        pattern = new_regular_pattern(all);
    }
    // The count branch leaves a RegularQubitsPattern, so this runs only for a tuple passed
    // directly: (0, 1) gives RegularQubitsPattern((ExactQubitPattern(0), ExactQubitPattern(1))),
    // and the default () an empty pattern that fits only calls without qubits.
    if (PyTuple_Check(pattern.ptr())) {
        // A tuple names the hardware qubits of fixed positions.
        nb::list exact;
        for_each(pattern, [&](nb::handle qubit) { exact.append(call(state.exact_qubit_pattern, qubit)); });
        pattern = new_regular_pattern(exact);
    }
    set_attr(self, "name"_id, name);
    set_attr(self, "number_of_params"_id, count);
    set_attr(self, "qubits_pattern"_id, pattern);
    return nb::none();
}

nb::object key_repr(nb::handle self) {
    return compose({nb::str("InstructionKey(name="), get_attr(self, "name"_id), nb::str(", number_of_params="),
                    get_attr(self, "number_of_params"_id), nb::str(", qubits_pattern="),
                    get_attr(self, "qubits_pattern"_id), nb::str(")")});
}

// All three tests always run; the answer is the first false one, else the last.
nb::object key_matches(nb::handle self, nb::handle other) {
    // Each comparison keeps the raw result of ==, which is returned as it is. other needs name,
    // number_of_params and qubits, as OperationCandidate has. Example: key cx, 0,
    // (ExactQubitPattern(0), AllQubitsValues()) matches the candidate cx, 0, (0, 4) but not cx, 0,
    // (1, 4).
    nb::object names = steal_or_throw(PyObject_RichCompare(get_attr(self, "name"_id).ptr(),
                                                           get_attr(other, "name"_id).ptr(), Py_EQ));
    nb::object counts = steal_or_throw(PyObject_RichCompare(get_attr(self, "number_of_params"_id).ptr(),
                                                            get_attr(other, "number_of_params"_id).ptr(), Py_EQ));
    nb::object qubits = call_method(get_attr(self, "qubits_pattern"_id), "matches"_id, get_attr(other, "qubits"_id));
    if (!truth(names)) return names;
    if (!truth(counts)) return counts;
    return qubits;
}

nb::object create_single_qubit_pattern(nb::handle qubit) {
    // HardwareQubit is a subclass of ast.Identifier, so it passes this test as well.
    if (!is_instance(qubit, state.identifier))
        raise_text(PyExc_ValueError,
                   nb::str("Qubit should be of type identifier - explicit ('$0') of implicit (a name)."));
    // A new transformer for each operand. When it binds the identifier to a HardwareQubit, the
    // position is fixed to that index; any other result gives a free position.
    nb::object bound = call_method(call(state.hardware_qubits_transformer), "visit_Identifier"_id, qubit);
    if (is_instance(bound, state.hardware_qubit)) return call(state.exact_qubit_pattern, get_attr(bound, "index"_id));
    return call(state.all_qubits_values);
}

// A new regular pattern with one position per operand, each made by the
// class's own `_create_single_qubit_pattern`.
nb::object pattern_of_operands(nb::handle cls, nb::handle operands) {
    // Looked up on cls, so a subclass that overrides _create_single_qubit_pattern changes every
    // position made here; operand order is kept, and no operands give an empty pattern.
    nb::object single = get_attr(cls, "_create_single_qubit_pattern"_id);
    nb::list positions;
    for_each(operands, [&](nb::handle operand) { positions.append(call(single, operand)); });
    return new_regular_pattern(positions);
}

// For statements with a single qubit operand: measurement and reset.
nb::object pattern_of_operand(nb::handle cls, nb::handle operand) {
    nb::list positions;
    positions.append(call_method(cls, "_create_single_qubit_pattern"_id, operand));
    return new_regular_pattern(positions);
}

// A keyword call, so any cls used here must accept these three keywords; the pattern is already
// built, so the tuple and count paths of key_init are skipped.
nb::object new_key(nb::handle cls, nb::handle name, nb::handle count, nb::handle pattern) {
    return cls("name"_arg = name, "number_of_params"_arg = count, "qubits_pattern"_arg = pattern);
}

// The name is the text of the gate's identifier and the count is the number of classical
// arguments: for the gate call cp(0.5) on $0 and q, a binder that maps $0 gives name cp, 1
// parameter and positions (ExactQubitPattern(0), AllQubitsValues()).
nb::object create_from_quantum_gate_call(nb::handle cls, nb::handle declaration) {
    nb::object name = get_attr(get_attr(declaration, "name"_id), "name"_id);
    nb::object count = nb::int_(size_of(get_attr(declaration, "arguments"_id)));
    return new_key(cls, name, count, pattern_of_operands(cls, get_attr(declaration, "qubits"_id)));
}

// Always measure with 0 parameters and one position from the measured qubit; the key is made by
// InstructionKey itself, not by cls, while the position comes from cls's helper.
nb::object create_from_measurement(nb::handle cls, nb::handle declaration) {
    nb::object qubit = get_attr(get_attr(declaration, "measure"_id), "qubit"_id);
    return new_key(state.instruction_key, nb::str("measure"), nb::int_(0), pattern_of_operand(cls, qubit));
}

// The reset's qubits attribute is taken as its single operand; the key is reset with 0 parameters.
nb::object create_from_quantum_reset(nb::handle cls, nb::handle declaration) {
    nb::object qubit = get_attr(declaration, "qubits"_id);
    return new_key(state.instruction_key, nb::str("reset"), nb::int_(0), pattern_of_operand(cls, qubit));
}

// Counts one classical parameter, the delay's duration, and one position per qubit operand.
nb::object create_from_delay(nb::handle cls, nb::handle declaration) {
    nb::object qubits = get_attr(declaration, "qubits"_id);
    return new_key(state.instruction_key, nb::str("delay"), nb::int_(1), pattern_of_operands(cls, qubits));
}

// A bare word matches only when the whole text equals it, so "reset" gives a key with
// VaryingQubits that fits any reset, while a full reset statement on $1 is parsed and gives one
// position fixed to qubit 1.
nb::object create_from_string(nb::handle cls, nb::handle s) {
    require_str(s, "s");
    // The bare words name instructions of any number of qubits.
    if (text_is(s, "reset") || text_is(s, "barrier"))
        return new_key(state.instruction_key, s, nb::int_(0), call(state.varying_qubits));
    // These two words carry one classical parameter each, the phase angle or the duration.
    if (text_is(s, "gphase") || text_is(s, "delay"))
        return new_key(state.instruction_key, s, nb::int_(1), call(state.varying_qubits));

    // Any other text is parsed as an OpenQASM program, and a text holding more or fewer than one
    // statement fails check_supported.
    nb::object statements = get_attr(call(state.parse, s), "statements"_id);
    check_supported(size_of(statements) == 1, "Definition should have one statement");
    nb::object statement = statements[0];
    // Dispatch goes through cls, so a subclass's create_from methods are used.
    if (is_instance(statement, state.quantum_gate))
        return call_method(cls, "create_from_quantum_gate_call"_id, statement);
    if (is_instance(statement, state.quantum_measurement_statement))
        return call_method(cls, "create_from_measurement"_id, statement);
    if (is_instance(statement, state.quantum_reset)) return call_method(cls, "create_from_quantum_reset"_id, statement);
    if (is_instance(statement, state.delay_instruction)) return call_method(cls, "create_from_delay"_id, statement);
    // Any other statement type ends here, with the statement in the message.
    raise_text(PyExc_NotImplementedError,
               compose({nb::str("Creation of "), class_name(state.instruction_key),
                        nb::str(" is not implemented for "), statement}));
}

// True only for a VaryingQubits pattern or a subclass; a regular pattern, even an empty one, gives
// False.
nb::object key_is_varying(nb::handle self) {
    return nb::bool_(is_instance(get_attr(self, "qubits_pattern"_id), state.varying_qubits));
}

// Any pattern that is not a RegularQubitsPattern raises, not only VaryingQubits.
nb::object key_number_of_parametric_qubits(nb::handle self) {
    nb::object pattern = get_attr(self, "qubits_pattern"_id);
    if (!is_instance(pattern, state.regular_qubits_pattern))
        raise_text(PyExc_ValueError, nb::str("Varying number of qubits has no parameters"));
    return get_attr(pattern, "number_of_parametric_qubits"_id);
}

// A regular pattern returns only the free positions' qubits; a varying one returns the qubits
// object itself.
nb::object key_get_parametric_qubits(nb::handle self, nb::handle qubits) {
    return call_method(get_attr(self, "qubits_pattern"_id), "get_parametric_qubits"_id, qubits);
}

const char* const INSTRUCTION_KEY_DOC =
    "The key under which an implementation is registered.\n\n"
    "name: the gate or instruction name as written in OpenQASM.\n"
    "number_of_params: the number of classical parameters that a call carries.\n"
    "qubits_pattern: the pattern of the call's qubits: which positions are fixed to a\n"
    "    hardware qubit and which are handed to the implementation.";

}  // namespace

// The handles from other modules are bound before any class is built, and the classes made here
// are stored as each is built, so key_init and the create_from methods work only once this init
// has run past the classes they use.
CORVANE_MODULE(instruction_key, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.configurations.hardware_qubit",
                {"HardwareQubitIndex", "QubitPattern", "ExactQubitPattern", "AllQubitsValues", "HardwareQubit"});
    import_from(m, "corvane.passes.parsing.hardware_qubit_binder", {"HardwareQubitsTransformer"});
    import_from(m, "openqasm3.parser", {"parse"});
    import_from(m, "openqasm3", {"ast"});
    nb::object hardware_qubit = import_module("corvane.configurations.hardware_qubit");
    state.exact_qubit_pattern = keep(hardware_qubit.attr("ExactQubitPattern"));
    state.all_qubits_values = keep(hardware_qubit.attr("AllQubitsValues"));
    state.hardware_qubit = keep(hardware_qubit.attr("HardwareQubit"));
    state.hardware_qubits_transformer =
        keep_attr("corvane.passes.parsing.hardware_qubit_binder", "HardwareQubitsTransformer");
    state.parse = keep_attr("openqasm3.parser", "parse");
    nb::object ast = import_module("openqasm3.ast");
    state.identifier = keep(ast.attr("Identifier"));
    state.quantum_gate = keep(ast.attr("QuantumGate"));
    state.quantum_measurement_statement = keep(ast.attr("QuantumMeasurementStatement"));
    state.quantum_reset = keep(ast.attr("QuantumReset"));
    state.delay_instruction = keep(ast.attr("DelayInstruction"));

    nb::object index = hardware_qubit.attr("HardwareQubitIndex");
    // Tuple[int, ...]: a call's hardware qubit numbers in operand order.
    m.attr("QubitsInput") = import_attr("typing", "Tuple")[nb::make_tuple(index, nb::ellipsis())];

    nb::object abc = import_attr("abc", "ABC");
    // The placeholders only return None; each subclass supplies both operations.
    nb::object qubits_pattern =
        ClassBuilder(m, "QubitsPattern", {abc})
            .doc("The qubit pattern of an instruction key: which calls it accepts, which qubits it hands on.")
            .def_abstract("matches(self, other: QubitsInput) -> bool", abstract_operation,
                          "Whether a call on these hardware qubits fits the pattern.", "other"_arg)
            .def_abstract("get_parametric_qubits(self, qubits: QubitsInput) -> QubitsInput", abstract_operation,
                          "The call's qubits that go to the implementation.", "qubits"_arg)
            .build();
    state.regular_qubits_pattern =
        keep(ClassBuilder(m, "RegularQubitsPattern", {qubits_pattern})
                 .doc("The pattern of a call with a fixed number of qubits: one QubitPattern per position.")
                 .def("__init__(self, pattern: tuple[QubitPattern, ...]) -> None", regular_init,
                      "Holds one pattern per qubit position, in operand order.", "pattern"_arg)
                 .def("__len__(self) -> int", regular_len, "The number of qubit positions.")
                 .def("__repr__(self) -> str", regular_repr, "The text form of the positions' patterns.")
                 .def("matches(self, other: QubitsInput) -> bool", regular_matches,
                      "Whether the call has as many qubits and each position accepts its own.", "other"_arg)
                 .def_property("number_of_parametric_qubits(self) -> int", regular_number_of_parametric_qubits,
                               "The number of positions that accept any qubit.")
                 .def("get_parametric_qubits(self, qubits: QubitsInput) -> QubitsInput",
                      regular_get_parametric_qubits, "The qubits at the positions that accept any qubit.",
                      "qubits"_arg)
                 .build());
    // Holds no positions, so InstructionKey raises when asked for its number of parametric qubits.
    state.varying_qubits =
        keep(ClassBuilder(m, "VaryingQubits", {qubits_pattern})
                 .doc("The pattern of an instruction with any number of qubits, all handed on.")
                 .def("matches(self, other: object) -> bool", varying_matches, "Always true.", "other"_arg)
                 .def("get_parametric_qubits(self, qubits: QubitsInput) -> QubitsInput",
                      varying_get_parametric_qubits, "The given qubits, unchanged.", "qubits"_arg)
                 .build());
    // The default qubits () describes a call on no qubits.
    ClassBuilder(m, "OperationCandidate")
        .doc("One call as the registry resolves it: name, number of classical arguments and qubits.")
        .field("name", "str")
        .field("number_of_params", "int")
        .field("qubits", "QubitsInput")
        .def("__init__(self, name: str, number_of_params: int = 0, qubits: QubitsInput = ()) -> None",
             candidate_init, "Describes one call.", "name"_arg, "number_of_params"_arg = nb::int_(0),
             "qubits"_arg = nb::tuple())
        .def("__repr__(self) -> str", candidate_repr,
             "The text form of the call: its name, parameter count and qubits.")
        .build();
    // A key is made directly, or from text by create_from_string, which parses the text and picks
    // a create_from method by statement type.
    state.instruction_key =
        keep(ClassBuilder(m, "InstructionKey")
                 .doc(INSTRUCTION_KEY_DOC)
                 .field("name", "str")
                 .field("number_of_params", "int")
                 .field("qubits_pattern", "QubitsPattern")
                 .def("__init__(self, name: str, number_of_params: int = 0,"
                      " qubits_pattern: QubitsPattern | tuple[HardwareQubitIndex, ...] = (),"
                      " number_of_parametric_qubits: int | None = None) -> None",
                      key_init, "Makes a key from its name, parameter count and qubit pattern.", "name"_arg,
                      "number_of_params"_arg = nb::int_(0), "qubits_pattern"_arg = nb::tuple(),
                      "number_of_parametric_qubits"_arg = nb::none())
                 .def("__repr__(self) -> str", key_repr, "The text form of the key's three fields.")
                 .def("matches(self, other: OperationCandidate) -> bool", key_matches,
                      "Whether the call has the key's name and parameter count and fits its qubit pattern.",
                      "other"_arg)
                 .def_classmethod("create_from_quantum_gate_call(cls, declaration: ast.QuantumGate) -> InstructionKey",
                                  create_from_quantum_gate_call, "The key of a gate call of a key string.",
                                  "cls"_arg, "declaration"_arg)
                 .def_classmethod("create_from_measurement(cls, declaration: ast.QuantumMeasurementStatement)"
                                  " -> InstructionKey",
                                  create_from_measurement, "The key of a measurement of a key string.", "cls"_arg,
                                  "declaration"_arg)
                 .def_classmethod("create_from_quantum_reset(cls, declaration: ast.QuantumReset) -> InstructionKey",
                                  create_from_quantum_reset, "The key of a reset of a key string.", "cls"_arg,
                                  "declaration"_arg)
                 .def_classmethod("create_from_delay(cls, declaration: ast.DelayInstruction) -> InstructionKey",
                                  create_from_delay, "The key of a delay of a key string.", "cls"_arg,
                                  "declaration"_arg)
                 .def_classmethod("create_from_string(cls, s: str) -> InstructionKey", create_from_string,
                                  "The key that a key string or a bare instruction word describes.", "cls"_arg,
                                  "s"_arg)
                 .def_static("_create_single_qubit_pattern(qubit: ast.Identifier) -> QubitPattern",
                             create_single_qubit_pattern,
                             "The pattern of one qubit operand: a hardware qubit fixes it, a name makes it free.",
                             "qubit"_arg)
                 .def_property("is_varying_number_of_qubits(self) -> bool", key_is_varying,
                               "Whether the key takes any number of qubits.")
                 .def_property("number_of_parametric_qubits(self) -> int", key_number_of_parametric_qubits,
                               "The number of qubits that the implementation receives.")
                 .def("get_parametric_qubits(self, qubits: QubitsInput) -> QubitsInput", key_get_parametric_qubits,
                      "The call's qubits that the implementation receives.", "qubits"_arg)
                 .build());
}
