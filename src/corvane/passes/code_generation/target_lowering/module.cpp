// The lowering step's module: its classes, and the visitor's operations that
// a subclass may override. The handlers are in the files beside this one (see
// lowering.h).
#include "lowering.h"

namespace corvane::lowering {

// The one set of handles that every file of the lowering reads; the module's initialisation below
// fills it, so no handler can run before the module is imported.
ModuleState state;

// An exact tuple is passed on as it is, and any other iterable is copied into a tuple first: a
// list [a, b] becomes the call function(a, b). A value that is not iterable, or a failing call, is
// raised through steal_or_throw.
nb::object call_unpacked(nb::handle function, nb::handle values) {
    nb::object arguments = PyTuple_CheckExact(values.ptr()) ? nb::borrow(values)
                                                              : steal_or_throw(PySequence_Tuple(values.ptr()));
    return steal_or_throw(PyObject_Call(function.ptr(), arguments.ptr(), nullptr));
}

namespace {

// Fewer than two elements emit no alignment: ("q0",) emits nothing, while ("q0", "q1") emits
// align("q0", "q1"). The callers pass a tuple.
void align_if_needed(nb::handle elements) {
    if (size_of(elements) < 2) return;
    call_unpacked(state.align, elements);
}

// Python's *elements arrives as a tuple, so it goes straight to align_if_needed.
nb::object align_if_needed_function(nb::args elements) {
    align_if_needed(elements);
    return nb::none();
}

// The text of MissingInputException, read from the exception's node, so that node must carry
// var.name: for an input named theta it reads "The input theta was not provided to the compiler".
nb::object missing_input_text(nb::handle self) {
    nb::object name = get_attr(get_attr(get_attr(self, "node"_id), "var"_id), "name"_id);
    return compose({nb::str("The input "), name, nb::str(" was not provided to the compiler")});
}

// --- CodeGenerationVisitor: operations -------------------------------------------

nb::object visitor_init(nb::handle self, nb::handle machine_profile, nb::handle program, nb::handle inputs,
                        nb::handle is_inside_scope) {
    // Each visitor keeps its profile, its target program as `_context` and the caller's inputs.
    // `_is_inside_scope` is stored as a real bool whatever truthy value was passed, and the
    // underscore counter starts at zero for every new visitor.
    set_attr(self, "_machine_profile"_id, machine_profile);
    set_attr(self, "_context"_id, program);
    set_attr(self, "_inputs"_id, inputs);
    set_attr(self, "_is_inside_scope"_id, nb::bool_(truth(is_inside_scope)));
    set_attr(self, "_underscore_counter"_id, nb::int_(0));
    return nb::none();
}

// Builds the tuple of the operands' `index` values in operand order: hardware qubits with indices
// 3 and 0 give (3, 0), and an empty list gives (). A value that is not a list is refused before
// any operand is read.
nb::object get_qubit_indices(nb::handle qubits) {
    require_list(qubits, "qubits");
    nb::object indices = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(qubits.ptr()); ++i) {
        nb::object qubit = nb::borrow(PyList_GET_ITEM(qubits.ptr(), i));
        // The register mapping refuses every other operand, but it does not
        // enter switch case bodies, so a register used there arrives
        // unmapped. Refused under -O too, where the operand has no index.
        if (!is_instance(qubit, state.hardware_qubit)) {
            // An identifier is named by its name in the refusal; any other operand is shown as the
            // object itself.
            nb::object named = is_instance(qubit, state.identifier) ? get_attr(qubit, "name"_id) : nb::object(qubit);
            raise_text(PyExc_AssertionError,
                       compose({nb::str("Only hardware qubits are lowered; qubit registers are not mapped inside "
                                        "switch case bodies: "),
                                named, nb::str(" is no hardware qubit")}));
        }
        // The index is appended as it is, with no check of its type or range.
        check_status(PyList_Append(indices.ptr(), get_attr(qubit, "index"_id).ptr()));
    }
    return steal_or_throw(PyList_AsTuple(indices.ptr()));
}

// The vector starts with three empty places that run_translated fills with the profile, the name
// and the indices, so the parameters land from position 3 on: params (theta,) give [_, _, _,
// t(theta)]. Each parameter goes through translate, so a subclass's own `_translate_expression` is
// honoured here too.
nb::object run_operation_own(nb::handle self, nb::handle name, nb::handle qubits, nb::handle params) {
    require_str(name, "name");
    require_list(qubits, "qubits");
    std::vector<nb::object> arguments(3);
    for_each(params, [&](nb::handle param) { arguments.push_back(translate(self, param)); });
    return run_translated(self, name, qubits, arguments);
}

// The installed method runs the C++ body directly and does not dispatch again, so an override that
// calls the base method reaches this body rather than itself.
nb::object run_operation_method(nb::handle self, nb::handle name, nb::handle qubits, nb::args params) {
    return run_operation_own(self, name, qubits, params);
}

// The base `_translate_expression`, reached from Python, including by an override calling the base
// method.
nb::object translate_method(nb::handle self, nb::handle oq_expression) { return translate_own(self, oq_expression); }

// run_block_own returns nothing, so the Python method returns None.
nb::object run_block_method(nb::handle self, nb::handle context_creator, nb::handle block, nb::args args) {
    run_block_own(self, context_creator, block, args);
    return nb::none();
}

// The base `_declare_variable`; it returns whatever declare_variable_own gives, which the method's
// signature names as the variable's name.
nb::object declare_variable_method(nb::handle self, nb::handle node) { return declare_variable_own(self, node); }

// The base `_assign_to_target`, for Python callers and for overrides that call the base method.
nb::object assign_to_target_method(nb::handle self, nb::handle target, nb::handle value) {
    return assign_to_target_own(self, target, value);
}

// --- CodeGeneration ---------------------------------------------------------------

nb::object code_generation_init(nb::handle self, nb::handle machine_profile, nb::handle inputs) {
    // The Step base is initialised first, and only then are the step's own attributes set.
    call(state.step_init, self);
    set_attr(self, "_machine_profile"_id, machine_profile);
    // A missing or empty inputs mapping is replaced by a new dict for each instance, so two steps
    // built without inputs never share one dict.
    nb::object held = !inputs.is_none() && truth(inputs) ? nb::borrow(inputs) : nb::object(nb::dict());
    set_attr(self, "_inputs"_id, held);
    return nb::none();
}

// The program is checked before anything is emitted. With no vk program scope open, a new scope is
// made and handed to the Vyr1Program; inside a caller's scope the Vyr1Program gets None and the
// statements go into that open scope.
nb::object code_generation_call(nb::handle self, nb::handle program) {
    check_program(program);
    const bool scope_open = truth(call(state.is_inside_scope));
    nb::object scope = scope_open ? nb::none() : call(state.program);
    nb::object result = call(state.vyr1_program, scope);

    // The visitor lowers into the returned Vyr1Program; `_is_inside_scope` is asked again here,
    // before the new scope is entered, so it reports whether the caller had a scope open.
    nb::object visitor_args = nb::make_tuple(get_attr(self, "_machine_profile"_id), result, get_attr(self, "_inputs"_id));
    nb::dict visitor_kwargs;
    visitor_kwargs["_is_inside_scope"] = nb::bool_(truth(call(state.is_inside_scope)));
    nb::object visitor = steal_or_throw(
        PyObject_Call(state.visitor_class.ptr(), visitor_args.ptr(), visitor_kwargs.ptr()));

    nb::object tree = program_tree(program);
    // The walk enters the new scope only when this call created one; otherwise it emits into the
    // caller's scope as it stands.
    if (scope.is_none()) {
        visit_child(visitor, tree);
    } else {
        with_context(scope, [&] { visit_child(visitor, tree); });
    }
    // Runs only after a walk that did not fail; a failure propagates and leaves the database as
    // the last closing frame left it.
    restore_every_variable(visitor);
    return result;
}

}  // namespace

