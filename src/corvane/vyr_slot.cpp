// Wrappers of single vyr variables: a scalar (VyrSlot) or a one-dimensional
// array (VyrArr). A wrapper is made before its variable exists, declares it
// through the vk SDK into whatever program scope is open, then assigns and
// saves it. The SDK module is read from this module's `vyr` attribute at each
// call, as the module's own global name.
#include "corvane/native/context.h"
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native::literals;
using namespace corvane::native;

namespace {

// Handles that vyr_slot's initialisation fills in. `bit_register` is read by the error texts of
// array indexing.
struct ModuleState {
    nb::handle module;
    nb::handle sequence;
    nb::handle fetching_undeclared;
    nb::handle no_stream;
    nb::handle assignment_error;
    nb::handle bit_register;
} state;

// `int` itself, used as the loop index's type and to recognise integer expressions.
nb::handle int_type() { return nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type)); }

nb::object sdk() { return get_attr(state.module, "vyr"_id); }

// --- errors ---------------------------------------------------------------

nb::object fetching_str(nb::handle self) {
    // The message is built from the exception's `name` at the time it is turned into text.
    return compose({nb::str("Tried to operate on the variable '"), get_attr(self, "name"_id), nb::str("'.")});
}

nb::object no_stream_str(nb::handle self) {
    return compose({nb::str("No stream variable was declared for "), get_attr(self, "name"_id), nb::str(".")});
}

nb::object assignment_str(nb::handle self) {
    // Both values are turned into text as they stand. The SDK's own error is the cause, not part
    // of this text.
    return compose({nb::str("Vyr failed to assign "), get_attr(self, "value"_id), nb::str(" into "),
                    get_attr(self, "target_name"_id)});
}

nb::object indexing_str(nb::handle self) {
    return compose({nb::str("The variable \""), get_attr(self, "name"_id),
                    nb::str("\" is not an array, and hence cannot be indexed")});
}

// --- VyrSlotBase ------------------------------------------------------------

void base_init(nb::handle self, nb::handle name, nb::handle dtype) {
    // The name is checked before any field is set. dtype is stored without a check.
    require_str(name, "name");
    set_attr(self, "_name"_id, name);
    set_attr(self, "dtype"_id, dtype);
    // None marks the two states not reached yet: no declaration and no result stream. Both getters
    // below rely on this.
    set_attr(self, "_vyr_value_exp"_id, nb::none());
    set_attr(self, "_stream_var"_id, nb::none());
}

nb::object slot_base_init(nb::handle self, nb::handle name, nb::handle dtype) {
    base_init(self, name, dtype);
    return nb::none();
}

nb::object name_getter(nb::handle self) { return get_attr(self, "_name"_id); }

nb::object vyr_value_exp_getter(nb::handle self) {
    nb::object expression = get_attr(self, "_vyr_value_exp"_id);
    // Reading the expression before `declare` has run raises FetchingUndeclaredVariableException.
    if (expression.is_none()) raise_error(state.fetching_undeclared(get_attr(self, "name"_id)));
    return expression;
}

nb::object stream_var_getter(nb::handle self) {
    nb::object stream = get_attr(self, "_stream_var"_id);
    // Only a wrapper declared with an output stream has one. Any other wrapper raises
    // NoStreamVariableException on `save`.
    if (stream.is_none()) raise_error(state.no_stream(get_attr(self, "name"_id)));
    return stream;
}

nb::object exception_wrapped_assign(nb::handle self, nb::handle assignee, nb::handle value) {
    try {
        // The SDK's `assign` is looked up on every call through sdk().
        nb::object assign = get_attr(sdk(), "assign"_id);
        assign(assignee, value);
    } catch (nb::python_error& error) {
        // Only errors that is_ordinary accepts are wrapped. Any other error is rethrown untouched.
        if (!is_ordinary(error)) throw;
        HandlingError handling(error.value());
        nb::object wrapped = state.assignment_error(get_attr(self, "name"_id), value);
        // The SDK's error becomes the `__cause__` of VyrAssignmentException.
        raise_from(wrapped, error.value());
    }
    return nb::none();
}

// Placeholder bodies given to def_abstract. Concrete subclasses supply the real ones.
nb::object does_nothing(nb::handle) { return nb::none(); }
nb::object does_nothing_with(nb::handle, nb::handle) { return nb::none(); }

