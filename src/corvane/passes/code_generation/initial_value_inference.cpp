// How a declared classical variable is held in the vyr program: a scalar or a
// one-dimensional array wrapper, of booleans, integers or fixed-point numbers.
#include "corvane/native/source_text.h"
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Handles that the module's initialisation fills once and the functions above read on every call.
// The AST classes and the wrapper factories are kept here so that typing a declaration needs no
// new import. The three error classes are stored last, once they are built.
struct ModuleState {
    nb::handle sdk;  // vk.vyr, whose `fixed` is read at each use
    nb::handle vyr_slot;
    nb::handle vyr_arr;
    nb::handle vyr_bit_register;
    nb::handle vyr_duration_slot, vyr_duration_arr, vyr_uint_slot, vyr_uint_arr;
    nb::handle bit_type, bool_type, int_type, uint_type, float_type, array_type, integer_literal;
    nb::handle unsupported_type;
    nb::handle unsupported_array;
    nb::handle invalid_array_size;
} state;

// --- errors -------------------------------------------------------------------
// The base error keeps the host's text of its arguments: the name alone.

nb::object unsupported_type_text(nb::handle self) {
    // The type is shown by its class and not by its source text. For example: "When declaring 'x'
    // got type <class '...StringType'> which is not supported."
    return compose({nb::str("When declaring '"), get_attr(self, "name"_id), nb::str("' got type "),
                    get_attr(self, "node_type"_id).type(), nb::str(" which is not supported.")});
}

nb::object invalid_array_size_text(nb::handle self) {
    return compose({nb::str("When declaring '"), get_attr(self, "name"_id), nb::str("' got size of "),
                    get_attr(self, "array_size"_id),
                    nb::str(", Array size currently supports only literal integers.")});
}

nb::object unsupported_array_text(nb::handle self) {
    nb::object name = get_attr(self, "name"_id);
    nb::object node_type = get_attr(self, "node_type"_id);
    nb::object dimensions = nb::getattr(node_type, "dimensions", nb::none());
    // A missing `dimensions`, or one whose length cannot be taken, counts as -1. The pending error
    // is cleared so that the message can still be built and say "unknown".
    Py_ssize_t count = dimensions.is_none() ? -1 : PyObject_Length(dimensions.ptr());
    if (count < 0) PyErr_Clear();
    // This branch covers both several dimensions and an unknown count. Only a count of exactly 1
    // goes on to the checks of the element type.
    if (count != 1)
        return compose({nb::str("When declaring '"), name, nb::str("' got an array of "),
                        count < 0 ? nb::object(nb::str("unknown")) : nb::object(nb::int_(count)),
                        nb::str(" dimensions; only one-dimensional arrays are supported.")});
    nb::object base = nb::getattr(node_type, "base_type", nb::none());
    // A sized bit element is shown as the program wrote it, so the message points at the `bit[n]`
    // inside the array.
    if (is_instance(base, state.bit_type) && !nb::getattr(base, "size", nb::none()).is_none())
        return compose({nb::str("When declaring '"), name, nb::str("' got an array of "), node_source(base),
                        nb::str(", but an array's cell holds one bit: declare an array[bit, n] or a bit register.")});
    return compose({nb::str("When declaring '"), name, nb::str("' got an array of "), base.type(),
                    nb::str(", but arrays hold only int, uint, float, bool, bit, duration or stretch values.")});
}

// The error is built with the name and the offending node or type, then raised. Since this never
// returns, callers need no return value after calling it.
[[noreturn]] void raise_new(nb::handle error_class, nb::handle name, nb::handle detail) {
    raise_error(call(error_class, name, detail));
}

// --- typing -------------------------------------------------------------------

nb::handle bool_dtype() { return nb::handle(reinterpret_cast<PyObject*>(&PyBool_Type)); }
nb::handle int_dtype() { return nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type)); }
nb::object fixed_dtype() { return get_attr(state.sdk, "fixed"_id); }

bool is_either(nb::handle node, nb::handle a, nb::handle b) {
    return is_instance(node, a) || is_instance(node, b);
}

// Whether a `bit` type's size is absent or the literal 1.
bool is_one_bit(nb::handle size) {
    // A `bit` with no size is one bit.
    if (size.is_none()) return true;
    if (!is_instance(size, state.integer_literal)) return false;
    // The literal's value is compared with Python equality, so 1 passes and 2 fails. A comparison
    // that itself fails gives -1, and check_status raises on it.
    int one = PyObject_RichCompareBool(get_attr(size, "value"_id).ptr(), nb::int_(1).ptr(), Py_EQ);
    check_status(one);
    return one != 0;
}