// --- CodeGenerationVisitor: reaching overridable operations -------------------------

nb::object translate_own(nb::handle self, nb::handle expression) {
    // The expression is translated against the visitor's variables database, which holds only the
    // names in scope.
    return call(state.translate_expression, expression, variables_db_of(self));
}

// Nothing is caught, so a failing implementation leaves the first alignment
// emitted and the second not.
nb::object run_translated(nb::handle self, nb::handle name, nb::handle qubits, std::vector<nb::object>& arguments) {
    // The indices are computed first, so an unmapped register is refused before the profile is
    // asked anything.
    arguments[2] = get_qubit_indices(qubits);
    arguments[0] = get_attr(self, "_machine_profile"_id);
    arguments[1] = nb::borrow(name);
    std::vector<PyObject*> raw_arguments;
    raw_arguments.reserve(arguments.size());
    for (const nb::object& argument : arguments) raw_arguments.push_back(argument.ptr());
    // A method call on the profile: arguments[0] is the receiver, so this is
    // profile.resolve_operation(name, indices, *parameters). A parameters tuple (0.5,) for "rx" on
    // qubit 2 becomes resolve_operation("rx", (2,), 0.5).
    nb::object resolved = steal_or_throw(PyObject_VectorcallMethod(
        "resolve_operation"_id.ptr(), raw_arguments.data(), raw_arguments.size(), nullptr));

    // Read once, as the arguments of both alignments.
    nb::object elements = get_attr(resolved, "elements_to_align"_id);
    // Copied into a tuple once, so both alignments see the same elements even when the profile
    // gives an iterator that a first pass would exhaust.
    if (!PyTuple_CheckExact(elements.ptr())) elements = steal_or_throw(PySequence_Tuple(elements.ptr()));
    align_if_needed(elements);
    // The implementation runs between two alignments of the same elements: for ("q0", "q1") it
    // emits align, then func(*params), then align again.
    nb::object result = call_unpacked(get_attr(resolved, "func"_id), get_attr(resolved, "params"_id));
    align_if_needed(elements);
    return result;
}