nb::object declare(nb::handle self, nb::handle declare_input_stream, nb::handle declare_output_stream) {
    nb::object vyr = sdk();
    // The result stream is declared before the variable itself, so the stream comes first in the
    // emitted program.
    if (truth(declare_output_stream)) {
        nb::object declare_stream = get_attr(vyr, "declare_stream"_id);
        set_attr(self, "_stream_var"_id, declare_stream());
    }
    // Dispatches on the subclass: a scalar declares with its type's zero, an array with a list of
    // zeros.
    nb::object initial_value = call_method(self, "_get_init_value"_id);
    if (truth(declare_input_stream)) {
        nb::object declare_input = get_attr(vyr, "declare_input_stream"_id);
        nb::object dtype = get_attr(self, "dtype"_id);
        nb::object name = get_attr(self, "name"_id);
        // An input is declared under its name, so it can be fed by name.
        set_attr(self, "_vyr_value_exp"_id, declare_input(dtype, "name"_arg = name, "value"_arg = initial_value));
        nb::object advance = get_attr(vyr, "advance_input_stream"_id);
        // The stream is advanced through the property, which now returns the expression set just
        // above.
        advance(get_attr(self, "vyr_value_exp"_id));
    } else {
        nb::object declare_variable = get_attr(vyr, "declare"_id);
        nb::object dtype = get_attr(self, "dtype"_id);
        // A plain variable is declared with no name.
        set_attr(self, "_vyr_value_exp"_id, declare_variable(dtype, "value"_arg = initial_value));
    }
    return nb::none();
}

nb::object save(nb::handle self) {
    // Both steps read `stream_var`. A wrapper without a stream therefore fails at this first step,
    // and nothing has been saved yet.
    call_method(self, "_save_variable_to_stream"_id);
    call_method(self, "_save_all"_id);
    return nb::none();
}

nb::object save_all(nb::handle self) {
    // The name is saved inside the SDK's `stream_processing` context, after
    // `_save_variable_to_stream` has filled the stream.
    nb::object processing = call_method(sdk(), "stream_processing"_id);
    with_context(processing, [&] {
        nb::object stream = get_attr(self, "stream_var"_id);
        nb::object save_all_method = get_attr(stream, "save_all"_id);
        save_all_method(get_attr(self, "name"_id));
    });
    return nb::none();
}

// --- VyrSlot ----------------------------------------------------------------

nb::object slot_get_init_value(nb::handle self) { return get_attr(self, "dtype"_id)(0); }

nb::object slot_assign(nb::handle self, nb::handle value) {
    nb::object expression = get_attr(self, "vyr_value_exp"_id);
    // The assignment goes through the method, so an SDK refusal becomes VyrAssignmentException
    // naming this variable.
    call_method(self, "_exception_wrapped_assign"_id, expression, value);
    return nb::none();
}

nb::object slot_save_variable_to_stream(nb::handle self) {
    nb::object save_call = get_attr(sdk(), "save"_id);
    nb::object expression = get_attr(self, "vyr_value_exp"_id);
    nb::object stream = get_attr(self, "stream_var"_id);
    save_call(expression, stream);
    return nb::none();
}

// --- VyrArr -----------------------------------------------------------------

nb::object arr_init(nb::handle self, nb::handle name, nb::handle dtype, nb::handle size) {
    // `size` is converted before any other field is set.
    nb::object cells = int_argument(size, "size");
    base_init(self, name, dtype);
    set_attr(self, "size"_id, cells);
    return nb::none();
}

// An unsigned integer's width in bits, kept after the fields of the wrapper it marks.
nb::object uint_slot_init(nb::handle self, nb::handle name, nb::handle dtype, nb::handle width) {
    nb::object bits = int_argument(width, "width");
    base_init(self, name, dtype);
    // `width` is set after base_init, on top of the fields a plain scalar has.
    set_attr(self, "width"_id, bits);
    return nb::none();
}

nb::object uint_arr_init(nb::handle self, nb::handle name, nb::handle dtype, nb::handle size, nb::handle width) {
    // `width` is checked before `size` and `name`, so a bad width is reported first.
    nb::object bits = int_argument(width, "width");
    arr_init(self, name, dtype, size);
    set_attr(self, "width"_id, bits);
    return nb::none();
}

