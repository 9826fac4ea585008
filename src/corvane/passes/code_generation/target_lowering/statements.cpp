// The statements that are no loop and no switch: operations of the machine
// profile, expression statements, measurements, declarations, assignments,
// if statements and braced blocks.
#include "lowering.h"

namespace corvane::lowering {

namespace {

// The one index of an indexed target, as the program writes it, read as an
// index is read on the right: a slice or a set of indices is refused there.
nb::object target_index(nb::handle target) {
    nb::object indices = get_attr(target, "indices"_id);
    check_supported(size_of(indices) == 1, "Only 1-dimensional arrays are supported.");
    nb::object group = steal_or_throw(PySequence_GetItem(indices.ptr(), 0));
    return call(state.extract_single_index, group, get_attr(get_attr(target, "name"_id), "name"_id));
}

nb::object one_param(nb::handle param) { return nb::make_tuple(param); }

// Whether `name` names a gate that the program could call: OpenQASM's own
// `U`, or an operation of the profile that acts on qubits.
bool names_a_gate(nb::handle self, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "U") == 0) return true;
    nb::object registry = get_attr(get_attr(self, "_machine_profile"_id), "quantum_instruction_registry"_id);
    return for_each(get_attr(registry, "available_identifiers"_id), [&](nb::handle key) {
        return compare(get_attr(key, "name"_id), name, Py_EQ) &&
               (truth(get_attr(key, "is_varying_number_of_qubits"_id)) ||
                size_of(get_attr(key, "qubits_pattern"_id)) > 0);
    });
}

bool is_call(nb::handle node) { return is_instance(node, state.function_call); }

// An expression whose value is dropped: every call in it runs, left before
// right, through the visitor's visit, and every part that holds no call is
// translated, so that what it names is checked as anywhere else.
void drop_value(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while lowering an expression statement");
    if (is_call(node)) {
        visit_child(self, node);
        return;
    }
    if (!tree::find_first(node, is_call, " while lowering an expression statement").is_valid()) {
        if (is_instance(node, state.expression)) translate(self, node);
        return;
    }
    tree::any_child(node, [&](nb::handle, nb::handle child) {
        drop_value(self, child);
        return false;
    });
}

}  // namespace

nb::object single_qubit(nb::handle qubit) {
    nb::object qubits = steal_or_throw(PyList_New(1));
    PyList_SET_ITEM(qubits.ptr(), 0, nb::borrow(qubit).release().ptr());
    return qubits;
}

nb::object target_name(nb::handle target) {
    if (is_instance(target, state.indexed_identifier)) target = get_attr(target, "name"_id);
    if (!is_instance(target, state.identifier)) return nb::object();
    return get_attr(target, "name"_id);
}

nb::object assign_to_target_own(nb::handle self, nb::handle target, nb::handle value) {
    nb::object context = get_attr(self, "_context"_id);
    if (is_instance(target, state.identifier)) {
        call_method(context, "assign"_id, get_attr(target, "name"_id), value);
        return nb::none();
    }
    if (is_instance(target, state.indexed_identifier)) {
        nb::object array_name = get_attr(get_attr(target, "name"_id), "name"_id);
        nb::object index = translate_scalar(self, target_index(target), false, Takes::NUMBER,
                                            [&] { return compose({nb::str("index of "), array_name}); });
        call_method(context, "assign_at_index"_id, array_name, index, value);
        return nb::none();
    }
    raise_text(PyExc_ValueError, compose({nb::str("Unexpected target type - "), nb::handle(target.type())}));
}

// --- operations ----------------------------------------------------------------------

nb::object visit_quantum_gate(nb::handle self, nb::handle node) {
    nb::object name = get_attr(get_attr(node, "name"_id), "name"_id);
    nb::object qubits = get_attr(node, "qubits"_id);
    check_gate_call_in_case_body(self, node);
    run_operation_taking(self, name, qubits, get_attr(node, "arguments"_id), Takes::NUMBER,
                         [&] { return compose({nb::str("gate call "), name}); });
    return nb::none();
}

