// Values and conversions: what a target takes of a translated value.
//
// A vyr variable holds booleans, integers or fixed-point numbers (reals), of
// its declared type, converted as OpenQASM's casts convert them: a real given
// to an integer is truncated toward zero, as `int(...)` gives it, and one
// given to a boolean (a bool or a single bit) is true exactly when it is not
// 0, as `bool(...)` gives it; when the value is known only at run time, the
// SDK's cast converts it. A boolean takes an integer as its truth, as a cast
// to bool gives it; 0 and 1, the two values of a bit, stay as they are
// written. The bits of a register take no real: OpenQASM converts no real
// into bits.
#include <cmath>

#include "lowering.h"

namespace corvane::lowering {

using language::Base;

[[noreturn]] void refuse_shape(nb::handle name, std::initializer_list<nb::handle> text) {
    raise_error(call(state.shape_mismatch_exception, name, compose(text)));
}

[[noreturn]] void refuse_type(nb::handle name, std::initializer_list<nb::handle> text) {
    raise_error(call(state.type_mismatch_exception, name, compose(text)));
}

namespace {

// The truth of an integer value, as a cast to bool gives it.
nb::object truth_of(nb::handle value) {
    if (is_instance(value, state.vyr_scalar_expression)) return language::converted(value, language::Conversion::boolean);
    if (PyLong_Check(value.ptr()) && language::is_bit_value(value)) return nb::borrow(value);
    return nb::bool_(truth(value));
}

// A real given to a target that holds integers or booleans (`holds`),
// converted as the cast to its type converts it. `written()` gives the value
// as the source writes it, named where no integer holds it (an infinity or
// NaN), as a cast of it would be refused.
template <typename Written>
nb::object converted_real(nb::handle name, Base holds, nb::handle value, Written&& written) {
    try {
        return language::converted(value, holds == Base::integer ? language::Conversion::integer
                                                                 : language::Conversion::boolean);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OverflowError) && !error.matches(PyExc_ValueError)) throw;
        HandlingError handling(error.value());
        const bool real = PyFloat_Check(value.ptr());
        const bool nan = real && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
        const bool finite = real && std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
        nb::object refusal = call(state.out_of_range,
                                  compose({nb::str("The value "), written(), nb::str(" given to "), name,
                                           nb::str(nan ? " is not a number that can be held"
                                                       : " is too large to be held"),
                                           nb::str(finite ? "; an integer of the machine holds -2**63 .. 2**64 - 1."
                                                          : "; an integer takes a finite number.")}));
        set_attr(refusal, "name"_id, name);
        raise_in_context(refusal, error.value());
    }
}

// Refuses a real for the bits of a register: `target` opens the text ("The
// bit register c of 2 bits", "The bit c[1] of the bit register c"), `whole`
// tells the whole register from one of its bits, and `written` is the value
// as the source writes it. A cast says which bits the program means.
[[noreturn]] void refuse_real_for_bits(nb::handle name, nb::handle target, bool whole, nb::handle written) {
    refuse_type(name, {target, nb::str(whole ? " takes an integer by its bits" : " holds a boolean (bool or bit)"),
                       nb::str(", but it is given the real value "), written,
                       nb::str(whole ? "; a real becomes the bits of a register only by a cast, as int("
                                     : "; a real becomes a bit of a register only by a cast, as bool("),
                       written, nb::str(").")});
}

// `value` as a scalar holding values of the kind `holds` takes it: a real
// converted as a cast converts it, an integer taken as a boolean's truth.
// `source` is the value's expression.
nb::object of_kind(nb::handle name, Base holds, nb::handle value, nb::handle source) {
    if (holds != Base::integer && holds != Base::boolean) return nb::borrow(value);
    const Base given = language::base_of(value);
    if (given == Base::real) return converted_real(name, holds, value, [&] { return node_source(source); });
    if (holds == Base::boolean && given == Base::integer) return truth_of(value);
    return nb::borrow(value);
}

// A bit register, of bits or of none.
bool is_register(const language::Type& type) {
    return type.base == Base::bit && (type.is_bit_register() || type.is_array());
}

