#include "corvane/native/language/values.h"

#include <vector>

#include "corvane/native/errors.h"
#include "corvane/native/language/ast.h"
#include "corvane/native/language/errors.h"
#include "corvane/native/python.h"

namespace corvane::native::language {

namespace {

// The SDK's scalar expressions and integer conversion, the package's variable
// wrappers and the key of its variables database, kept for the life of the
// process once the first reading has looked them up.
struct Held {
    nb::handle scalar_expression, to_int, variable_signature;
    PyTypeObject *slot, *arr, *bit_register, *duration_slot, *duration_arr, *uint_slot, *uint_arr;
};

const Held& held() {
    static const Held* made = nullptr;  // one per process: only the main interpreter imports the package
    if (made) return *made;
    nb::object scalar_expression = import_attr("vk.vyr._expressions", "VyrScalarExpression");
    nb::object to_int = nb::getattr(import_attr("vk.vyr", "Cast"), "to_int");
    nb::object variable_signature = import_attr("corvane.programs", "VariableSignature");
    nb::object slots = import_module("corvane.vyr_slot");
    auto cls = [&](const char* name) {
        nb::object found = nb::getattr(slots, name);
        if (!PyType_Check(found.ptr())) {
            PyErr_Format(PyExc_ImportError, "corvane.vyr_slot.%s is not a class", name);
            throw nb::python_error();
        }
        return reinterpret_cast<PyTypeObject*>(keep(std::move(found)).ptr());
    };
    auto* fresh = new Held();  // lives as long as the process
    fresh->slot = cls("VyrSlot");
    fresh->arr = cls("VyrArr");
    fresh->bit_register = cls("VyrBitRegister");
    fresh->duration_slot = cls("VyrDurationSlot");
    fresh->duration_arr = cls("VyrDurationArr");
    fresh->uint_slot = cls("VyrUintSlot");
    fresh->uint_arr = cls("VyrUintArr");
    fresh->scalar_expression = keep(std::move(scalar_expression));
    fresh->to_int = keep(std::move(to_int));
    fresh->variable_signature = keep(std::move(variable_signature));
    made = fresh;
    return *made;
}

// Whether the wrapper's class derives from `cls`: the wrappers are told by
// their classes, as the typing's marker classes are plain subclasses.
bool of_class(nb::handle wrapper, PyTypeObject* cls) { return PyType_IsSubtype(Py_TYPE(wrapper.ptr()), cls) != 0; }

// A width or size as a width: none below one. `read`: one that no index
// holds raises OverflowError; else it is clipped to the range of an index.
Py_ssize_t width_of(nb::handle size, bool raising) {
    const Py_ssize_t width = PyNumber_AsSsize_t(size.ptr(), raising ? PyExc_OverflowError : nullptr);
    if (width == -1 && PyErr_Occurred()) throw nb::python_error();
    return width > 0 ? width : 0;
}

// `terms` joined by `op` as a balanced tree, so that a wide register gives an
// expression of logarithmic depth for the SDK to hold and render.
nb::object join_balanced(std::vector<nb::object> terms, binaryfunc op) {
    while (terms.size() > 1) {
        std::vector<nb::object> joined;
        joined.reserve((terms.size() + 1) / 2);
        for (size_t i = 0; i + 1 < terms.size(); i += 2)
            joined.push_back(steal_or_throw(op(terms[i].ptr(), terms[i + 1].ptr())));
        if (terms.size() % 2) joined.push_back(std::move(terms.back()));
        terms = std::move(joined);
    }
    return std::move(terms.front());
}

// The value of a bit register over its cells: as a number the unsigned
// integer in which cell i weighs 2^i (to_int(c[0]) + (to_int(c[1]) << 1) + ...),
// for its truth whether any cell is set (c[0] | c[1] | ...). A register of no
// cells is the plain 0 or false.
nb::object register_value(const Held& h, nb::handle wrapper, Reading reading) {
    nb::object size_object = get_attr(wrapper, interned<"size">());
    Py_ssize_t size = PyNumber_AsSsize_t(size_object.ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    if (size <= 0) return reading == Reading::truth ? nb::object(nb::bool_(false)) : nb::object(nb::int_(0));
    nb::object method = get_attr(wrapper, interned<"get_single_index">());
    std::vector<nb::object> terms;
    terms.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        nb::object index = steal_or_throw(PyLong_FromSsize_t(i));
        nb::object cell = steal_or_throw(PyObject_CallOneArg(method.ptr(), index.ptr()));
        if (reading == Reading::number) {
            cell = steal_or_throw(PyObject_CallOneArg(h.to_int.ptr(), cell.ptr()));
            if (i > 0) cell = steal_or_throw(PyNumber_Lshift(cell.ptr(), index.ptr()));
        }
        terms.push_back(std::move(cell));
    }
    return join_balanced(std::move(terms), reading == Reading::truth ? PyNumber_Or : PyNumber_Add);
}

}  // namespace

bool is_scalar(nb::handle value) { return is_plain(value) || is_instance(value, held().scalar_expression); }

Base base_of_dtype(nb::handle dtype) {
    if (dtype.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) return Base::boolean;
    if (dtype.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) return Base::integer;
    return Base::real;
}

Base base_of(nb::handle value) {
    if (PyBool_Check(value.ptr())) return Base::boolean;
    if (PyLong_Check(value.ptr())) return Base::integer;
    if (PyFloat_Check(value.ptr())) return Base::real;
    if (is_instance(value, held().scalar_expression)) return base_of_dtype(get_attr(value, interned<"dtype">()));
    if (PyIndex_Check(value.ptr())) return Base::integer;
    return Base::none;
}

bool is_bit_value(nb::handle integer) {
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(integer.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && (number == 0 || number == 1);
}

Type held_type(nb::handle wrapper, Widths widths) {
    const Held& h = held();
    const bool read = widths == Widths::read;
    // An array's number of cells is its wrapper's; the type leaves it unknown.
    if (of_class(wrapper, h.duration_arr)) return Type{Base::duration, 0, 0};
    if (of_class(wrapper, h.duration_slot)) return Type::scalar(Base::duration);
    if (of_class(wrapper, h.bit_register)) {
        // A register of no bits is an array of none.
        const Py_ssize_t bits = width_of(get_attr(wrapper, interned<"size">()), read);
        return bits > 0 ? Type::scalar(Base::bit, bits) : Type{Base::bit, 0, 0};
    }
    if (of_class(wrapper, h.uint_arr))
        return Type{Base::unsigned_integer, read ? width_of(get_attr(wrapper, interned<"width">()), true) : 0, 0};
    if (of_class(wrapper, h.uint_slot))
        return Type::scalar(Base::unsigned_integer, read ? width_of(get_attr(wrapper, interned<"width">()), true) : 0);
    if (of_class(wrapper, h.arr)) return Type{base_of_dtype(get_attr(wrapper, interned<"dtype">())), 0, 0};
    if (of_class(wrapper, h.slot)) return Type::scalar(base_of_dtype(get_attr(wrapper, interned<"dtype">())));
    return Type{};
}

nb::object scalar_value(nb::handle expression, nb::handle value, nb::handle variables_db, Reading reading) {
    const Held& h = held();
    if (is_plain(value) || is_instance(value, h.scalar_expression)) return nb::borrow(value);
    nb::handle invalid_operand = shared_error(SharedError::invalid_operand);
    if (is_instance(expression, reinterpret_cast<PyObject*>(ast().identifier))) {
        nb::object name = get_attr(expression, interned<"name">());
        nb::object key = call(h.variable_signature, name);
        nb::object wrapper = steal_or_throw(PyObject_GetItem(variables_db.ptr(), key.ptr()));
        if (is_instance(wrapper, reinterpret_cast<PyObject*>(h.bit_register))) return register_value(h, wrapper, reading);
        raise_text(invalid_operand.ptr(), compose({nb::str("The array "), name,
                                                   nb::str(" cannot be used as a value; only a bit register (bit[n]) "
                                                           "reads as a number. Index one of its cells instead.")}));
    }
    raise_text(invalid_operand.ptr(), compose({nb::str("Only a scalar can be used as a value, got "), value,
                                               nb::str(" from "), expression}));
}

nb::object logical_not(nb::handle value) {
    if (is_plain(value)) return nb::bool_(!truth(value));
    if (is_instance(value, held().scalar_expression) &&
        compare(get_attr(value, interned<"dtype">()), reinterpret_cast<PyObject*>(&PyBool_Type), Py_EQ))
        return steal_or_throw(PyNumber_Invert(value.ptr()));
    nb::object zero = nb::int_(0);
    return steal_or_throw(PyObject_RichCompare(value.ptr(), zero.ptr(), Py_EQ));
}

const char* holding(Base base, bool plural) {
    switch (base) {
        case Base::boolean: return plural ? "booleans (bool or bit)" : "a boolean (bool or bit)";
        case Base::integer: return plural ? "integers (int or uint)" : "an integer (int or uint)";
        default: return plural ? "reals (float, or durations in clock cycles)"
                               : "a real (float, or a duration in clock cycles)";
    }
}

nb::object bits_of(nb::handle count) {
    nb::object one = nb::int_(1);
    return compose({count, nb::str(compare(count, one, Py_EQ) ? " bit" : " bits")});
}

}  // namespace corvane::native::language