// The arguments are laid out as self, then the leading values, then the items of `rest`, for one
// vectorcall of the named method. The tuple made from `rest` stays alive in `items` for the whole
// call, because PyTuple_GET_ITEM lends its pointers without a reference of their own.
nb::object call_override(nb::handle self, nb::handle name, std::initializer_list<nb::handle> leading,
                         nb::handle rest) {
    std::vector<PyObject*> arguments{self.ptr()};
    for (nb::handle argument : leading) arguments.push_back(argument.ptr());
    nb::object items;  // holds the rest while the call runs
    if (rest) {
        items = steal_or_throw(PySequence_Tuple(rest.ptr()));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i)
            arguments.push_back(PyTuple_GET_ITEM(items.ptr(), i));
    }
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), arguments.data(), arguments.size(), nullptr));
}

// reached_by chooses between the C++ body and a subclass's Python override, which gets the
// expression as its one positional argument.
nb::object translate(nb::handle self, nb::handle expression) {
    const OwnMethod& method = state.translate_expression_method;
    if (method.reached_by(self)) return translate_own(self, expression);
    return call_override(self, method.name, {expression});
}

// The parameters are passed as `rest`, so an override receives them spread out, matching its
// `*params` signature.
nb::object run_operation(nb::handle self, nb::handle name, nb::handle qubits, nb::handle params) {
    const OwnMethod& method = state.run_operation_method;
    if (method.reached_by(self)) return run_operation_own(self, name, qubits, params);
    return call_override(self, method.name, {name, qubits}, params);
}

// An override of `_declare_variable` gets the declaration node, and its return value is passed
// back to the handler that called it.
nb::object declare_variable(nb::handle self, nb::handle node) {
    const OwnMethod& method = state.declare_variable_method;
    if (method.reached_by(self)) return declare_variable_own(self, node);
    return call_override(self, method.name, {node});
}

// An override gets the target node and the value already translated.
nb::object assign_to_target(nb::handle self, nb::handle target, nb::handle value) {
    const OwnMethod& method = state.assign_to_target_method;
    if (method.reached_by(self)) return assign_to_target_own(self, target, value);
    return call_override(self, method.name, {target, value});
}

