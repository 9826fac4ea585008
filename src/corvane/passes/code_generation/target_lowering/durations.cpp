// Numbers and durations. OpenQASM converts no duration into a number nor a
// number into a duration: each place that takes a value says which of the
// two it takes, and the type of the expression tells which one it has. A
// duration is held in clock cycles, exactly, and cut to whole cycles only
// where the machine receives it: by a delay, or by an operation of the
// profile called as a function.
#include <cmath>

#include "lowering.h"

namespace corvane::lowering {

namespace {

// Whether the expression is a duration, by its type: its form, and the types
// of the variables it names.
bool is_duration(nb::handle self, nb::handle expression) {
    return language::is_duration_valued(expression, name_types(self));
}

// Whether a duration known now is negative.
bool is_negative(nb::handle value) {
    return language::is_plain(value) &&
           truth(steal_or_throw(PyObject_RichCompare(value.ptr(), nb::int_(0).ptr(), Py_LT)));
}

// A delay cannot last less than nothing: the machine would be told to wait
// a negative number of clock cycles, or a box's length would be lost.
[[noreturn]] void refuse_negative_duration(nb::handle duration, nb::handle construct) {
    raise_error(call(state.negative_duration_exception,
                     compose({nb::str("The "), construct, nb::str(" has the negative duration "), node_source(duration),
                              nb::str("; a duration there cannot be negative.")})));
}

// A duration as the machine receives it: cut to whole clock cycles toward
// zero, an int when it is known now, the SDK's integer conversion otherwise.
nb::object whole_cycles(nb::handle value, nb::handle expression) {
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    if (PyFloat_Check(value.ptr())) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr())))
            raise_text(state.out_of_range.ptr(), compose({nb::str("The duration "), node_source(expression),
                                                          nb::str(" is too large to be held")}));
        return steal_or_throw(PyNumber_Long(value.ptr()));
    }
    if (!is_instance(value, state.vyr_scalar_expression)) return nb::borrow(value);
    if (get_attr(value, "dtype"_id).is(nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type)))) return nb::borrow(value);
    return call(state.to_int, value);
}

nb::object one_param(nb::handle param) { return nb::make_tuple(param); }

}  // namespace

// The value and its type come apart: the module's translation gives the
// value, and the type is read from the expression. A visitor that translates
// expressions itself has its translation run only where the value is used.
Typed translate_typed(nb::handle self, nb::handle expression, bool for_value) {
    Typed typed;
    if (state.translate_expression_method.reached_by(self)) {
        typed.value = translate_own(self, expression);
        typed.duration = is_duration(self, expression);
        return typed;
    }
    typed.duration = is_duration(self, expression);
    if (for_value) typed.value = translate(self, expression);
    return typed;
}

void require(const Typed& typed, Takes takes, nb::handle expression, Describe describe) {
    if (takes == Takes::EITHER || typed.duration == (takes == Takes::DURATION)) return;
    nb::object source = node_source(expression);
    if (typed.duration)
        raise_text(state.duration_type_error.ptr(),
                   compose({nb::str("The "), describe(), nb::str(" takes a number, but "), source,
                            nb::str(" is a duration; OpenQASM converts no duration into a number (a duration divided "
                                    "by a duration is one).")}));
    raise_text(state.duration_type_error.ptr(),
               compose({nb::str("The "), describe(), nb::str(" takes a duration, but "), source,
                        nb::str(" is a number; a duration is written with a time unit (as 100ns or 1us).")}));
}

bool target_holds_durations(nb::handle self, nb::handle name, bool look_up) {
    if (const language::Symbol* symbol = lowering_state(self).scopes.find(name))
        return symbol->type.holds_durations();
    if (!look_up) return false;
    nb::object wrapper = call_method(get_attr(self, "_context"_id), "_get_var"_id, name);
    return language::held_type(wrapper, language::Widths::ignored).holds_durations();
}

// A bit register reads as its value, or for a condition its truth, and any
// other array is refused.
nb::object translate_scalar(nb::handle self, nb::handle expression, bool as_truth, Takes takes, Describe describe) {
    Typed typed = translate_typed(self, expression);
    require(typed, takes, expression, describe);
    return language::scalar_value(expression, typed.value, variables_db_of(self),
                                  as_truth ? language::Reading::truth : language::Reading::number);
}

// A gate takes numbers, a delay a duration, and an operation of the profile
// called as a function either; a duration reaches the machine in whole clock
// cycles.
std::vector<nb::object> translate_parameters(nb::handle self, nb::handle params, Takes takes, Describe describe,
                                             bool for_value) {
    std::vector<nb::object> arguments(3);  // the places that run_translated fills
    for_each(params, [&](nb::handle param) {
        Typed typed = translate_typed(self, param, for_value);
        require(typed, takes, param, describe);
        if (!typed.value.is_valid()) return;  // checked for its kind only; the value is the override's
        // A gate's or a delay's parameter is one value: a bit register gives
        // its number, any other array is refused by its name. An operation
        // called as a function is handed what the program names.
        if (takes != Takes::EITHER && !language::is_scalar(typed.value)) {
            nb::object scalar =
                language::scalar_value(param, typed.value, variables_db_of(self), language::Reading::number);
            if (for_value) typed.value = std::move(scalar);
        }
        if (typed.duration) {
            if (takes == Takes::DURATION && is_negative(typed.value)) refuse_negative_duration(param, describe());
            if (for_value) typed.value = whole_cycles(typed.value, param);
        }
        arguments.push_back(std::move(typed.value));
    });
    return arguments;
}

// A visitor's own run_operation is given the parameters as written, to
// translate them itself.
nb::object run_operation_taking(nb::handle self, nb::handle name, nb::handle qubits, nb::handle params, Takes takes,
                                Describe describe) {
    const OwnMethod& method = state.run_operation_method;
    const bool own = method.reached_by(self);
    if (own) {
        require_str(name, "name");
        require_list(qubits, "qubits");
    }
    std::vector<nb::object> arguments = translate_parameters(self, params, takes, describe, own);
    if (!own) return call_override(self, method.name, {name, qubits}, params);
    return run_translated(self, name, qubits, arguments);
}

nb::object visit_delay_instruction(nb::handle self, nb::handle node) {
    nb::object qubits = get_attr(node, "qubits"_id);
    auto describe = [&] {
        nb::list names;
        if (PyList_Check(qubits.ptr()))
            for_each(qubits, [&](nb::handle qubit) {
                names.append(is_instance(qubit, state.identifier) ? get_attr(qubit, "name"_id)
                                                                  : nb::object(node_source(qubit)));
            });
        nb::object on = size_of(names) == 0 ? nb::object(nb::str(""))
                                            : compose({nb::str(" on "), nb::str(", ").attr("join")(names)});
        return compose({nb::str("delay"), on});
    };
    run_operation_taking(self, "delay"_id, qubits, one_param(get_attr(node, "duration"_id)), Takes::DURATION,
                         describe);
    return nb::none();
}

nb::object visit_box(nb::handle self, nb::handle node) {
    // A box's duration has no effect, but it must be one.
    nb::object duration = get_attr(node, "duration"_id);
    if (!duration.is_none()) {
        Typed typed = translate_typed(self, duration);
        require(typed, Takes::DURATION, duration, [] { return nb::str("box"); });
        if (is_negative(typed.value)) refuse_negative_duration(duration, nb::str("box"));
    }
    nb::object body = get_attr(node, "body"_id);
    in_block(self, [&] { visit_all(self, body); });
    return nb::none();
}

}  // namespace corvane::lowering
