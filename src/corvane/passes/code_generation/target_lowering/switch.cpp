// Switch statements, and the checks of their case bodies. The case bodies
// reach the lowering as the parser built them: the gate expansion and the
// register mapping do not enter them, so the shared checks that those steps
// make of statements elsewhere are made here as well, in the terms of the
// qubits the case body names.
#include "lowering.h"

#include "corvane/native/language/checks.h"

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
// The rules are the shared ones that the steps before the lowering apply
// elsewhere, so that a fault raises one class with one text wherever it stands.

void check_gate_call_in_case_body(nb::handle self, nb::handle node) {
    if (!in_case_body_now(self)) return;
    // The gate expansion refuses a call under a variable's name wherever it
    // stands but in a switch case body, which it does not enter; the calls
    // it put in place of a call of the program's own gate come from the
    // gate's body, which sees no variable of the program.
    language::refuse_variable_as_gate(lowering_state(self).scopes, node);
    // The register mapping refuses a call that names one qubit twice. Here
    // the operands are the hardware qubits the case body names; any other is
    // refused as unmapped when the operation runs. Operands that are no list
    // are refused by the operation's own rules.
    nb::object qubits = get_attr(node, "qubits"_id);
    if (!PyList_CheckExact(qubits.ptr())) return;
    nb::object hardware = steal_or_throw(PyList_New(0));
    for_each(items_of(qubits), [&](nb::handle qubit) {
        if (is_instance(qubit, state.hardware_qubit)) append_item(hardware, qubit);
    });
    language::refuse_repeated_qubits(get_attr(get_attr(node, "name"_id), "name"_id), hardware);
}

// A barrier without operands covers every qubit the program uses, which the
// register mapping puts in its place; inside a case body it would align nothing.
void check_barrier_in_case_body(nb::handle self, nb::handle node) {
    if (size_of(get_attr(node, "qubits"_id)) == 0 && in_case_body_now(self))
        raise_text(PyExc_NotImplementedError,
                   nb::str("A barrier without operands inside a switch case body is not lowered: name the qubits it "
                           "aligns, or place it outside the switch."));
}

// The register mapping measures the targets outside case bodies; a case body
// measures one hardware qubit at a time (a register there is refused as
// unmapped), into a variable that the database holds.
void check_measurement_target(nb::handle self, nb::handle qubit, nb::handle target) {
    language::refuse_measurement_target(qubit, nb::handle(), target, [&](nb::handle name) -> nb::object {
        nb::object wrapper = call_method(get_attr(self, "_context"_id), "_get_var"_id, name);
        if (!is_instance(wrapper, state.vyr_arr)) return nb::none();
        return get_attr(wrapper, "size"_id);
    });
}

// Every classical declaration the generic walk reaches was bound before the
// lowering; one still standing lies in a switch case body, which that walk
// does not enter. Passing over it would drop the variable, its initialiser
// (a measurement too) and, for an output, its results. An array there is
// refused as declared outside the program's own scope, as it is elsewhere.
nb::object visit_unbound_declaration(nb::handle, nb::handle node) {
    language::refuse_declaration_in_block(node, language::CASE_BODY);
    raise_text(PyExc_NotImplementedError,
               compose({nb::str("Declarations inside switch case bodies are not supported; declare the variable "
                                "before the switch: "),
                        node}));
}

}  // namespace corvane::lowering