// The declared width of a `uint[n]`, or 0 where none is written as a literal
// of at least one bit: such an unsigned integer is held like any integer.
nb::object unsigned_width(nb::handle node_type) {
    // The result is an empty object rather than None, so callers test it with is_valid. For
    // example, `uint[8]` gives 8, while `uint[0]`, `uint[n]` and `int[8]` all give an empty
    // object.
    if (!is_instance(node_type, state.uint_type)) return nb::object();
    nb::object size = nb::getattr(node_type, "size", nb::none());
    if (!is_instance(size, state.integer_literal)) return nb::object();
    nb::object width = get_attr(size, "value"_id);
    nb::object one = nb::int_(1);
    int below_one = PyObject_RichCompareBool(width.ptr(), one.ptr(), Py_LT);
    check_status(below_one);
    return below_one ? nb::object() : width;
}

// The checks run in a fixed order: the dimension count, then a literal size, then a size of at
// least 1, and only then the element type. For example, `array[float, 4]` becomes a VyrArr of
// `fixed` with 4 cells. `array[int, 0]` raises InvalidArraySizeException with the dimension node.
nb::object array_of(nb::handle name, nb::handle node_type) {
    nb::object dimensions = get_attr(node_type, "dimensions"_id);
    Py_ssize_t count = PyObject_Length(dimensions.ptr());
    // A length of -1 means Python has already set an error, which is propagated as it stands.
    if (count < 0) throw nb::python_error();
    if (count != 1) raise_new(state.unsupported_array, name, node_type);
    nb::object dimension = steal_or_throw(PySequence_GetItem(dimensions.ptr(), 0));
    if (!is_instance(dimension, state.integer_literal)) raise_new(state.invalid_array_size, name, dimension);
    nb::object size = get_attr(dimension, "value"_id);
    nb::object one = nb::int_(1);
    int below_one = PyObject_RichCompareBool(size.ptr(), one.ptr(), Py_LT);
    check_status(below_one);
    // A size of 0 or below is refused with the same error as a non-literal size.
    if (below_one) raise_new(state.invalid_array_size, name, dimension);

    nb::object base = get_attr(node_type, "base_type"_id);
    // A `uint` element with a literal width gets the width as a fourth argument. Every other `int`
    // or `uint` element is held as a plain integer array.
    if (is_either(base, state.int_type, state.uint_type)) {
        nb::object width = unsigned_width(base);
        if (width.is_valid()) return nb::handle(state.vyr_uint_arr)(name, int_dtype(), size, width);
        return nb::handle(state.vyr_arr)(name, int_dtype(), size);
    }
    if (language::is_duration_type(base)) return nb::handle(state.vyr_duration_arr)(name, fixed_dtype(), size);
    if (is_instance(base, state.float_type)) return nb::handle(state.vyr_arr)(name, fixed_dtype(), size);
    // Bit and bool cells are both stored with Python's `bool` as their dtype.
    if (is_either(base, state.bit_type, state.bool_type)) {
        // Each cell holds one bit: `bit[n]` cells would keep only their lowest bit.
        if (is_instance(base, state.bit_type) && !is_one_bit(get_attr(base, "size"_id)))
            raise_new(state.unsupported_array, name, node_type);
        return nb::handle(state.vyr_arr)(name, bool_dtype(), size);
    }
    // Any other element type, such as a complex or an angle node, ends here.
    raise_new(state.unsupported_array, name, node_type);
}

// A scalar type maps to a slot, and an array type is delegated to array_of. The wrapper is created
// here but not declared.
nb::object get_variable_to_init(nb::handle name, nb::handle node_type) {
    require_str(name, "name");
    if (is_either(node_type, state.bit_type, state.bool_type)) {
        // Only a bit register carries a width; a BoolType node has no `size`.
        nb::object size = find_attr(node_type, "size"_id);
        if (size.is_valid() && !size.is_none()) {
            // A register's width must be a literal. Its value is passed on as it stands.
            if (!is_instance(size, state.integer_literal)) raise_new(state.invalid_array_size, name, size);
            // A register, unlike `array[bool, n]`: it reads as a number when used as a value.
            return nb::handle(state.vyr_bit_register)(name, bool_dtype(), get_attr(size, "value"_id));
        }
        return nb::handle(state.vyr_slot)(name, bool_dtype());
    }
    if (is_either(node_type, state.int_type, state.uint_type)) {
        nb::object width = unsigned_width(node_type);
        if (width.is_valid()) return nb::handle(state.vyr_uint_slot)(name, int_dtype(), width);
        return nb::handle(state.vyr_slot)(name, int_dtype());
    }
    // Durations are checked before floats and are held as fixed-point duration slots.
    if (language::is_duration_type(node_type)) return nb::handle(state.vyr_duration_slot)(name, fixed_dtype());
    if (is_instance(node_type, state.float_type)) return nb::handle(state.vyr_slot)(name, fixed_dtype());
    if (is_instance(node_type, state.array_type)) return array_of(name, node_type);
    // Every type not matched above reaches this line, so the function never falls off its end.
    raise_new(state.unsupported_type, name, node_type);
}

}  // namespace

