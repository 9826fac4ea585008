// Switch statements, and the checks of their case bodies. The case bodies
// reach the lowering as the parser built them: the gate expansion and the
// register mapping do not enter them, so the checks that those steps make of
// statements elsewhere are made here as well, in the terms of the qubits the
// case body names.
#include "lowering.h"

namespace corvane::lowering {

namespace {

// One more switch case body while `body` runs.
template <typename Body>
void in_case_body(nb::handle self, Body&& body) {
    struct Inside {
        LoweringState& st;
        explicit Inside(LoweringState& state) : st(state) { ++st.case_bodies; }
        ~Inside() { --st.case_bodies; }
    } inside(lowering_state(self));
    body();
}

bool in_case_body_now(nb::handle self) { return lowering_state(self).case_bodies > 0; }

[[noreturn]] void refuse_switch(nb::handle node, std::initializer_list<nb::handle> why) {
    nb::object text = compose(why);
    raise_error(call(state.switch_case_exception,
                     compose({nb::str("The switch on "), node_source(get_attr(node, "target"_id)), text})));
}

// A switch's target and case values are integers, as OpenQASM has them: a
// real would be compared with the case values as it is, so that 1.5 would
// match no case and `case 1.5` would label a value no integer target takes.
// `written` is the case value as the source writes it, or empty for the target.
void refuse_real_label(nb::handle node, nb::handle label, nb::handle written = nb::handle()) {
    if (language::base_of(label) != language::Base::real) return;
    nb::object target = node_source(get_attr(node, "target"_id));
    nb::object value = written.is_valid() ? node_source(written) : target;
    raise_text(state.invalid_operand.ptr(),
               compose({nb::str("The switch on "), target,
                        nb::str(written.is_valid() ? " has the real case value " : " reads the real value "), value,
                        nb::str("; a switch's target and case values are integers, and only a cast, as int("), value,
                        nb::str("), converts a real.")}));
}

}  // namespace

nb::object visit_switch_statement(nb::handle self, nb::handle node) {
    nb::object target = translate_scalar(self, get_attr(node, "target"_id), false, Takes::NUMBER,
                                         [] { return nb::str("target of the switch"); });
    refuse_real_label(node, target);
    nb::object cases = get_attr(node, "cases"_id);
    if (size_of(cases) == 0) refuse_switch(node, {nb::str(" has no case; a switch needs at least one.")});
    // Values known now, with the case value as written that gave each: a
    // value twice would label two cases, of which only the first can run.
    nb::object labels = steal_or_throw(PyList_New(0));
    nb::object default_block = get_attr(node, "default"_id);
    // A switch without default whose every case does something needs no fall-through guard.
    bool unsafe = default_block.is_none();
    if (unsafe)
        for_each(items_of(cases), [&](nb::handle pair) {
            auto [values, body] = unpack_pair(pair);
            unsafe = size_of(get_attr(body, "statements"_id)) > 0;
            return !unsafe;
        });
    nb::object manager = call(state.switch_, target, nb::bool_(unsafe));
    with_context(manager, [&] {
        for_each(cases, [&](nb::handle pair) {
            auto [values, body] = unpack_pair(pair);
            nb::object translated = steal_or_throw(PyList_New(0));
            for_each(values, [&](nb::handle value) {
                nb::object label = translate_scalar(self, value, false, Takes::NUMBER, [&] {
                    return compose({nb::str("case value of the switch on "), node_source(get_attr(node, "target"_id))});
                });
                refuse_real_label(node, label, value);
                if (language::is_plain(label)) {
                    for_each(labels, [&](nb::handle earlier) {
                        if (compare(earlier, label, Py_EQ))
                            refuse_switch(node, {nb::str(" has the case value "), node_source(value),
                                                 nb::str(" twice; a value labels one case only.")});
                    });
                    check_status(PyList_Append(labels.ptr(), label.ptr()));
                }
                check_status(PyList_Append(translated.ptr(), label.ptr()));
            });
            nb::object statements = get_attr(body, "statements"_id);
            for_each(translated, [&](nb::handle value) {
                in_case_body(self, [&] {
                    in_block(self, [&] { run_block(self, state.case_, statements, nb::make_tuple(value)); });
                });
            });
        });
        if (!default_block.is_none()) {
            nb::object statements = get_attr(default_block, "statements"_id);
            in_block(self, [&] { run_block(self, state.default_, statements, nb::tuple()); });
        }
    });
    return nb::none();
}

// --- the checks of the statements of a case body ----------------------------------

void check_gate_call_in_case_body(nb::handle self, nb::handle name, nb::handle qubits) {
    if (!in_case_body_now(self)) return;
    // A declared variable's name means the variable here too: playing the
    // profile's gate of that name would run something the program does not
    // say. The gate expansion refuses such a call wherever it stands but in a
    // switch case body, which it does not enter; the calls it put in place of
    // a call of the program's own gate come from the gate's body, which sees
    // no variable of the program.
    if (lowering_state(self).scopes.find(name)) raise_error(call(state.variable_as_gate_exception, name));
    // The register mapping refuses a call that names one qubit twice, but it
    // does not enter switch case bodies. Operands that are no list are
    // refused by the operation's own rules.
    if (!PyList_CheckExact(qubits.ptr())) return;
    nb::object operands = steal_or_throw(PyList_AsTuple(qubits.ptr()));
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(operands.ptr()); ++i) {
        nb::handle later = PyTuple_GET_ITEM(operands.ptr(), i);
        if (!is_instance(later, state.hardware_qubit)) continue;
        for (Py_ssize_t j = 0; j < i; ++j) {
            nb::handle earlier = PyTuple_GET_ITEM(operands.ptr(), j);
            if (!is_instance(earlier, state.hardware_qubit)) continue;
            if (compare(get_attr(earlier, "index"_id), get_attr(later, "index"_id), Py_EQ))
                raise_error(call(state.repeated_qubit_exception, name, get_attr(earlier, "name"_id)));
        }
    }
}

