/*
 * Infers the static type of expression nodes and converts runtime values to integers, reals or
 * booleans. `type_of` dispatches on the node's exact class and recurses through index, binary,
 * unary, call and array-literal nodes, while `binary_result` and `arithmetic` apply the promotion
 * rules. Names get their types from the caller's NameTypes callback, and calls are typed only when
 * Calls is not untyped. A default `Type{}` stands for a type that cannot be told. `converted`
 * handles plain Python numbers itself and passes SDK scalar expressions to the SDK's Cast
 * functions, which are looked up once and kept for the process.
 */
#include "corvane/native/language/types.h"

#include <algorithm>

#include "corvane/native/errors.h"
#include "corvane/native/language/ast.h"
#include "corvane/native/machine_integer.h"
#include "corvane/native/python.h"
#include "corvane/native/tree_walk.h"

namespace corvane::native::language {

namespace {

// The value of an integer literal node that is a positive size, or 0.
Py_ssize_t literal_size(nb::handle size) {
    // Only an exact integer literal counts, so a size given by any other expression reads as 0, an
    // unknown width.
    if (!is_exactly(size, ast().integer_literal)) return 0;
    nb::object value = get_attr(size, interned<"value">());
    if (!PyLong_CheckExact(value.ptr())) return 0;
    const Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    // A literal too large for Py_ssize_t gives -1 with an error set; the error is cleared, and the
    // -1 then becomes 0 below, so an oversized size reads as unknown instead of raising.
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n > 0 ? n : 0;
}

Py_ssize_t declared_width(nb::handle type_node) {
    // A type node without a `size` attribute reads as None, which gives 0.
    return literal_size(nb::getattr(type_node, interned<"size">(), nb::none()));
}

Base numeric_base(const Type& type) { return type.is_array() ? Base::none : type.base; }

// The arithmetic conversions of two numbers: a real wins, then an unsigned
// integer; bools and bits compute as integers.
Type arithmetic(const Type& lhs, const Type& rhs) {
    // For example, int plus a name of unknown type gives `Type{}`, while float plus that name
    // gives real.
    const Base l = numeric_base(lhs), r = numeric_base(rhs);
    if (l == Base::none || r == Base::none) {
        // One operand of unknown type: a real one still makes the result real.
        if (l == Base::real || r == Base::real) return Type::scalar(Base::real);
        return Type{};
    }
    // A duration or stretch reaching this point, e.g. as an operand of modulo, has no arithmetic
    // type.
    if (l == Base::duration || l == Base::stretch || r == Base::duration || r == Base::stretch) return Type{};
    if (l == Base::real || r == Base::real) return Type::scalar(Base::real);
    if (l == Base::unsigned_integer || r == Base::unsigned_integer)
        return Type::scalar(Base::unsigned_integer, std::max(lhs.width, rhs.width));
    // The widths of signed operands are dropped: int[8] + int[8] gives an integer of no width.
    return Type::scalar(Base::integer);
}

// A duration, or a name of an array of them, as an operand of arithmetic.
bool is_time(const Type& type) { return type.holds_durations(); }

Type array_literal_type(nb::handle literal, const NameTypes& names, Calls calls) {
    nb::object values = get_attr(literal, interned<"values">());
    // An empty list of values, or values that are not a list, give no type.
    if (!PyList_CheckExact(values.ptr()) || PyList_GET_SIZE(values.ptr()) == 0) return Type{};
    // The cells of one array are all of the kind of its first.
    nb::object first = nb::borrow(PyList_GET_ITEM(values.ptr(), 0));
    Type cell = type_of(first, names, calls);
    // A nested literal gives no type, so only one dimension is ever counted.
    if (cell.is_array()) return Type{};
    // For example, {1, 2, 3} types as integer with 3 cells.
    cell.cells = PyList_GET_SIZE(values.ptr());
    return cell;
}

bool called_is(nb::handle called, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (PyUnicode_CompareWithASCIIString(called.ptr(), name) == 0) return true;
    return false;
}

Type call_type(nb::handle call, const NameTypes& names, Calls calls) {
    if (calls == Calls::untyped) return Type{};
    // The call's `name` is itself a node whose own `name` holds the string; if it lacks one, None
    // fails the string check below.
    nb::object called = nb::getattr(get_attr(call, interned<"name">()), interned<"name">(), nb::none());
    if (!PyUnicode_Check(called.ptr())) return Type{};
    if (called_is(called, {"sqrt", "exp", "log", "sin", "cos", "tan", "arccos", "arcsin", "arctan"}))
        return Type::scalar(Base::real);
    if (called_is(called, {"ceiling", "floor"})) return Type::scalar(Base::integer);
    // mod and pow are real if any argument is real, and integer otherwise: pow(2, 0.5) is real,
    // mod(7, 3) is integer.
    if (called_is(called, {"mod", "pow"})) {
        nb::object arguments = get_attr(call, interned<"arguments">());
        if (!PyList_Check(arguments.ptr())) return Type{};
        // The loop runs over a fresh list made by PySequence_List, not over the node's own list.
        nb::object items = steal_or_throw(PySequence_List(arguments.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (type_of(PyList_GET_ITEM(items.ptr(), i), names, calls).is_real()) return Type::scalar(Base::real);
        return Type::scalar(Base::integer);
    }
    // Any other function, such as one the program defines, has no type.
    return Type{};
}

Type unary_type(nb::handle expression, const NameTypes& names, Calls calls) {
    const UnaryOp op = unary_op_of(expression);
    const Type operand = type_of(get_attr(expression, interned<"expression">()), names, calls);
    switch (op) {
        // Negation keeps the operand's type, a duration or an unknown type included.
        case UnaryOp::negate: return operand;
        case UnaryOp::logical_not: return Type::scalar(Base::boolean);
        // Bitwise complement is typed only on integral operands.
        case UnaryOp::complement: return operand.is_integral() ? operand : Type{};
        case UnaryOp::count: break;
    }
    return Type{};
}

}  // namespace

// PyObject_TypeCheck accepts subclasses of the type classes. bool, duration and stretch carry no
// width; bit, int, uint and float take theirs from `size`, with 0 when it is absent or not a
// positive literal.
Type Type::declared(nb::handle type_node) {
    const Ast& a = ast();
    auto is = [&](PyTypeObject* cls) { return PyObject_TypeCheck(type_node.ptr(), cls) != 0; };
    if (is(a.bool_type)) return scalar(Base::boolean);
    if (is(a.bit_type)) return scalar(Base::bit, declared_width(type_node));
    if (is(a.int_type)) return scalar(Base::integer, declared_width(type_node));
    if (is(a.uint_type)) return scalar(Base::unsigned_integer, declared_width(type_node));
    if (is(a.float_type)) return scalar(Base::real, declared_width(type_node));
    if (is(a.duration_type)) return scalar(Base::duration);
    if (is(a.stretch_type)) return scalar(Base::stretch);
    if (is(a.array_type)) {
        Type cell = declared(get_attr(type_node, interned<"base_type">()));
        if (cell.is_array()) return Type{};
        nb::object dimensions = get_attr(type_node, interned<"dimensions">());
        cell.cells = 0;
        if (PyList_CheckExact(dimensions.ptr()) && PyList_GET_SIZE(dimensions.ptr()) > 0)
            cell.cells = literal_size(nb::borrow(PyList_GET_ITEM(dimensions.ptr(), 0)));
        return cell;
    }
    return Type{};
}

Type Type::element() const {
    // Indexing an array gives the base and width of its cells.
    if (is_array()) return Type{base, width, -1};
    // Indexing a bit register gives a single bit of no width.
    if (is_bit_register()) return scalar(Base::bit);
    // A name known only to hold durations, of a shape not told: so does its cell.
    if (holds_durations()) return *this;
    return Type{};
}

Type binary_result(BinaryOp op, const Type& lhs, const Type& rhs) {
    switch (op) {
        case BinaryOp::greater:
        case BinaryOp::less:
        case BinaryOp::greater_equal:
        case BinaryOp::less_equal:
        case BinaryOp::equal:
        case BinaryOp::not_equal:
        case BinaryOp::logical_and:
        // Comparisons and logical operators give a boolean whatever their operands, unknown ones
        // included.
        case BinaryOp::logical_or: return Type::scalar(Base::boolean);
        case BinaryOp::add:
        case BinaryOp::subtract:
        case BinaryOp::multiply:
            // A duration with anything: a duration, which translation refuses
            // where the other operand is no number it takes.
            if (is_time(lhs) || is_time(rhs)) return Type::scalar(Base::duration);
            return arithmetic(lhs, rhs);
        case BinaryOp::divide:
            // 100ns / 2 gives a duration, 100ns / 50ns gives a real, and a number divided by a
            // duration has no type.
            if (is_time(lhs)) return is_time(rhs) ? Type::scalar(Base::real) : Type::scalar(Base::duration);
            if (is_time(rhs)) return Type{};
            return arithmetic(lhs, rhs);
        case BinaryOp::modulo:
        // A duration operand here reaches `arithmetic`, which gives no type for it.
        case BinaryOp::power: return arithmetic(lhs, rhs);
        case BinaryOp::bit_and:
        case BinaryOp::bit_or:
        case BinaryOp::bit_xor: {
            if (!lhs.is_integral() || !rhs.is_integral()) return Type{};
            // Only bit-register operands pass their width; any other integral operand passes 0.
            const Py_ssize_t width = register_width(op, lhs.is_bit_register() ? lhs.width : 0,
                                                    rhs.is_bit_register() ? rhs.width : 0);
            // bit[4] & int gives bit[4], since bit_and keeps the one known width; bit[4] | int
            // gives width 0 and falls through to `arithmetic`.
            if (width > 0) return Type::scalar(Base::bit, width);
            return arithmetic(lhs, rhs);
        }
        case BinaryOp::left_shift:
        // A shift keeps the type of its left operand, whatever the right one is.
        case BinaryOp::right_shift: return lhs.is_integral() ? lhs : Type{};
        case BinaryOp::count: break;
    }
    return Type{};
}

// Width of a bitwise result over register widths, with 0 for an operand that is not a register.
// For example, bit[4] & bit[8] gives 4, bit[4] | bit[8] gives 8, bit[4] ^ int gives 0, and a shift
// always gives the left width.
Py_ssize_t register_width(BinaryOp op, Py_ssize_t left, Py_ssize_t right) {
    switch (op) {
        case BinaryOp::left_shift:
        case BinaryOp::right_shift: return left;
        case BinaryOp::bit_and: return left && right ? std::min(left, right) : std::max(left, right);
        case BinaryOp::bit_or:
        case BinaryOp::bit_xor: return left && right ? std::max(left, right) : 0;
        default: return 0;
    }
}

Type type_of(nb::handle expression, const NameTypes& names, Calls calls) {
    // Each nested level of the tree takes one guarded recursion, so a very deep expression raises
    // instead of overflowing the C stack.
    RecursionLimitGuard guard(" while typing an expression");
    const Ast& a = ast();
    // The class must match exactly, so a subclass of any of these node classes has no type.
    PyTypeObject* kind = Py_TYPE(expression.ptr());
    if (kind == a.integer_literal) return Type::scalar(Base::integer);
    if (kind == a.float_literal) return Type::scalar(Base::real);
    if (kind == a.boolean_literal) return Type::scalar(Base::boolean);
    if (kind == a.duration_literal) return Type::scalar(Base::duration);
    if (kind == a.bitstring_literal) {
        // A width that is not an index raises; with no exception given, an overflowing width is
        // clipped instead, and a width that is not positive becomes 0.
        const Py_ssize_t width = PyNumber_AsSsize_t(get_attr(expression, interned<"width">()).ptr(), nullptr);
        if (width == -1 && PyErr_Occurred()) throw nb::python_error();
        return Type::scalar(Base::bit, width > 0 ? width : 0);
    }
    if (kind == a.identifier) {
        // Without a NameTypes callback, every name has no type.
        if (!names) return Type{};
        nb::object name = get_attr(expression, interned<"name">());
        return PyUnicode_Check(name.ptr()) ? names(name) : Type{};
    }
    // One level of indexing takes one step into the collection's type, as given by `element`.
    if (kind == a.index_expression) return type_of(get_attr(expression, interned<"collection">()), names, calls).element();
    if (kind == a.binary_expression) {
        const BinaryOp op = binary_op_of(expression);
        // An operator that is not known gives no type, and its operands are not typed at all.
        if (op == BinaryOp::count) return Type{};
        const Type lhs = type_of(get_attr(expression, interned<"lhs">()), names, calls);
        const Type rhs = type_of(get_attr(expression, interned<"rhs">()), names, calls);
        return binary_result(op, lhs, rhs);
    }
    if (kind == a.unary_expression) return unary_type(expression, names, calls);
    if (kind == a.cast) {
        // A cast converts numbers only: what another cast gives is of no type.
        const Type target = Type::declared(get_attr(expression, interned<"type">()));
        return target.is_number() ? target : Type{};
    }
    if (kind == a.function_call) return call_type(expression, names, calls);
    if (kind == a.array_literal) return array_literal_type(expression, names, calls);
    return Type{};
}

bool is_duration_valued(nb::handle expression, const NameTypes& names) {
    // Calls are left untyped here, so a call never makes an expression duration-valued.
    return type_of(expression, names, Calls::untyped).holds_durations();
}

bool is_real_valued(nb::handle expression, const NameTypes& names, Calls calls) {
    return type_of(expression, names, calls).is_real();
}

// Walks the whole subtree and is true when any duration literal, or any name holding durations,
// appears anywhere in it, even inside a cast or a call argument. This differs from
// `is_duration_valued`, which types only the expression's result.
bool mentions_duration(nb::handle expression, const NameTypes& names) {
    RecursionLimitGuard guard(" while typing an expression");
    const Ast& a = ast();
    if (is_exactly(expression, a.duration_literal)) return true;
    if (is_exactly(expression, a.identifier)) {
        if (!names) return false;
        nb::object name = get_attr(expression, interned<"name">());
        return PyUnicode_Check(name.ptr()) && names(name).holds_durations();
    }
    // Leaves that are not nodes, such as strings or numbers, have no children to search.
    if (!tree::is_node(expression)) return false;
    return tree::any_child(expression,
                           [&](nb::handle, nb::handle child) { return mentions_duration(child, names); });
}

namespace {

// The SDK's conversions and its scalar expression class, kept for the life of
// the process once the first conversion has looked them up.
struct Sdk {
    nb::handle scalar_expression;
    nb::handle to_int, to_fixed, to_bool;
};

const Sdk& sdk() {
    static const Sdk* made = nullptr;  // one per process: only the main interpreter imports the package
    // `made` is set only after every lookup has succeeded, so an import that raises leaves it
    // null, and the next call looks everything up again.
    if (made) return *made;
    nb::object cast = import_attr("vk.vyr", "Cast");
    nb::object scalar_expression = import_attr("vk.vyr._expressions", "VyrScalarExpression");
    auto* fresh = new Sdk();  // lives as long as the process
    fresh->scalar_expression = keep(scalar_expression);
    fresh->to_int = keep(nb::getattr(cast, "to_int"));
    fresh->to_fixed = keep(nb::getattr(cast, "to_fixed"));
    fresh->to_bool = keep(nb::getattr(cast, "to_bool"));
    made = fresh;
    return *made;
}

// True only for an SDK scalar expression whose `dtype` compares equal to `dtype`; an error raised
// by that comparison propagates through `check_status`.
bool scalar_of_dtype(const Sdk& s, nb::handle value, PyTypeObject* dtype) {
    if (!is_instance(value, s.scalar_expression)) return false;
    nb::object actual = get_attr(value, interned<"dtype">());
    int equal = PyObject_RichCompareBool(actual.ptr(), reinterpret_cast<PyObject*>(dtype), Py_EQ);
    check_status(equal);
    return equal != 0;
}

bool scalar_is_fixed(const Sdk& s, nb::handle value) {
    if (!is_instance(value, s.scalar_expression)) return false;
    nb::object method = get_attr(value, interned<"is_fixed">());
    // The expression itself tells whether it is fixed-point, through its `is_fixed` method.
    return truth(steal_or_throw(PyObject_CallNoArgs(method.ptr())));
}

nb::object call_cast(nb::handle function, nb::handle value) {
    return steal_or_throw(PyObject_CallOneArg(function.ptr(), value.ptr()));
}

}  // namespace

// Plain numbers are converted directly in Python. An SDK scalar already of the target kind is
// returned unchanged, and any other value goes to the matching SDK Cast function.
nb::object converted(nb::handle value, Conversion to) {
    const Sdk& s = sdk();
    // bool is a kind of int, so the two checks cover the three plain kinds.
    const bool plain = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    switch (to) {
        case Conversion::integer:
            if (plain) {
                // PyNumber_Long truncates a float toward zero, e.g. 2.7 gives 2, and raises on
                // infinity or NaN.
                nb::object integer = steal_or_throw(PyNumber_Long(value.ptr()));
                // A real converts to the machine's integer, which holds no more.
                if (PyFloat_Check(value.ptr()) && machine_integer::beyond(integer)) {
                    nb::object text = machine_integer::beyond_text(
                        compose({nb::str("The integer part of "), repr_of(value)}));
                    raise_text(PyExc_OverflowError, text);
                }
                return integer;
            }
            if (scalar_of_dtype(s, value, &PyLong_Type)) return nb::borrow(value);
            return call_cast(s.to_int, value);
        case Conversion::real:
            if (plain) return steal_or_throw(PyNumber_Float(value.ptr()));
            if (scalar_is_fixed(s, value)) return nb::borrow(value);
            return call_cast(s.to_fixed, value);
        case Conversion::boolean:
            // The result follows Python truth, e.g. 0.0 gives False and -3 gives True.
            if (plain) return nb::bool_(truth(value));
            if (scalar_of_dtype(s, value, &PyBool_Type)) return nb::borrow(value);
            return call_cast(s.to_bool, value);
    }
    // Reached only by a Conversion outside the three cases, which gets the value back unchanged.
    return nb::borrow(value);
}

// Types the declared node with `Type::declared`, so an unrecognised type node is never a duration.
bool is_duration_type(nb::handle type_node) { return Type::declared(type_node).is_duration(); }

bool holds_durations(nb::handle type_node) { return Type::declared(type_node).holds_durations(); }

}  // namespace corvane::native::language