nb::object arr_get_init_value(nb::handle self) {
    nb::object zero = get_attr(self, "dtype"_id)(0);
    nb::list one;
    one.append(zero);
    nb::object size = get_attr(self, "size"_id);
    // List repetition. Example: dtype int and size 3 give `[0, 0, 0]`; size 0 gives `[]`.
    return steal_or_throw(PyNumber_Multiply(one.ptr(), size.ptr()));
}

// "the array 'a'" or "the bit register 'c'", by the program's name.
nb::str described(nb::handle self, bool bits) {
    return compose({nb::str(bits ? "the bit register '" : "the array '"), get_attr(self, "name"_id), nb::str("'")});
}

// A plain index counts from the end when it is negative (-1 is the last
// cell), as in OpenQASM; one outside the cells is refused by the program's
// name of the array. An index known only when the program runs is the SDK's.
nb::object cell_position(nb::handle self, nb::handle idx) {
    if (PyFloat_Check(idx.ptr())) {
        // A float index is refused by type before any range check, in the bit-register or array
        // wording.
        bool bits = is_instance(self, state.bit_register);
        raise_text(PyExc_TypeError, compose({nb::str("The index "), idx, nb::str(" of "), described(self, bits),
                                             nb::str(" is not an integer.")}));
    }
    // Anything that is not a Python int, such as an SDK integer expression, is passed to the SDK
    // unchanged. bool is an int subclass, so True is cell 1.
    if (!PyLong_Check(idx.ptr())) return nb::borrow(idx);
    nb::object size = get_attr(self, "size"_id);
    // With a size that is not a Python int, no range check is possible, so the index goes through
    // as given.
    if (!PyLong_Check(size.ptr())) return nb::borrow(idx);
    nb::object zero = nb::int_(0);
    nb::object position =
        compare(idx, zero, Py_LT) ? steal_or_throw(PyNumber_Add(idx.ptr(), size.ptr())) : nb::borrow(idx);
    const bool below = compare(position, zero, Py_LT);
    const bool beyond = compare(position, size, Py_GE);
    if (!below && !beyond) return position;
    bool bits = is_instance(self, state.bit_register);
    raise_text(PyExc_IndexError,
               compose({nb::str("Index "), idx, nb::str(" is out of range for "), described(self, bits),
                        nb::str(" of "), size, nb::str(bits ? " bits." : " cells.")}));
}

nb::object get_single_index(nb::handle self, nb::handle idx) {
    nb::object expression = get_attr(self, "vyr_value_exp"_id);
    nb::object position = cell_position(self, idx);
    // The SDK array expression is indexed, either at the normalised Python position or at the
    // expression as given.
    PyObject* cell = PyObject_GetItem(expression.ptr(), position.ptr());
    if (cell) return nb::steal(cell);
    nb::python_error error;
    // The SDK names its own variable; the program knows the array by its name.
    if (!error.matches(PyExc_TypeError)) throw error;
    HandlingError handling(error.value());
    bool bits = is_instance(self, state.bit_register);
    nb::object refused = steal_or_throw(PyObject_CallOneArg(
        PyExc_TypeError, compose({nb::str("The index of "), described(self, bits),
                                  nb::str(" is not an integer expression.")}).ptr()));
    // The SDK's TypeError becomes the cause of the new TypeError, which names the array the way
    // the program does.
    raise_from(refused, error.value());
}

nb::object assign_single(nb::handle self, nb::handle idx, nb::handle value) {
    // get_single_index normalises the index and range-checks it first. The assignment then goes
    // through the wrapping helper.
    nb::object cell = call_method(self, "get_single_index"_id, idx);
    call_method(self, "_exception_wrapped_assign"_id, cell, value);
    return nb::none();
}

nb::object arr_assign(nb::handle self, nb::handle value) {
    // assign_range with its defaults: start 0, stop None (which becomes `size`) and step 1.
    call_method(self, "assign_range"_id, value);
    return nb::none();
}

// A loop of the target program over `index` from `start` while below `stop`,
// advancing by 1: `vyr.for_(index, start, index < stop, index + 1)`.
template <typename Body>
void counted_loop(nb::handle start, nb::handle stop, Body&& body) {
    nb::object vyr = sdk();
    nb::object declare_variable = get_attr(vyr, "declare"_id);
    // A fresh integer variable is declared for each loop, without an initial value.
    nb::object index = declare_variable(int_type());
    nb::object for_ = get_attr(vyr, "for_"_id);
    nb::object condition = steal_or_throw(PyObject_RichCompare(index.ptr(), stop.ptr(), Py_LT));
    nb::object one = nb::int_(1);
    nb::object update = steal_or_throw(PyNumber_Add(index.ptr(), one.ptr()));
    // The SDK's `for_` is used as a context manager. The Python body runs once while the program
    // is built, and what it emits inside the `with` becomes the loop's body.
    nb::object loop = for_(index, start, condition, update);
    with_context(loop, [&] { body(index); });
}