// The arguments that a call of the program's own gate passes for parameters
// its body never reads (the gate expansion keeps them): each is translated
// and checked as a gate call's parameter is, and its value dropped.
nb::object visit_unread_gate_arguments(nb::handle self, nb::handle node) {
    nb::object name = get_attr(node, "name"_id);
    translate_parameters(self, get_attr(node, "arguments"_id), Takes::NUMBER,
                         [&] { return compose({nb::str("gate call "), name}); }, /*for_value=*/true);
    return nb::none();
}

nb::object visit_quantum_phase(nb::handle self, nb::handle node) {
    run_operation_taking(self, "gphase"_id, get_attr(node, "qubits"_id), one_param(get_attr(node, "argument"_id)),
                         Takes::NUMBER, [] { return nb::str("global phase gphase"); });
    return nb::none();
}

nb::object visit_quantum_reset(nb::handle self, nb::handle node) {
    run_operation(self, "reset"_id, single_qubit(get_attr(node, "qubits"_id)), nb::tuple());
    return nb::none();
}

nb::object visit_quantum_barrier(nb::handle self, nb::handle node) {
    check_barrier_in_case_body(self, node);
    run_operation(self, "barrier"_id, get_attr(node, "qubits"_id), nb::tuple());
    return nb::none();
}

nb::object visit_function_call(nb::handle self, nb::handle node) {
    nb::object name = get_attr(get_attr(node, "name"_id), "name"_id);
    nb::object arguments = get_attr(node, "arguments"_id);
    nb::object function = find_item(state.classical_function_mapping, name);
    if (!function.is_valid())
        return run_operation_taking(self, name, nb::list(), arguments, Takes::EITHER, [&] { return nb::str(name); });
    // `function` is held: the table may change while the arguments are translated.
    nb::object translated = steal_or_throw(PyList_New(0));
    for_each(arguments, [&](nb::handle argument) {
        // A mathematical function takes one number: a bit register gives its
        // value, another array or a duration is refused by its name.
        nb::object value = translate_scalar(self, argument, false, Takes::NUMBER,
                                            [&] { return compose({nb::str("function "), name}); });
        check_status(PyList_Append(translated.ptr(), value.ptr()));
    });
    return call_unpacked(function, translated);
}

// An expression standing as a statement. A call is an operation of the
// profile or a mathematical function: the walk reaches visit_FunctionCall,
// which runs it. Any other expression is translated and its value dropped,
// a call among its parts run as one: passing over it would drop the
// statement the program wrote, with an undeclared name, a qubit used as a
// value or an index outside its array in it. A variable in scope standing
// alone reads nothing and does nothing, and a gate named alone lacks the
// qubits it would act on.
nb::object visit_expression_statement(nb::handle self, nb::handle node) {
    nb::object expression = get_attr(node, "expression"_id);
    if (is_call(expression)) return tree::generic_visit(self, node);
    if (is_instance(expression, state.identifier)) {
        nb::object name = get_attr(expression, "name"_id);
        if (contains(variables_db_of(self), database_key(name))) return nb::none();
        if (names_a_gate(self, name)) raise_error(call(state.gate_without_qubits_exception, name));
    }
    drop_value(self, expression);
    return nb::none();
}

nb::object visit_quantum_measurement_statement(nb::handle self, nb::handle node) {
    nb::object qubit = get_attr(get_attr(node, "measure"_id), "qubit"_id);
    nb::object result = run_operation(self, "measure"_id, single_qubit(qubit), nb::tuple());
    // Refused under -O too: the target would be assigned None.
    check_supported(!result.is_none(), "The measure implementation of the machine profile returned no value");
    nb::object target = get_attr(node, "target"_id);
    nb::object target_variable = target.is_none() ? nb::object() : target_name(target);
    if (target_variable.is_valid() && PyUnicode_Check(target_variable.ptr()) &&
        target_holds_durations(self, target_variable, false))
        raise_text(state.duration_type_error.ptr(),
                   compose({nb::str("The measurement of "),
                            is_instance(qubit, state.identifier) ? get_attr(qubit, "name"_id)
                                                                 : nb::object(node_source(qubit)),
                            nb::str(" into "), node_source(target), nb::str(" gives a bit, but "), target_variable,
                            nb::str(" holds a duration; a duration is no number.")}));
    if (target.is_none()) return nb::none();
    check_measurement_target(self, qubit, target);
    assign_to_target(self, target, result);
    return nb::none();
}