// What the cells of the array in scope under `name` hold, by its type (a bit
// register's bits included): an integer, a boolean, or none for a real, a
// duration and for a name that is no array in scope.
Base cells_of(const language::Symbol* symbol) {
    if (!symbol || !(symbol->type.is_array() || is_register(symbol->type))) return Base::none;
    switch (symbol->type.base) {
        case Base::boolean:
        case Base::bit: return Base::boolean;
        case Base::integer:
        case Base::unsigned_integer: return Base::integer;
        default: return Base::none;
    }
}

// A bit-string literal has the length of the register it is assigned to, as
// OpenQASM has it: a longer one would lose its upper bits, a shorter one
// leave the register's upper bits cleared with no word. A cell of a register
// or of a bit array, and a single bit, hold one bit.
void refuse_bit_string_of_another_length(nb::handle wrapper, nb::handle name, bool cell, nb::handle literal) {
    nb::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
    const bool is_register = is_instance(wrapper, state.vyr_bit_register);
    nb::object expected;
    nb::object target_text;
    if (cell && (is_register || get_attr(wrapper, "dtype"_id).is(bool_type))) {
        expected = nb::int_(1);
        target_text = compose({nb::str("a cell of "), name, nb::str(", which holds one bit")});
    } else if (!cell && is_register) {
        expected = get_attr(wrapper, "size"_id);
        target_text = compose({nb::str("the bit register "), name, nb::str(" of "), language::bits_of(expected)});
    } else if (cell || is_instance(wrapper, state.vyr_arr) || !get_attr(wrapper, "dtype"_id).is(bool_type)) {
        return;  // a number's cell, an array, a number: not a register's bits
    } else {
        expected = nb::int_(1);
        target_text = compose({name, nb::str(", which holds one bit (a bit or a bool)")});
    }
    nb::object width = get_attr(literal, "width"_id);
    if (truth(steal_or_throw(PyObject_RichCompare(width.ptr(), expected.ptr(), Py_EQ)))) return;
    // The bits that a constant stands for carry its name: the program wrote
    // the constant, not these bits.
    nb::object constant = language::constant_of(literal);
    if (constant.is_valid() && PyUnicode_Check(constant.ptr()))
        refuse_shape(name, {nb::str("The constant "), constant, nb::str(" of "), language::bits_of(width),
                            nb::str(" is assigned to "), target_text,
                            nb::str("; a constant of bits has the length of the register it is assigned to.")});
    refuse_shape(name, {nb::str("The bit-string literal "), node_source(literal), nb::str(" has "),
                        language::bits_of(width), nb::str(", but it is assigned to "), target_text,
                        nb::str("; a bit-string literal has the length of its register.")});
}

// One value into one cell of an integer or a boolean array, as its kind
// takes it. A boolean and the integers 0 and 1 fit every cell as they are;
// a real is converted, or refused for a bit of a register.
nb::object fit_to_cell(nb::handle self, nb::handle target, nb::handle source, nb::handle value) {
    if (PyBool_Check(value.ptr()) || (PyLong_CheckExact(value.ptr()) && language::is_bit_value(value)))
        return nb::borrow(value);
    if (!is_instance(target, state.indexed_identifier)) return nb::borrow(value);
    nb::object name = get_attr(get_attr(target, "name"_id), "name"_id);
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(value);
    const language::Symbol* symbol = lowering_state(self).scopes.find(name);
    const Base cells = cells_of(symbol);
    if (cells == Base::none) return nb::borrow(value);
    if (language::base_of(value) == Base::real && is_register(symbol->type))
        refuse_real_for_bits(name,
                             compose({nb::str("The bit "), node_source(target), nb::str(" of the bit register "),
                                      name}),
                             false, node_source(source));
    return of_kind(name, cells, value, source);
}