nb::object assign_range(nb::handle self, nb::handle value, nb::handle start, nb::handle stop, nb::handle step) {
    // A stop of None becomes the array's size.
    nb::object end = stop.is_none() ? get_attr(self, "size"_id) : nb::borrow(stop);
    if (!is_instance(value, state.sequence)) {
        // A single value is assigned through a loop in the target program, so `start` and `stop`
        // may be SDK expressions here. The body receives the loop's index expression.
        counted_loop(start, end, [&](nb::handle index) { call_method(self, "assign_single"_id, index, value); });
        return nb::none();
    }
    // A sequence is unrolled at build time with a Python range, so all three bounds must be Python
    // ints. Any SDK expression among them raises TypeError.
    if (!PyLong_Check(start.ptr()) || !PyLong_Check(end.ptr()) || !PyLong_Check(step.ptr()))
        raise_text(PyExc_TypeError, nb::str("Cannot dynamically assign values from pythonic list"));
    // Example: start 1, stop None, size 4 and value `[a, b, c, d]` give `range(1, 4)`. The pairs
    // are (1, a), (2, b) and (3, c), so `d` is left unused.
    nb::object indices = steal_or_throw(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&PyRange_Type), start.ptr(), end.ptr(), step.ptr(), nullptr));
    // The shorter of the two ends the pairing.
    for_each_pair(indices, value,
                  [&](nb::handle index, nb::handle item) { call_method(self, "assign_single"_id, index, item); });
    return nb::none();
}

// Bit `i` of a value given to a bit register, as its cell takes it: the
// register holds the value's unsigned bits, cell i weighing 2**i, so that it
// reads back as the value. A boolean is the number 0 or 1; a fixed-point
// number is truncated first.
nb::object bit_of(nb::handle value, Py_ssize_t i) {
    nb::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
    nb::object position = nb::int_(i);
    nb::object one = nb::int_(1);
    // Only cell 0 of True is True. Every other cell, and every cell of False, is False.
    if (PyBool_Check(value.ptr())) return nb::bool_(i == 0 && value.ptr() == Py_True);
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        // int() truncates toward zero, so 2.9 becomes 2. Python shifts are arithmetic, so -1
        // yields True in every cell. Example: 6 gives bits 0, 1, 1 for cells 0, 1, 2.
        nb::object integer = steal_or_throw(PyNumber_Long(value.ptr()));
        nb::object shifted = steal_or_throw(PyNumber_Rshift(integer.ptr(), position.ptr()));
        nb::object bit = steal_or_throw(PyNumber_And(shifted.ptr(), one.ptr()));
        return nb::bool_(truth(bit));
    }
    // Otherwise `value` is an SDK expression, and its element type picks the path.
    nb::object dtype = get_attr(value, "dtype"_id);
    // A boolean expression fills only cell 0. Every higher cell gets False.
    if (dtype.is(bool_type)) return i == 0 ? nb::borrow(value) : nb::bool_(false);
    nb::object integer = nb::borrow(value);
    // A fixed-point expression is cast to an integer through the SDK before its bits are taken.
    if (!dtype.is(int_type())) integer = call_method(get_attr(sdk(), "Cast"_id), "to_int"_id, value);
    // Bit 0 needs no shift.
    nb::object shifted = i == 0 ? integer : steal_or_throw(PyNumber_Rshift(integer.ptr(), position.ptr()));
    nb::object bit = steal_or_throw(PyNumber_And(shifted.ptr(), one.ptr()));
    // The comparison is returned as it is, not run through truth(), so for an SDK expression it
    // stays an expression in the emitted program.
    return steal_or_throw(PyObject_RichCompare(bit.ptr(), one.ptr(), Py_EQ));
}