// --- declarations and assignments ------------------------------------------------------

nb::object visit_vyr_declaration(nb::handle self, nb::handle node) {
    declare_variable(self, node);
    return nb::none();
}

nb::object visit_classical_assignment(nb::handle self, nb::handle node) {
    nb::object op = get_attr(node, "op"_id);
    check_supported(compare(op, state.plain_assignment, Py_EQ), "Only regular assignment is supported");
    nb::object target = get_attr(node, "lvalue"_id);
    nb::object source = get_attr(node, "rvalue"_id);
    Typed typed = translate_typed(self, source);
    // A duration or stretch variable takes durations, every other variable numbers.
    nb::object name = target_name(target);
    if (name.is_valid() && PyUnicode_Check(name.ptr())) {
        const bool durations = target_holds_durations(self, name, typed.duration);
        require(typed, durations ? Takes::DURATION : Takes::NUMBER, source,
                [&] { return compose({nb::str("assignment to "), node_source(target)}); });
    }
    // A slice names no one cell for the value to fit: it is refused as the
    // slice it is, before the value is measured against a cell.
    if (is_instance(target, state.indexed_identifier)) target_index(target);
    nb::object value = fit_to_target(self, target, source, typed.value);
    if (reads_the_register_it_spreads_over(self, target, source, value)) value = read_once(value);
    assign_to_target(self, target, value);
    return nb::none();
}

// --- blocks ------------------------------------------------------------------------------

// Lowers `block` inside the vk block that `context_creator(*args)` opens; the
// block is left also when a statement fails.
void run_block_own(nb::handle self, nb::handle context_creator, nb::handle block, nb::handle args) {
    require_list(block, "block");
    nb::object manager = call_unpacked(context_creator, args);
    with_context(manager, [&] {
        // Read live, as a for statement over the list would, each statement held while it is lowered.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(block.ptr()); ++i)
            visit_child(self, nb::borrow(PyList_GET_ITEM(block.ptr(), i)));
    });
}

void visit_all(nb::handle self, nb::handle statements) {
    for_each(statements, [&](nb::handle statement) { visit_child(self, statement); });
}

nb::object visit_branching_statement(nb::handle self, nb::handle node) {
    nb::object if_block = get_attr(node, "if_block"_id);
    nb::object else_block = get_attr(node, "else_block"_id);
    const bool has_if = size_of(if_block) > 0;
    const bool has_else = size_of(else_block) > 0;
    // The condition is read even when both branches are empty: what it names
    // is checked as anywhere else, and nothing is emitted for it.
    nb::object condition = translate_scalar(self, get_attr(node, "condition"_id), true, Takes::NUMBER,
                                            [] { return nb::str("condition of the if statement"); });
    if (!has_if && !has_else) return nb::none();
    if (!has_if) {
        in_block(self, [&] {
            run_block(self, state.if_, else_block, nb::make_tuple(language::logical_not(condition)));
        });
        return nb::none();
    }
    in_block(self, [&] { run_block(self, state.if_, if_block, nb::make_tuple(condition)); });
    if (has_else) in_block(self, [&] { run_block(self, state.else_, else_block, nb::tuple()); });
    return nb::none();
}

nb::object visit_compound_statement(nb::handle self, nb::handle node) {
    nb::object statements = get_attr(node, "statements"_id);
    in_block(self, [&] { visit_all(self, statements); });
    return nb::none();
}

}  // namespace corvane::lowering