// An array literal's values, each as a cell of the array `wrapper` takes it.
nb::object fit_cells(nb::handle wrapper, nb::handle name, nb::handle source, nb::handle values) {
    const Base cells = language::base_of_dtype(get_attr(wrapper, "dtype"_id));
    if (cells != Base::integer && cells != Base::boolean) return nb::borrow(values);
    nb::object items = PyList_CheckExact(values.ptr()) ? nb::borrow(values) : items_of(values);
    // The values as the source writes them, where it is an array literal of as many.
    nb::object written = nb::getattr(source, "values", nb::none());
    if (!PyList_CheckExact(written.ptr()) || PyList_GET_SIZE(written.ptr()) != PyList_GET_SIZE(items.ptr()))
        written = nb::object();
    const bool bits = is_instance(wrapper, state.vyr_bit_register);
    nb::object fitted;  // a copy, made where the first value changes
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        nb::object taken;
        if (language::base_of(item) == Base::real) {
            nb::object shown_value = written.is_valid()
                                         ? node_source(steal_or_throw(PySequence_GetItem(written.ptr(), i)))
                                         : nb::object(repr_of(item));
            if (bits)
                refuse_real_for_bits(name,
                                     compose({nb::str("The bit "), name, nb::str("["), nb::int_(i),
                                              nb::str("] of the bit register "), name}),
                                     false, shown_value);
            taken = converted_real(name, cells, item, [&] { return shown_value; });
        } else {
            taken = of_kind(name, cells, item, nb::handle());
        }
        if (taken.is(item)) continue;
        if (!fitted.is_valid()) fitted = items_of(items);
        check_status(PyList_SetItem(fitted.ptr(), i, taken.release().ptr()));
    }
    return fitted.is_valid() ? fitted : nb::borrow(values);
}

}  // namespace

// Where the source names a whole array, translation gives the array (a vk
// array variable, or a list for an array literal): a scalar target, or one
// cell, takes a bit register as its number (its truth for a bool) and refuses
// any other array; an array target takes an array literal or another array of
// its own size and element type, cell by cell, and a bit register also a
// number, by its bits. A scalar, a cell and the cells of a literal take
// values of their own kind.
nb::object fit_to_target(nb::handle self, nb::handle target, nb::handle source, nb::handle value) {
    const bool single = language::is_scalar(value);
    const bool bit_string = Py_IS_TYPE(source.ptr(), reinterpret_cast<PyTypeObject*>(state.bitstring_literal.ptr()));
    // One value into one cell is the cell's, unless its bits are counted.
    if (single && !bit_string && !is_instance(target, state.identifier)) return fit_to_cell(self, target, source, value);
    nb::object name;
    bool cell = false;
    if (is_instance(target, state.identifier)) {
        name = get_attr(target, "name"_id);
    } else if (is_instance(target, state.indexed_identifier)) {
        name = get_attr(get_attr(target, "name"_id), "name"_id);
        cell = true;
    } else {
        return nb::borrow(value);  // the assignment refuses the target itself
    }
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(value);
    nb::object context = get_attr(self, "_context"_id);
    nb::object wrapper = call_method(context, "_get_var"_id, name);
    if (single) {
        if (bit_string) refuse_bit_string_of_another_length(wrapper, name, cell, source);
        // An array would take the one value in every cell.
        if (!cell && is_instance(wrapper, state.vyr_arr) && !is_instance(wrapper, state.vyr_bit_register))
            refuse_shape(name, {nb::str("The array "), name, nb::str(" of "), get_attr(wrapper, "size"_id),
                                nb::str(" cells cannot be assigned the single value "), node_source(source),
                                nb::str("; an array takes an array literal or another array of its size, and one "
                                        "value goes into one cell.")});
        if (cell) return fit_to_cell(self, target, source, value);
        // A register takes a number by its bits, as an integer.
        if (is_instance(wrapper, state.vyr_bit_register)) {
            if (language::base_of(value) == Base::real)
                refuse_real_for_bits(name, compose({nb::str("The bit register "), name, nb::str(" of "),
                                                    language::bits_of(get_attr(wrapper, "size"_id))}),
                                     true, node_source(source));
            return nb::borrow(value);
        }
        return of_kind(name, language::base_of_dtype(get_attr(wrapper, "dtype"_id)), value, source);
    }
    const bool literal = PyList_Check(value.ptr());
    if (cell || !is_instance(wrapper, state.vyr_arr)) {
        nb::object target_text = cell ? compose({nb::str("a cell of the array "), name}) : nb::str(name);
        if (literal)
            refuse_shape(name, {nb::str("An array literal cannot be assigned to "), target_text,
                                nb::str(", which holds one value.")});
        nb::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
        const bool as_truth = get_attr(wrapper, "dtype"_id).is(bool_type);
        return language::scalar_value(source, value, variables_db_of(self),
                                      as_truth ? language::Reading::truth : language::Reading::number);
    }

    nb::object size = get_attr(wrapper, "size"_id);
    if (literal) {
        nb::object length = nb::int_(PyList_GET_SIZE(value.ptr()));
        if (!truth(steal_or_throw(PyObject_RichCompare(length.ptr(), size.ptr(), Py_EQ))))
            refuse_shape(name, {nb::str("The array "), name, nb::str(" has "), size, nb::str(" cells, but it is given "),
                                length, nb::str(" values; an array literal needs one value per cell.")});
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i)
            if (PyList_Check(PyList_GET_ITEM(value.ptr(), i)))
                refuse_shape(name, {nb::str("The array "), name,
                                    nb::str(" is one-dimensional, but its value holds a nested array literal; "
                                            "multi-dimensional arrays are not lowered.")});
        return fit_cells(wrapper, name, source, value);
    }
    // A whole array: the array that the source names.
    nb::object source_name = is_instance(source, state.identifier) ? get_attr(source, "name"_id) : nb::object();
    nb::object source_wrapper;
    if (source_name.is_valid() && PyUnicode_Check(source_name.ptr()))
        source_wrapper = call_method(context, "_get_var"_id, source_name);
    if (!source_wrapper.is_valid() || !is_instance(source_wrapper, state.vyr_arr))
        refuse_shape(name, {nb::str("The array "), name, nb::str(" can be assigned only an array literal or "
                                                                 "another array, not "), source});
    nb::object source_size = get_attr(source_wrapper, "size"_id);
    if (!truth(steal_or_throw(PyObject_RichCompare(source_size.ptr(), size.ptr(), Py_EQ))))
        refuse_shape(name, {nb::str("The array "), name, nb::str(" of size "), size,
                            nb::str(" cannot be assigned the array "), source_name, nb::str(" of size "), source_size,
                            nb::str("; an array takes an array of its own size.")});
    // Cells of another element type would be converted one by one, 1.5 into 1.
    const Base cells_hold = language::base_of_dtype(get_attr(wrapper, "dtype"_id));
    const Base source_holds = language::base_of_dtype(get_attr(source_wrapper, "dtype"_id));
    if (cells_hold != source_holds)
        refuse_type(name, {nb::str("The array "), name, nb::str(" of "), nb::str(language::holding(cells_hold, true)),
                           nb::str(" cannot be assigned the array "), source_name, nb::str(" of "),
                           nb::str(language::holding(source_holds, true)),
                           nb::str("; an array takes only an array of its own element type.")});
    const Py_ssize_t cells = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (cells == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object copied = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < cells; ++i)
        check_status(PyList_Append(
            copied.ptr(), call_method(source_wrapper, "get_single_index"_id, nb::int_(i)).ptr()));
    return copied;
}