// The arguments for the context creator are spread after the creator and the block; an override's
// result is discarded, like the C++ body's.
void run_block(nb::handle self, nb::handle context_creator, nb::handle block, nb::handle args) {
    const OwnMethod& method = state.run_block_in_context_method;
    if (method.reached_by(self)) {
        run_block_own(self, context_creator, block, args);
        return;
    }
    call_override(self, method.name, {context_creator, block}, args);
}

}  // namespace corvane::lowering

using namespace corvane::lowering;

CORVANE_MODULE(target_lowering, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.vyr_slot", {"VyrArr"});
    // The imports are bound as module attributes so that the names in the signatures below, such
    // as Vyr1Program, MachineProfile and HardwareQubit, are found in the module.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram", "Vyr1Program"});
    import_from(m, "corvane.passes.code_generation.translate_expression",
                {"translate_expression", "extract_single_index"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "corvane.passes.code_generation.input_binding", {"VyrDeclaration"});
    import_from(m, "corvane.configurations.machine_profile", {"MachineProfile"});
    import_from(m, "corvane.configurations.hardware_qubit", {"HardwareQubit"});
    import_from(m, "corvane.passes.utils", {"is_inside_scope", "is_qasm_literal"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMVisitor"});
    import_from(m, "vk", {"vyr"});
    import_from(m, "vk.vyr.type_hints", {"ScalarOfAnyType", "VyrVariable"});
    import_module("corvane.vyr_slot");
    nb::object programs = import_module("corvane.programs");
    // The handles are kept in the module state, so the handlers call the functions and classes
    // taken here without looking them up again in their modules.
    state.translate_expression =
        keep_attr("corvane.passes.code_generation.translate_expression", "translate_expression");
    state.extract_single_index =
        keep_attr("corvane.passes.code_generation.translate_expression", "extract_single_index");
    // These error classes are the shared ones from the native language layer, so other native
    // modules raise the same classes.
    state.duration_type_error = language::shared_error(language::SharedError::duration_type);
    state.out_of_range = language::shared_error(language::SharedError::value_out_of_range);
    state.invalid_operand = language::shared_error(language::SharedError::invalid_operand);
    nb::object step = import_attr("corvane.passes.pipeline_phase", "Step");
    state.vyr_declaration = keep_attr("corvane.passes.code_generation.input_binding", "VyrDeclaration");
    state.input_value = keep_attr("corvane.passes.code_generation.input_binding", "input_value");
    state.check_input_value = keep_attr("corvane.passes.code_generation.input_binding", "check_input_value");
    import_module("corvane.configurations.machine_profile");
    state.hardware_qubit = keep_attr("corvane.configurations.hardware_qubit", "HardwareQubit");
    nb::object utils = import_module("corvane.passes.utils");
    state.is_inside_scope = keep(utils.attr("is_inside_scope"));
    state.is_qasm_literal = keep(utils.attr("is_qasm_literal"));
    state.variable_signature = keep(programs.attr("VariableSignature"));
    state.vyr_arr = keep_attr("corvane.vyr_slot", "VyrArr");
    state.vyr_bit_register = keep_attr("corvane.vyr_slot", "VyrBitRegister");
    state.vyr1_program = keep(programs.attr("Vyr1Program"));
    // Step's own `__init__` is kept so that code_generation_init can call it on a CodeGeneration
    // instance before setting its own attributes.
    state.step_init = keep(step.attr("__init__"));

    nb::object ast = import_module("openqasm3.ast");
    state.identifier = keep(ast.attr("Identifier"));
    state.indexed_identifier = keep(ast.attr("IndexedIdentifier"));
    state.discrete_set = keep(ast.attr("DiscreteSet"));
    state.range_definition = keep(ast.attr("RangeDefinition"));
    state.expression = keep(ast.attr("Expression"));
    state.classical_assignment = keep(ast.attr("ClassicalAssignment"));
    state.measurement_statement = keep(ast.attr("QuantumMeasurementStatement"));
    state.bitstring_literal = keep(ast.attr("BitstringLiteral"));
    state.function_call = keep(ast.attr("FunctionCall"));
    // The plain assignment is the member of AssignmentOperator named "=", which the handlers
    // compare an assignment's operator with.
    state.plain_assignment = keep(ast.attr("AssignmentOperator")["="]);
    state.duration_literal = keep(ast.attr("DurationLiteral"));
    state.redeclaration_exception = keep_attr("corvane.passes.parsing.validators", "RedeclarationException");
    state.gate_without_qubits_exception = keep_attr("corvane.passes.parsing.validators", "GateWithoutQubitsException");

    nb::object vyr = import_module("vk.vyr");
    state.program = keep(vyr.attr("program"));
    state.align = keep(vyr.attr("align"));
    state.if_ = keep(vyr.attr("if_"));
    state.else_ = keep(vyr.attr("else_"));
    state.while_ = keep(vyr.attr("while_"));
    state.for_ = keep(vyr.attr("for_"));
    state.for_each_ = keep(vyr.attr("for_each_"));
    state.switch_ = keep(vyr.attr("switch_"));
    state.case_ = keep(vyr.attr("case_"));
    state.default_ = keep(vyr.attr("default_"));
    state.declare = keep(vyr.attr("declare"));
    state.assign = keep(vyr.attr("assign"));
    // A static conversion of the vyr Cast class, kept as a plain callable.
    state.to_int = keep(vyr.attr("Cast").attr("to_int"));
    nb::object type_hints = import_module("vk.vyr.type_hints");
    state.vyr_variable = keep(type_hints.attr("VyrVariable"));
    state.vyr_scalar_expression = keep_attr("vk.vyr._expressions", "VyrScalarExpression");

    // The keyword names for declare_variable's call of declare, made once rather than at each
    // declaration.
    state.declare_kwnames = keep(nb::make_tuple(nb::str("is_input"), nb::str("is_output"), nb::str("is_stream")));

    // The caller's values by variable name.
    nb::object mapping = import_attr("collections.abc", "Mapping");
    // The type of Python strings, as the key type of the Inputs alias, Mapping[str,
    // ScalarOfAnyType], that the signatures below name.
    nb::handle text_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    m.attr("Inputs") = mapping[nb::make_tuple(text_type, type_hints.attr("ScalarOfAnyType"))];

    nb::object math = vyr.attr("Math");
    nb::dict table;
    // OpenQASM names on the left, vyr.Math attributes on the right; two of them differ, so log
    // becomes Math.ln and arctan becomes Math.atan.
    const char* rows[][2] = {{"sqrt", "sqrt"}, {"exp", "exp"}, {"log", "ln"},
                             {"sin", "sin"},   {"cos", "cos"}, {"arctan", "atan"}};
    for (const auto& row : rows) table[row[0]] = math.attr(row[1]);
    // The module attribute and the state hold the same dict object, so a change made through the
    // module's attribute is seen by the handlers.
    m.attr("classical_function_mapping") = table;
    state.classical_function_mapping = keep(table);

    // A subclass of Exception built with an `__init__` that takes the input's declaration node;
    // its message comes from missing_input_text.
    state.missing_input_exception = keep(build_error_class(m, {nb::handle(PyExc_Exception)}, {
        .name = "MissingInputException",
        .doc = "An input without a value, while emitting into the caller's scope.",
        .init = "__init__(self, node: VyrDeclaration) -> None",
        .init_doc = "Holds the input's declaration node.",
        .text = missing_input_text,
    }));

    // The errors of assignments: input binding's checks of input values raise them too.
    language::bind_shared_errors(m);
    // The assignment errors are taken after bind_shared_errors has bound the shared errors on this
    // module, so catching them also catches the ones input binding raises.
    state.shape_mismatch_exception = language::shared_error(language::SharedError::assignment_shape);
    state.type_mismatch_exception = language::shared_error(language::SharedError::assignment_type);
    // A context manager class: `__init__` takes the loop variable, the counter, and the start,
    // condition and update of the counter's range, `__enter__` opens the for block and sets the
    // loop variable, and `__exit__` leaves the block; the bodies are in loops.cpp.
    state.counted_loop =
        keep(ClassBuilder(m, "_CountedLoop")
                 .doc("The vk for block of a loop whose body changes its range or its variable: a counter of the "
                      "compiler's own runs the range, and the loop variable takes its value at each turn.")
                 .def("__init__(self, variable: VyrVariable, counter: VyrVariable, start: typing.Any,"
                      " condition: typing.Any, update: typing.Any) -> None",
                      counted_loop_init, "The for block of the counter, for the loop variable.", "variable"_arg,
                      "counter"_arg, "start"_arg, "condition"_arg, "update"_arg)
                 .def("__enter__(self) -> _CountedLoop", counted_loop_enter,
                      "Opens the for block and gives the loop variable the counter's value.")
                 .def("__exit__(self, type: typing.Any, value: typing.Any, traceback: typing.Any) -> typing.Any",
                      counted_loop_exit, "Leaves the for block.", "type"_arg, "value"_arg, "traceback"_arg)
                 .build());
    // A ValueError subclass, so callers that catch ValueError catch it too.
    state.negative_duration_exception = keep(build_error_class(m, {nb::handle(PyExc_ValueError)}, {
        .name = "NegativeDurationException",
        .doc = "A delay or a box whose duration, as the source fixes it, is negative.",
    }));
    // Also a ValueError subclass; it is raised for a switch without cases or with a repeated case
    // value.
    state.switch_case_exception = keep(build_error_class(m, {nb::handle(PyExc_ValueError)}, {
        .name = "SwitchCaseException",
        .doc = "A switch without a case, or one whose case values give one value twice.",
    }));

    // The Python form of align_if_needed, for Python code that emits around an operation itself.
    def_function(m, "_align_if_needed(*elements: str) -> None", align_if_needed_function,
                 "Aligns the machine elements when there are two or more.", "elements"_arg);

    // CodeGeneration is a Step: it is constructed with the profile and the inputs, and each call
    // lowers one program and returns its Vyr1Program.
    ClassBuilder(m, "CodeGeneration", {step})
        .doc("The generation step that lowers the prepared tree into a vyr program.")
        .def("__init__(self, machine_profile: MachineProfile, inputs: Inputs | None = None) -> None",
             code_generation_init, "Lowers for the profile, with the caller's input values.", "machine_profile"_arg,
             "inputs"_arg = nb::none())
        .def("__call__(self, program: Program) -> Vyr1Program", code_generation_call,
             "Lowers the program's tree inside a vk program scope.", "program"_arg)
        .build();

    // QASMVisitor is subscripted with None, as its generic context type, and the subscripted class
    // is the base of the visitor.
    nb::object visitor = import_attr("openqasm3.visitor", "QASMVisitor")[nb::none()];
    // The visitor class is kept so that code_generation_call can construct it; its visit methods
    // are the handlers of the files beside this one, reached through the C++ dispatch.
    state.visitor_class =
        keep(ClassBuilder(m, "CodeGenerationVisitor", {visitor})
                 .doc("Lowers each statement of the tree into vk calls, inside the open program scope.")
                 .visitor_walk()
                 .def("__init__(self, machine_profile: MachineProfile, program: Vyr1Program, inputs: Inputs,"
                      " _is_inside_scope: bool) -> None",
                      visitor_init, "Lowers into the program, for the profile, with the input values.",
                      "machine_profile"_arg, "program"_arg, "inputs"_arg, "_is_inside_scope"_arg)
                 .def("_translate_expression(self, oq_expression: ast.Expression) -> typing.Any", translate_method,
                      "An expression translated against the variables declared so far.", "oq_expression"_arg)
                 .def_static("get_qubit_indices(qubits: list[HardwareQubit]) -> tuple[int, ...]", get_qubit_indices,
                             "The numbers of the hardware-qubit operands, in order.", "qubits"_arg)
                 .def("run_operation(self, name: str, qubits: list[HardwareQubit], *params: ast.Expression)"
                      " -> typing.Any",
                      run_operation_method, "Calls the operation's implementation between alignments.", "name"_arg,
                      "qubits"_arg, "params"_arg)
                 .def_handler("visit_QuantumGate(self, node: ast.QuantumGate) -> None", visit_quantum_gate,
                              "Lowers a gate call.")
                 .def_handler("visit_UnreadGateArguments(self, node: ast.Statement) -> None",
                              visit_unread_gate_arguments,
                              "Reads and checks the arguments of a call of the program's own gate that its body "
                              "does not read.")
                 .def_handler("visit_QuantumPhase(self, node: ast.QuantumPhase) -> None", visit_quantum_phase,
                              "Lowers a global phase.")
                 .def_handler("visit_DelayInstruction(self, node: ast.DelayInstruction) -> None",
                              visit_delay_instruction, "Lowers a delay.")
                 .def_handler("visit_QuantumReset(self, node: ast.QuantumReset) -> None", visit_quantum_reset,
                              "Lowers a reset.")
                 .def_handler("visit_QuantumBarrier(self, node: ast.QuantumBarrier) -> None", visit_quantum_barrier,
                              "Lowers a barrier.")
                 .def_handler("visit_FunctionCall(self, node: ast.FunctionCall) -> typing.Any", visit_function_call,
                              "Lowers a function call that stands as a statement.")
                 .def_handler("visit_ExpressionStatement(self, node: ast.ExpressionStatement) -> typing.Any",
                              visit_expression_statement,
                              "Lowers an expression statement; refuses a gate or an undeclared name standing alone.")
                 .def_handler("visit_QuantumMeasurementStatement(self, node: ast.QuantumMeasurementStatement)"
                              " -> None",
                              visit_quantum_measurement_statement,
                              "Lowers a measurement and assigns its result to the target.")
                 .def_handler("visit_VyrDeclaration(self, node: VyrDeclaration) -> None", visit_vyr_declaration,
                              "Declares a variable, with the caller's value when one is given.")
                 .def_handler("visit_BranchingStatement(self, node: ast.BranchingStatement) -> None",
                              visit_branching_statement, "Lowers an if statement.")
                 .def_handler("visit_WhileLoop(self, node: ast.WhileLoop) -> None", visit_while_loop,
                              "Lowers a while loop.")
                 .def_handler("visit_ForInLoop(self, node: ast.ForInLoop) -> None", visit_for_in_loop,
                              "Lowers a for-in loop.")
                 .def_handler("visit_SwitchStatement(self, node: ast.SwitchStatement) -> None",
                              visit_switch_statement, "Lowers a switch statement.")
                 .def_handler("visit_CompoundStatement(self, node: ast.CompoundStatement) -> None",
                              visit_compound_statement, "Lowers a braced block.")
                 .def_handler("visit_Box(self, node: ast.Box) -> None", visit_box, "Lowers a box.")
                 .def("_run_block_in_context(self, context_creator: collections.abc.Callable[..., typing.Any],"
                      " block: list[ast.Statement], context_creator_args: tuple[typing.Any, ...]) -> None",
                      run_block_method, "Lowers the statements of a block inside one vk block.",
                      "context_creator"_arg, "block"_arg, "context_creator_args"_arg)
                 .def("_declare_variable(self, node: VyrDeclaration) -> str", declare_variable_method,
                      "Declares the node's variable and returns its name.", "node"_arg)
                 .def_handler("visit_ClassicalAssignment(self, node: ast.ClassicalAssignment) -> None",
                              visit_classical_assignment, "Lowers a plain assignment.")
                 .def_handler("visit_ClassicalDeclaration(self, node: ast.ClassicalDeclaration) -> typing.NoReturn",
                              visit_unbound_declaration, "Refuses a declaration that was not bound before the lowering.")
                 .def("_assign_to_target(self, target: ast.Identifier | ast.IndexedIdentifier, value: typing.Any)"
                      " -> None",
                      assign_to_target_method, "Assigns a translated value to a variable or an array cell.",
                      "target"_arg, "value"_arg)
                 .build());
    // Recorded only after the class is built, from the names of the methods defined above, so the
    // dispatch functions can tell these methods from a subclass's overrides; before this runs the
    // state holds no OwnMethod to compare with.
    state.translate_expression_method = OwnMethod::of(state.visitor_class, "_translate_expression");
    state.run_operation_method = OwnMethod::of(state.visitor_class, "run_operation");
    state.declare_variable_method = OwnMethod::of(state.visitor_class, "_declare_variable");
    state.assign_to_target_method = OwnMethod::of(state.visitor_class, "_assign_to_target");
    state.run_block_in_context_method = OwnMethod::of(state.visitor_class, "_run_block_in_context");
}