// The state must be filled before any exported function runs, and the error classes must exist
// before get_variable_to_init can raise them.
CORVANE_MODULE(initial_value_inference, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.vyr_slot", {"VyrSlot", "VyrArr"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "vk", {"vyr"});
    nb::object vyr_slot = import_module("corvane.vyr_slot");
    nb::object ast = import_module("openqasm3.ast");
    state.sdk = keep(import_module("vk.vyr"));
    state.vyr_slot = keep(vyr_slot.attr("VyrSlot"));
    state.vyr_arr = keep(vyr_slot.attr("VyrArr"));
    state.vyr_bit_register = keep(vyr_slot.attr("VyrBitRegister"));
    state.vyr_duration_slot = keep(vyr_slot.attr("VyrDurationSlot"));
    state.vyr_duration_arr = keep(vyr_slot.attr("VyrDurationArr"));
    state.vyr_uint_slot = keep(vyr_slot.attr("VyrUintSlot"));
    state.vyr_uint_arr = keep(vyr_slot.attr("VyrUintArr"));
    state.bit_type = keep(ast.attr("BitType"));
    state.bool_type = keep(ast.attr("BoolType"));
    state.int_type = keep(ast.attr("IntType"));
    state.uint_type = keep(ast.attr("UintType"));
    state.float_type = keep(ast.attr("FloatType"));
    state.array_type = keep(ast.attr("ArrayType"));
    state.integer_literal = keep(ast.attr("IntegerLiteral"));

    // Any classical type node of the syntax tree.
    m.attr("InitType") = ast.attr("ClassicalType");

    // The shared base of the three declaration errors. Its constructor takes only the name.
    nb::handle base = keep(build_error_class(m, {nb::handle(PyExc_Exception)}, {
        .name = "UnsupportedDeclarationException",
        .doc = "A declaration that has no vyr variable to stand for it.",
        .init = "__init__(self, name: str) -> None",
        .init_doc = "Holds the declared name.",
        .exact_texts = true,
    }));
    // The text functions read the attributes `name`, `node_type` and `array_size`. These are the
    // parameter names in each `init` signature, so renaming one breaks its message.
    state.unsupported_type = keep(build_error_class(m, {base}, {
        .name = "UnsupportedTypeException",
        .doc = "A declaration of a type that vyr variables cannot have.",
        .init = "__init__(self, name: str, node_type: InitType) -> None",
        .init_doc = "Holds the name and the declared type.",
        .text = unsupported_type_text,
        .exact_texts = true,
    }));
    state.unsupported_array = keep(build_error_class(m, {base}, {
        .name = "UnsupportedArrayException",
        .doc = "An array of several dimensions, or of a type that vyr arrays cannot hold.",
        .init = "__init__(self, name: str, node_type: InitType) -> None",
        .init_doc = "Holds the name and the declared array type.",
        .text = unsupported_array_text,
        .exact_texts = true,
    }));
    state.invalid_array_size = keep(build_error_class(m, {base}, {
        .name = "InvalidArraySizeException",
        .doc = "A declared size that is not a literal integer, or one below 1.",
        .init = "__init__(self, name: str, array_size: ast.Expression) -> None",
        .init_doc = "Holds the name and the size node.",
        .text = invalid_array_size_text,
        .exact_texts = true,
    }));

    // A call with a non-text name is refused by require_str before any type is examined.
    def_function(m, "get_variable_to_init(name: str, node_type: InitType) -> VyrSlot[typing.Any] | VyrArr[typing.Any]",
                 get_variable_to_init, "A new, undeclared wrapper for a variable of that name and declared type.",
                 "name"_arg, "node_type"_arg);
}
