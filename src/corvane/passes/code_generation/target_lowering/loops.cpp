// While and for loops. OpenQASM reads a for loop's values once, when the loop
// starts, and an assignment to the loop variable lasts only for the rest of
// its turn; a vyr for loop reads its condition and update at every turn, so a
// loop whose body changes its range or its variable counts apart.
#include "lowering.h"

namespace corvane::lowering {

using language::Base;

void collect_read_names(nb::handle node, nb::handle names) {
    RecursionLimitGuard guard(" while reading a loop's range");
    if (Py_IS_TYPE(node.ptr(), reinterpret_cast<PyTypeObject*>(state.identifier.ptr()))) {
        check_status(PySet_Add(names.ptr(), get_attr(node, "name"_id).ptr()));
        return;
    }
    if (!tree::is_node(node)) return;
    tree::any_child(node, [&](nb::handle, nb::handle child) {
        collect_read_names(child, names);
        return false;
    });
}

namespace {

// Whether a statement, with every block and case body it holds, assigns or
// measures into a variable named in `names`.
bool writes_any(nb::handle node, nb::handle names) {
    RecursionLimitGuard guard(" while reading a loop's body");
    if (is_instance(node, state.expression)) return false;
    nb::object target;
    if (is_instance(node, state.classical_assignment)) target = get_attr(node, "lvalue"_id);
    else if (is_instance(node, state.measurement_statement)) target = get_attr(node, "target"_id);
    if (target.is_valid() && !target.is_none()) {
        nb::object name = target_name(target);
        if (name.is_valid() && contains(names, name)) return true;
    }
    return tree::any_child(node, [&](nb::handle, nb::handle child) { return writes_any(child, names); });
}

// Whether the body of a loop over `range` assigns the loop variable or a
// variable that the range reads.
bool body_changes_its_range(nb::handle node, nb::handle variable_name, nb::handle range) {
    nb::object names = steal_or_throw(PySet_New(nullptr));
    check_status(PySet_Add(names.ptr(), variable_name.ptr()));
    for (nb::handle field : {"start"_id, "end"_id, "step"_id}) collect_read_names(get_attr(range, field), names);
    return writes_any(node, names);
}

// The loop variable's name; an anonymous `_` is numbered by the visitor's counter.
nb::object loop_variable_name(nb::handle self, nb::handle node) {
    nb::object name = get_attr(get_attr(node, "identifier"_id), "name"_id);
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_Compare(name.ptr(), "_"_id.ptr()) != 0) {
        if (PyErr_Occurred()) throw nb::python_error();
        return name;
    }
    nb::object counter = get_attr(self, "_underscore_counter"_id);
    nb::object numbered = compose({"_"_id, counter});
    nb::object one = nb::int_(1);
    set_attr(self, "_underscore_counter"_id, steal_or_throw(PyNumber_Add(counter.ptr(), one.ptr())));
    return numbered;
}

// Whether the loop goes on, the end included, in the direction of the step: a
// step known now picks the comparison (the head's checks refuse the step 0),
// one known only at run time tests its own sign, and a run-time step of zero
// runs no iteration rather than forever.
nb::object range_condition(nb::handle variable, nb::handle end, nb::handle step) {
    auto compared = [](nb::handle a, nb::handle b, int op) {
        return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    };
    nb::object zero = nb::int_(0);
    if (language::is_plain(step)) return compared(variable, end, truth(compared(step, zero, Py_GT)) ? Py_LE : Py_GE);
    nb::object upward = steal_or_throw(
        PyNumber_And(compared(step, zero, Py_GT).ptr(), compared(variable, end, Py_LE).ptr()));
    nb::object downward = steal_or_throw(
        PyNumber_And(compared(step, zero, Py_LT).ptr(), compared(variable, end, Py_GE).ptr()));
    return steal_or_throw(PyNumber_Or(upward.ptr(), downward.ptr()));
}

// What a for loop's head gives, read in the enclosing scope, before the loop
// variable can hide an outer variable of its name (`for int i in [0:i]`):
// what it runs over, and that translated.
struct LoopHead {
    enum { VALUES, ARRAY, RANGE, UNSUPPORTED } kind = UNSUPPORTED;
    nb::object set_declaration, type, source_name;
    bool duration_variable = false;
    nb::object array;                   // ARRAY: the SDK's array
    nb::object first, last, increment;  // RANGE: the translated start, end and step
    nb::object values;                  // VALUES: the set's values, once checked against the loop variable
};

LoopHead read_loop_head(nb::handle self, nb::handle node) {
    LoopHead head;
    head.source_name = get_attr(get_attr(node, "identifier"_id), "name"_id);
    head.set_declaration = get_attr(node, "set_declaration"_id);
    head.type = get_attr(node, "type"_id);
    head.duration_variable = language::is_duration_type(head.type);
    nb::handle source_name = head.source_name, set_declaration = head.set_declaration, type = head.type;
    nb::object context = get_attr(self, "_context"_id);
    if (is_instance(set_declaration, state.discrete_set)) {
        head.kind = LoopHead::VALUES;
    } else if (is_instance(set_declaration, state.identifier)) {
        head.kind = LoopHead::ARRAY;
        nb::object array_name = get_attr(set_declaration, "name"_id);
        head.array = steal_or_throw(PyObject_GetItem(context.ptr(), array_name.ptr()));
        nb::object wrapper = call_method(context, "_get_var"_id, array_name);
        // A scalar has no cells to run over; the SDK would be handed one value.
        if (!is_instance(wrapper, state.vyr_arr))
            raise_text(state.invalid_operand.ptr(),
                       compose({nb::str("The for loop over "), source_name, nb::str(" runs over "), array_name,
                                nb::str(", which holds one value; a for loop runs over a range, a set or an "
                                        "array.")}));
        // Each turn assigns a cell to the loop variable: durations go into a
        // duration, numbers into a number.
        const bool durations = language::held_type(wrapper, language::Widths::ignored).holds_durations();
        if (durations != head.duration_variable)
            raise_text(state.duration_type_error.ptr(),
                       compose({nb::str("The for loop over "), source_name, nb::str(" declares "), source_name,
                                nb::str(" as "), node_source(type), nb::str(", but the array "), array_name,
                                nb::str(durations ? " it runs over holds durations; OpenQASM converts no duration into "
                                                    "a number."
                                                  : " it runs over holds numbers; OpenQASM converts no number into a "
                                                    "duration.")}));
    } else if (is_instance(set_declaration, state.range_definition)) {
        head.kind = LoopHead::RANGE;
        nb::object start = get_attr(set_declaration, "start"_id);
        nb::object end = get_attr(set_declaration, "end"_id);
        if (!is_instance(start, state.expression) || !is_instance(end, state.expression))
            raise_text(PyExc_AssertionError, compose({nb::str("The range of the loop over '"), source_name,
                                                      nb::str("' needs a start and an end.")}));
        // A loop over durations runs over a range of durations, stepping by
        // one: a number would step it by that many clock cycles.
        const Takes takes = head.duration_variable ? Takes::DURATION : Takes::NUMBER;
        auto describe = [&] { return compose({nb::str("range of the loop over "), source_name}); };
        head.first = translate_scalar(self, start, false, takes, describe);
        head.last = translate_scalar(self, end, false, takes, describe);
        nb::object step = get_attr(set_declaration, "step"_id);
        if (head.duration_variable && step.is_none())
            raise_text(state.duration_type_error.ptr(),
                       compose({nb::str("The range of the loop over "), source_name, nb::str(" ["),
                                node_source(start), nb::str(":"), node_source(end),
                                nb::str("] has no step, but its values are durations; a range of durations needs a "
                                        "duration step (as [0ns:4ns:100ns]).")}));
        head.increment =
            step.is_none() ? nb::object(nb::int_(1)) : translate_scalar(self, step, false, takes, describe);
    }
    return head;
}

// The checks of a loop's head against its variable, which holds integers
// when `integer`; a set's values are translated here, into `head.values`.
void check_loop_head(nb::handle self, LoopHead& head, bool integer) {
    nb::handle source_name = head.source_name, set_declaration = head.set_declaration;
    if (head.kind == LoopHead::UNSUPPORTED)
        raise_text(PyExc_TypeError, compose({nb::str("Type of set declaration - "),
                                             nb::handle(set_declaration.type()), nb::str(" is not supported")}));
    // An integer loop variable runs over integers: a real step would count
    // it on in fractions (by 0.5 it never reaches its end), and a real
    // bound or value would be cut to an integer.
    auto refuse_real = [&](std::initializer_list<nb::handle> what) {
        refuse_type(source_name, {nb::str("The for loop over "), source_name, nb::str(" declares "), source_name,
                                  nb::str(" as "), node_source(head.type), nb::str(", but "), compose(what),
                                  nb::str("; an integer loop variable runs over integers.")});
    };
    if (head.kind == LoopHead::RANGE) {
        if (integer) {
            const std::pair<nb::handle, nb::handle> bounds[] = {
                {"start"_id, head.first}, {"end"_id, head.last}, {"step"_id, head.increment}};
            for (const auto& [field, bound] : bounds)
                if (language::base_of(bound) == Base::real)
                    refuse_real({nb::str("the "), field, nb::str(" "), node_source(get_attr(set_declaration, field)),
                                 nb::str(" of its range is not an integer")});
        }
        if (language::is_plain(head.increment) &&
            !truth(steal_or_throw(PyObject_RichCompare(head.increment.ptr(), nb::int_(0).ptr(), Py_NE))))
            raise_text(PyExc_ValueError, compose({nb::str("The range of the loop over '"), source_name,
                                                  nb::str("' has the step 0, so it would never end.")}));
    }
    if (integer && head.kind == LoopHead::ARRAY &&
        language::base_of_dtype(get_attr(head.array, "dtype"_id)) == Base::real)
        refuse_real({nb::str("the array "), get_attr(set_declaration, "name"_id), nb::str(" it runs over holds "),
                     nb::str(language::holding(Base::real, true)), nb::str(", not integers")});
    if (head.kind != LoopHead::VALUES) return;
    head.values = nb::list();
    // The values are known when compiling: literals, durations among them,
    // which a duration variable takes and a number variable does not.
    for_each(get_attr(set_declaration, "values"_id), [&](nb::handle item) {
        if (!is_instance(item, state.duration_literal) && !truth(call(state.is_qasm_literal, item)))
            raise_text(PyExc_NotImplementedError, nb::str("Non literal values are not supported by VYR."));
        Typed typed = translate_typed(self, item);
        require(typed, head.duration_variable ? Takes::DURATION : Takes::NUMBER, item,
                [&] { return compose({nb::str("for loop over "), source_name}); });
        if (integer && language::base_of(typed.value) == Base::real)
            refuse_real({nb::str("its set holds "), node_source(item), nb::str(", which is not an integer")});
        check_status(PyList_Append(head.values.ptr(), typed.value.ptr()));
    });
}

// Refused under -O too: the SDK would be handed an array as the loop variable.
[[noreturn]] void refuse_array_loop_variable(nb::handle name) {
    raise_text(PyExc_AssertionError, compose({nb::str("The variable of a for loop holds one value; "), name,
                                              nb::str(" is declared as an array.")}));
}

}  // namespace