// A barrier without operands covers every qubit the program uses, which the
// register mapping puts in its place; inside a case body it would align nothing.
void check_barrier_in_case_body(nb::handle self, nb::handle node) {
    if (size_of(get_attr(node, "qubits"_id)) == 0 && in_case_body_now(self))
        raise_text(PyExc_NotImplementedError,
                   nb::str("A barrier without operands inside a switch case body is not lowered: name the qubits it "
                           "aligns, or place it outside the switch."));
}

// One qubit into a whole array fills its first cell and clears the others;
// the register mapping refuses it outside case bodies.
void refuse_measurement_into_array(nb::handle self, nb::handle qubit, nb::handle target) {
    if (!is_instance(target, state.identifier)) return;
    nb::object name = get_attr(target, "name"_id);
    nb::object wrapper = call_method(get_attr(self, "_context"_id), "_get_var"_id, name);
    if (!is_instance(wrapper, state.vyr_arr)) return;
    nb::object cells = get_attr(wrapper, "size"_id);
    if (truth(steal_or_throw(PyObject_RichCompare(cells.ptr(), nb::int_(1).ptr(), Py_EQ)))) return;
    refuse_shape(name, {nb::str("Cannot measure the single qubit '"),
                        is_instance(qubit, state.identifier) ? get_attr(qubit, "name"_id)
                                                             : nb::object(node_source(qubit)),
                        nb::str("' into '"), name, nb::str("', which holds "), cells, nb::str(" bits.")});
}

// Every classical declaration the generic walk reaches was bound before the
// lowering; one still standing lies in a switch case body, which that walk
// does not enter. Passing over it would drop the variable, its initialiser
// (a measurement too) and, for an output, its results.
nb::object visit_unbound_declaration(nb::handle, nb::handle node) {
    raise_text(PyExc_NotImplementedError,
               compose({nb::str("Declarations inside switch case bodies are not supported; declare the variable "
                                "before the switch: "),
                        node}));
}

}  // namespace corvane::lowering