// A sequence goes cell by cell, as into any array; a single value is spread
// over the cells by its bits, where an array would take it in every cell.
nb::object bit_register_assign(nb::handle self, nb::handle value) {
    // A sequence takes the ordinary array path, cell by cell.
    if (is_instance(value, state.sequence)) return arr_assign(self, value);
    nb::object size_object = get_attr(self, "size"_id);
    // A size too large for Py_ssize_t raises OverflowError. -1 counts as an error only if one is
    // actually set.
    const Py_ssize_t size = PyNumber_AsSsize_t(size_object.ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object assign_cell = get_attr(self, "assign_single"_id);
    // Example: size 3 and value 5 assign True, False, True to cells 0, 1 and 2. The value 9 gives
    // True, False, False, because bit 3 has no cell. Each call goes through get_single_index with
    // a Python int.
    for (Py_ssize_t i = 0; i < size; ++i) assign_cell(nb::int_(i), bit_of(value, i));
    return nb::none();
}

nb::object arr_save_variable_to_stream(nb::handle self) {
    nb::object zero = nb::int_(0);
    nb::object size = get_attr(self, "size"_id);
    // The cells are saved by a loop in the target program from 0 to `size`. Its body runs once at
    // build time and indexes the array with the loop's expression.
    counted_loop(zero, size, [&](nb::handle index) {
        nb::object save_call = get_attr(sdk(), "save"_id);
        nb::object expression = get_attr(self, "vyr_value_exp"_id);
        nb::object cell = get_item(expression, index);
        nb::object stream = get_attr(self, "stream_var"_id);
        save_call(cell, stream);
    });
    return nb::none();
}

}  // namespace