nb::object visit_while_loop(nb::handle self, nb::handle node) {
    nb::object block = get_attr(node, "block"_id);
    nb::object condition = translate_scalar(self, get_attr(node, "while_condition"_id), true, Takes::NUMBER,
                                            [] { return nb::str("condition of the while loop"); });
    // A loop with nothing to run emits nothing, even one whose condition
    // never becomes false; its condition is checked all the same.
    if (size_of(block) == 0) return nb::none();
    in_block(self, [&] { run_block(self, state.while_, block, nb::make_tuple(condition)); });
    return nb::none();
}

// --- loops over ranges that their bodies change --------------------------------

// The block of one counted loop: the compiler's counter runs the range, and
// the loop variable takes its value at the start of each turn, so what the
// body assigns to it lasts only for the rest of that turn.
nb::object counted_loop_init(nb::handle self, nb::handle variable, nb::handle counter, nb::handle start,
                             nb::handle condition, nb::handle update) {
    set_attr(self, "_variable"_id, variable);
    set_attr(self, "_counter"_id, counter);
    set_attr(self, "_loop"_id, call(state.for_, counter, start, condition, update));
    return nb::none();
}

nb::object counted_loop_enter(nb::handle self) {
    set_attr(self, "_exit"_id, enter_context(get_attr(self, "_loop"_id)));
    call(state.assign, get_attr(self, "_variable"_id), get_attr(self, "_counter"_id));
    return nb::borrow(self);
}