// Each bit's assignment would compute the number again from bits that the
// assignments before it have already written, so it is computed once,
// before the first.
bool reads_the_register_it_spreads_over(nb::handle self, nb::handle target, nb::handle source, nb::handle value) {
    if (language::is_plain(value) || !is_instance(value, state.vyr_scalar_expression)) return false;
    if (!Py_IS_TYPE(target.ptr(), reinterpret_cast<PyTypeObject*>(state.identifier.ptr()))) return false;
    nb::object name = get_attr(target, "name"_id);
    if (!PyUnicode_Check(name.ptr())) return false;
    nb::object names = steal_or_throw(PySet_New(nullptr));
    collect_read_names(source, names);
    if (!contains(names, name)) return false;
    nb::object wrapper = call_method(get_attr(self, "_context"_id), "_get_var"_id, name);
    return is_instance(wrapper, state.vyr_bit_register) &&
           truth(steal_or_throw(PyObject_RichCompare(get_attr(wrapper, "size"_id).ptr(), nb::int_(1).ptr(), Py_GT)));
}

nb::object read_once(nb::handle value) {
    if (language::is_plain(value)) return nb::borrow(value);
    nb::object variable = call(state.declare, get_attr(value, "dtype"_id));
    call(state.assign, variable, value);
    return variable;
}

}  // namespace corvane::lowering