CORVANE_MODULE(vyr_slot, m) {
    // Stored first because sdk() and the classes' methods read the module through it.
    state.module = keep(nb::borrow(m));

    // The module's imports, under the names it binds them to.
    import_from(m, "vk", {"vyr"});
    import_from(m, "vk.vyr._expressions", {"VyrArrayVariable"});
    nb::object type_hints = import_from(
        m, "vk.vyr.type_hints", {"Scalar", "VyrVariable", "ScalarOfAnyType", "ResultStreamSource", "VyrArrayCell"});
    import_from(m, "abc", {"ABC", "abstractmethod"});
    import_from(m, "collections.abc", {"Sequence"});
    nb::object typing = import_from(m, "typing", {"Generic", "TypeVar", "Union"});
    nb::handle array_variable = keep(m.attr("VyrArrayVariable"));
    nb::handle variable = keep(type_hints.attr("VyrVariable"));
    nb::handle abc = keep(m.attr("ABC"));
    state.sequence = keep(m.attr("Sequence"));
    nb::object generic = typing.attr("Generic");
    nb::object type_var = typing.attr("TypeVar");
    nb::object union_ = typing.attr("Union");

    nb::handle exception(PyExc_Exception);
    // The two subclasses built from it give only their texts and use this `__init__`.
    nb::handle operating = keep(build_error_class(m, {exception}, {
        .name = "OperatingOnUndeclaredVariableException",
        .doc = "The base of the errors of a wrapper that lacks its declaration or stream.",
        .init = "__init__(self, name: str) -> None",
        .init_doc = "Holds the variable's name.",
        .exact_texts = true,
    }));
    state.fetching_undeclared = keep(build_error_class(m, {operating}, {
        .name = "FetchingUndeclaredVariableException",
        .doc = "A wrapper used before its variable was declared.",
        .text = fetching_str,
    }));
    state.no_stream = keep(build_error_class(m, {operating}, {
        .name = "NoStreamVariableException",
        .doc = "A wrapper saved without a result stream.",
        .text = no_stream_str,
    }));
    state.assignment_error = keep(build_error_class(m, {exception}, {
        .name = "VyrAssignmentException",
        .doc = "The vk SDK refused an assignment; its error is the cause.",
        .init = "__init__(self, target_name: str, value: ScalarOfAnyType) -> None",
        .init_doc = "Holds the variable's name and the value.",
        .text = assignment_str,
        .exact_texts = true,
    }));
    // Not kept in `state`. programs imports it by name from this module.
    build_error_class(m, {exception}, {
        .name = "IndexingVariableException",
        .doc = "An indexed access to a variable that is not an array.",
        .init = "__init__(self, name: str) -> None",
        .init_doc = "Holds the variable's name.",
        .text = indexing_str,
        .exact_texts = true,
    });

    nb::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
    nb::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
    // NumberT is constrained to bool, int and float.
    nb::object number_t = type_var("NumberT", bool_type, int_type(), float_type);
    m.attr("NumberT") = number_t;
    nb::list expressions;
    // Six types, scalars first: VyrVariable of bool, int and float, then VyrArrayVariable of the
    // same three.
    for (nb::handle container : {variable, array_variable})
        for (nb::handle element : {bool_type, int_type(), float_type}) expressions.append(get_item(container, element));
    nb::tuple expression_types(expressions);
    nb::list type_var_arguments;
    type_var_arguments.append(nb::str("VyrExpT"));
    for (nb::handle expression : expression_types) type_var_arguments.append(expression);
    // Calls `TypeVar("VyrExpT", *expression_types)`. The constraints are passed positionally, so
    // the call is built from a tuple.
    nb::object vyr_exp_t = steal_or_throw(PyObject_Call(type_var.ptr(), nb::tuple(type_var_arguments).ptr(), nullptr));
    m.attr("VyrExpT") = vyr_exp_t;
    // AllExps is the Union of the same six types. It is the return type of Vyr1Program's
    // `__getitem__`.
    m.attr("AllExps") = get_item(union_, expression_types);

    // Generic over the element type and the expression type, and abstract through ABC.
    nb::object slot_base =
        ClassBuilder(m, "VyrSlotBase", {get_item(generic, nb::make_tuple(number_t, vyr_exp_t)), abc})
            .doc("The wrapper of one vyr variable: declares, assigns and saves it through the vk SDK.")
            .field("dtype", "Type[NumberT]")
            .def("__init__(self, name: str, dtype: type[NumberT]) -> None", slot_base_init,
                 "An undeclared wrapper of a variable of that name and element type.", "name"_arg, "dtype"_arg)
            .def_property("name(self) -> str", name_getter, "The variable's name.")
            .def_property("vyr_value_exp(self) -> VyrExpT", vyr_value_exp_getter,
                          "The vk variable that declaring the wrapper made.")
            .def_property("stream_var(self) -> ResultStreamSource", stream_var_getter,
                          "The variable's result stream.")
            .def("_exception_wrapped_assign(self, assignee: VyrVariable[NumberT] | VyrArrayCell[NumberT],"
                 " value: Scalar[NumberT]) -> None",
                 exception_wrapped_assign, "Assigns through the vk SDK, wrapping its failure.", "assignee"_arg,
                 "value"_arg)
            .def_abstract("_get_init_value(self) -> NumberT | list[NumberT]", does_nothing,
                          "The value that the variable is declared with.")
            .def("declare(self, declare_input_stream: bool, declare_output_stream: bool) -> None", declare,
                 "Declares the variable, fed from an input stream or with a result stream when asked.",
                 "declare_input_stream"_arg, "declare_output_stream"_arg)
            .def("save(self) -> None", save, "Saves the value into the result stream and the stream by name.")
            .def_abstract("_save_variable_to_stream(self) -> None", does_nothing,
                          "Saves the variable's value into its result stream.")
            .def("_save_all(self) -> None", save_all, "Saves the result stream under the variable's name.")
            .def_abstract("assign(self, value: Scalar[NumberT]) -> None", does_nothing_with,
                          "Assigns a value to the variable.", "value"_arg)
            .build();

    // A scalar's expression type is `VyrVariable[NumberT]`. Its `__init__` is the base's.
    ClassBuilder(m, "VyrSlot", {get_item(slot_base, nb::make_tuple(number_t, get_item(variable, number_t)))})
        .doc("The wrapper of a vyr scalar of booleans, integers or fixed-point numbers.")
        .def("__init__(self, name: str, dtype: type[NumberT]) -> None", slot_base_init,
             "An undeclared wrapper of a scalar of that name and element type.", "name"_arg, "dtype"_arg)
        .def("_get_init_value(self) -> NumberT", slot_get_init_value, "The element type's zero.")
        .def("assign(self, value: Scalar[NumberT]) -> None", slot_assign, "Assigns a value to the scalar.",
             "value"_arg)
        .def("_save_variable_to_stream(self) -> None", slot_save_variable_to_stream,
             "Saves the scalar into its result stream.")
        .build();

    // An array's expression type is `VyrArrayVariable[NumberT]`.
    ClassBuilder(m, "VyrArr", {get_item(slot_base, nb::make_tuple(number_t, get_item(array_variable, number_t)))})
        .doc("The wrapper of a one-dimensional vyr array of booleans, integers or fixed-point numbers.")
        .field("size", "int")
        .def("__init__(self, name: str, dtype: type[NumberT], size: int) -> None", arr_init,
             "An undeclared wrapper of an array of that name, element type and size.", "name"_arg, "dtype"_arg,
             "size"_arg)
        .def("_get_init_value(self) -> list[NumberT]", arr_get_init_value, "A list of size zeros.")
        .def("assign_single(self, idx: Scalar[int], value: Scalar[NumberT]) -> None", assign_single,
             "Assigns a value to one cell.", "idx"_arg, "value"_arg)
        .def("get_single_index(self, idx: Scalar[int]) -> VyrArrayCell[NumberT]", get_single_index,
             "The vk cell at an index; a plain negative index counts from the end.", "idx"_arg)
        .def("assign(self, value: Scalar[NumberT] | Sequence[Scalar[NumberT]]) -> None", arr_assign,
             "Assigns a sequence cell by cell, or one value to every cell.", "value"_arg)
        .def("assign_range(self, value: Scalar[NumberT] | Sequence[Scalar[NumberT]], start: int | Scalar[int] = 0,"
             " stop: int | Scalar[int] | None = None, step: int | Scalar[int] = 1) -> None",
             assign_range, "Assigns a sequence to a range of cells, or one value to the cells from start to stop.",
             "value"_arg, "start"_arg = 0, "stop"_arg = nb::none(), "step"_arg = 1)
        .def("_save_variable_to_stream(self) -> None", arr_save_variable_to_stream,
             "Saves every cell into the result stream.")
        .build();

    // A `bit[n]` register is held like an array of booleans, but unlike a
    // declared bool array it reads as its unsigned value wherever it is used
    // as one; the typing makes its wrapper of this class to tell the two apart.
    state.bit_register = keep(ClassBuilder(m, "VyrBitRegister", {m.attr("VyrArr")})
        .doc("A bit register (bit[n]): an array of boolean cells whose value, used as a number, "
             "is the unsigned integer in which cell i weighs 2**i.")
        .def("assign(self, value: Scalar[int] | Scalar[bool] | Sequence[Scalar[bool]]) -> None", bit_register_assign,
             "Assigns a sequence cell by cell, or a number by its bits, bit i into cell i.", "value"_arg)
        .build());

    // Durations and unsigned integers are held like any fixed-point or integer
    // variable; the typing makes their wrappers of these classes so that
    // translation knows a duration from a number, and an unsigned integer's width.
    nb::object slot = m.attr("VyrSlot");
    // The base classes of the four marker classes below. Each subclass keeps all declare, assign
    // and save behaviour.
    nb::object arr = m.attr("VyrArr");
    // It adds nothing to VyrSlot, so only its class tells a duration apart from another
    // fixed-point scalar.
    ClassBuilder(m, "VyrDurationSlot", {slot})
        .doc("A duration or stretch variable: a fixed-point scalar holding its length in clock cycles of 4 ns, "
             "fractional where it is (10ns is 2.5 cycles).")
        .build();
    ClassBuilder(m, "VyrDurationArr", {arr})
        .doc("An array of durations or stretches: fixed-point cells holding lengths in clock cycles of 4 ns.")
        .build();
    // The only addition is `width`, which is checked and stored by uint_slot_init. Assigning,
    // declaring and saving are VyrSlot's.
    ClassBuilder(m, "VyrUintSlot", {slot})
        .doc("An unsigned integer of a declared width (uint[n]): what shifts it to the left or negates its bits "
             "keeps its n low bits.")
        .field("width", "int")
        .def("__init__(self, name: str, dtype: type[NumberT], width: int) -> None", uint_slot_init,
             "An undeclared wrapper of an unsigned integer of that name, element type and width in bits.",
             "name"_arg, "dtype"_arg, "width"_arg)
        .build();
    // An array with a width, through uint_arr_init. Assignment and indexing behave as for any
    // VyrArr.
    ClassBuilder(m, "VyrUintArr", {arr})
        .doc("An array of unsigned integers of a declared width (array[uint[n], k]): each cell keeps its n low "
             "bits where it is shifted to the left or its bits negated.")
        .field("width", "int")
        .def("__init__(self, name: str, dtype: type[NumberT], size: int, width: int) -> None", uint_arr_init,
             "An undeclared wrapper of an array of unsigned integers of that name, element type, size and width.",
             "name"_arg, "dtype"_arg, "size"_arg, "width"_arg)
        .build();
}