nb::object counted_loop_exit(nb::handle self, nb::handle type, nb::handle value, nb::handle traceback) {
    return call(get_attr(self, "_exit"_id), type, value, traceback);
}

nb::object visit_for_in_loop(nb::handle self, nb::handle node) {
    nb::object block = get_attr(node, "block"_id);
    if (size_of(block) == 0) {
        // Nothing to run, so nothing is emitted: the loop variable is not
        // declared and takes no number, but the head is read and checked
        // against the variable the loop would declare.
        LoopHead head = read_loop_head(self, node);
        nb::object var = get_attr(call(state.vyr_declaration, head.source_name, head.type), "var"_id);
        if (is_instance(var, state.vyr_arr)) refuse_array_loop_variable(head.source_name);
        check_loop_head(self, head, language::base_of_dtype(get_attr(var, "dtype"_id)) == Base::integer);
        return nb::none();
    }
    nb::object name = loop_variable_name(self, node);
    nb::object context = get_attr(self, "_context"_id);
    LoopHead head = read_loop_head(self, node);
    const bool counts_apart =
        head.kind == LoopHead::RANGE && body_changes_its_range(node, head.source_name, head.set_declaration);

    in_block(self, [&] {
        nb::object declaration = call(state.vyr_declaration, name, head.type);
        nb::object declared = declare_variable(self, declaration);
        nb::object variable = steal_or_throw(PyObject_GetItem(context.ptr(), declared.ptr()));
        if (!is_instance(variable, state.vyr_variable)) refuse_array_loop_variable(declared);
        check_loop_head(self, head, language::base_of_dtype(get_attr(variable, "dtype"_id)) == Base::integer);
        switch (head.kind) {
            case LoopHead::VALUES:
                run_block(self, state.for_each_, block, nb::make_tuple(variable, head.values));
                break;
            case LoopHead::ARRAY: run_block(self, state.for_each_, block, nb::make_tuple(variable, head.array)); break;
            case LoopHead::RANGE: {
                if (!counts_apart) {
                    nb::object condition = range_condition(variable, head.last, head.increment);
                    nb::object update = steal_or_throw(PyNumber_Add(variable.ptr(), head.increment.ptr()));
                    run_block(self, state.for_, block, nb::make_tuple(variable, head.first, condition, update));
                    break;
                }
                nb::object end = read_once(head.last);
                nb::object step = read_once(head.increment);
                nb::object counter = call(state.declare, get_attr(variable, "dtype"_id));
                nb::object condition = range_condition(counter, end, step);
                nb::object update = steal_or_throw(PyNumber_Add(counter.ptr(), step.ptr()));
                run_block(self, state.counted_loop, block,
                          nb::make_tuple(variable, counter, head.first, condition, update));
                break;
            }
            case LoopHead::UNSUPPORTED: break;  // refused by the checks
        }
    });
    return nb::none();
}

}  // namespace corvane::lowering
