/*
 * Classifies OpenQASM 3 expression trees from the openqasm3 package by the kind of value they
 * yield: whether it is a duration, and whether it is a real, integer or unknown number. It also
 * converts runtime values to integer, real or boolean. Each public reading first fetches the
 * cached ast classes and operator members through classes(), then walks the tree recursively,
 * matching node classes by exact type. Callers pass NameTest and NameNumber callbacks that answer
 * for identifiers, so the walk keeps no symbol table of its own. Conversions use a second cache,
 * sdk(), holding the SDK's cast functions and its scalar expression class.
 */
#include "corvane/native/typing.h"

#include "corvane/native/python.h"
#include "corvane/native/tree_walk.h"

namespace corvane::native::typing {

namespace {

// Arithmetic first, then the operators that give a truth value, then bitwise operators and shifts.
enum Binary { ADD, SUB, MUL, DIV, MOD, POW, GT, LT, GE, LE, EQ, NE, AND, OR, BIT_OR, BIT_XOR, BIT_AND, LSHIFT,
              RSHIFT, BINARY };
// Indexed by Binary, so the symbols must stay in the enum's order, with BINARY as the count that
// sizes this table and Classes::binary; each symbol is looked up as a key of the ast
// BinaryOperator enum.
constexpr const char* BINARY_SYMBOLS[BINARY] = {"+",  "-",  "*",  "/",  "%", "**", ">", "<",  ">=", "<=",
                                                "==", "!=", "&&", "||", "|", "^",  "&", "<<", ">>"};

// The ast classes and operators the readings test: kept for the life of the
// process once the module's first reading has looked them up. A module
// imports openqasm3 before it reads, so making them calls no code that could
// let another thread in half way.
struct Classes {
    // Node classes are held as type pointers because is() compares exact types, while the type
    // classes below are held as handles because they are tested with is_instance, which also
    // accepts subclasses.
    PyTypeObject *duration_literal, *float_literal, *integer_literal, *boolean_literal, *bitstring_literal,
        *identifier, *index_expression, *binary_expression, *unary_expression, *array_literal, *cast,
        *function_call;
    nb::handle float_type, int_type, uint_type, bool_type, bit_type, duration_type, stretch_type, array_type;
    // Holds the operator members in Binary order, so the index binary_of returns can be compared
    // with Binary values.
    nb::handle binary[BINARY];
    nb::handle minus, logical_not, complement;
};

PyTypeObject* type_of(nb::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }

const Classes& classes() {
    // made is set only after every lookup has succeeded, so a failed import or missing attribute
    // raises, leaves made null, and a later call starts over.
    static const Classes* made = nullptr;
    if (made) return *made;
    nb::object ast = import_module("openqasm3.ast");
    auto* fresh = new Classes();  // lives as long as the process
    auto kept = [&](const char* name) { return keep(nb::getattr(ast, name)); };
    fresh->duration_literal = type_of(kept("DurationLiteral"));
    fresh->float_literal = type_of(kept("FloatLiteral"));
    fresh->integer_literal = type_of(kept("IntegerLiteral"));
    fresh->boolean_literal = type_of(kept("BooleanLiteral"));
    fresh->bitstring_literal = type_of(kept("BitstringLiteral"));
    fresh->identifier = type_of(kept("Identifier"));
    fresh->index_expression = type_of(kept("IndexExpression"));
    fresh->binary_expression = type_of(kept("BinaryExpression"));
    fresh->unary_expression = type_of(kept("UnaryExpression"));
    fresh->array_literal = type_of(kept("ArrayLiteral"));
    fresh->cast = type_of(kept("Cast"));
    fresh->function_call = type_of(kept("FunctionCall"));
    fresh->float_type = kept("FloatType");
    fresh->int_type = kept("IntType");
    fresh->uint_type = kept("UintType");
    fresh->bool_type = kept("BoolType");
    fresh->bit_type = kept("BitType");
    fresh->duration_type = kept("DurationType");
    fresh->stretch_type = kept("StretchType");
    fresh->array_type = kept("ArrayType");
    nb::object binary_operator = nb::getattr(ast, "BinaryOperator");
    // Subscripting the enum by each symbol in Binary order keeps binary[i] lined up with enum
    // value i.
    for (int i = 0; i < BINARY; ++i) fresh->binary[i] = keep(binary_operator[BINARY_SYMBOLS[i]]);
    nb::object unary_operator = nb::getattr(ast, "UnaryOperator");
    fresh->minus = keep(unary_operator["-"]);
    fresh->logical_not = keep(unary_operator["!"]);
    fresh->complement = keep(unary_operator["~"]);
    made = fresh;
    return *made;
}

// Exact type, not isinstance: a subclass of an ast node class matches none of the tests below and
// falls through to their default answers.
bool is(nb::handle node, PyTypeObject* type) { return Py_IS_TYPE(node.ptr(), type); }

// The position of a binary operator among those the readings know, or -1.
// Enum members are singletons, so identity tells.
int binary_of(const Classes& c, nb::handle node) {
    nb::object op = get_attr(node, interned<"op">());
    for (int i = 0; i < BINARY; ++i)
        if (op.is(c.binary[i])) return i;
    return -1;
}

bool is_minus(const Classes& c, nb::handle node) { return get_attr(node, interned<"op">()).is(c.minus); }

// An empty test means no name counts, and a name that is not a str is rejected before the test
// sees it.
bool name_is(const NameTest& test, nb::handle identifier) {
    if (!test) return false;
    nb::object name = get_attr(identifier, interned<"name">());
    return PyUnicode_Check(name.ptr()) && test(name);
}

// Accepts duration literals, names the test accepts, cells of such names, negation, and the four
// arithmetic operators. For +, - and * one duration side is enough, so `d * 2` is a duration. For
// / only a duration divided by a non-duration is, so `d / 2` is one while `d1 / d2` and `2 / d`
// are not.
bool duration_valued(const Classes& c, nb::handle expression, const NameTest& durations) {
    RecursionLimitGuard guard(" while typing an expression");
    if (is(expression, c.duration_literal)) return true;
    if (is(expression, c.identifier)) return name_is(durations, expression);
    if (is(expression, c.index_expression)) {
        nb::object collection = get_attr(expression, interned<"collection">());
        return is(collection, c.identifier) && name_is(durations, collection);
    }
    if (is(expression, c.binary_expression)) {
        const int op = binary_of(c, expression);
        if (op != ADD && op != SUB && op != MUL && op != DIV) return false;
        const bool left = duration_valued(c, get_attr(expression, interned<"lhs">()), durations);
        // Stops before walking the right side when a non-duration left side already decides a
        // division.
        if (op == DIV && !left) return false;
        const bool right = duration_valued(c, get_attr(expression, interned<"rhs">()), durations);
        return op == DIV ? !right : left || right;
    }
    if (is(expression, c.unary_expression))
        return is_minus(c, expression) &&
               duration_valued(c, get_attr(expression, interned<"expression">()), durations);
    if (is(expression, c.array_literal)) {
        // The cells of one array are all durations or all numbers, as its first.
        nb::object values = get_attr(expression, interned<"values">());
        // A values attribute that is not exactly a list, or is an empty list, gives false.
        if (!PyList_CheckExact(values.ptr()) || PyList_GET_SIZE(values.ptr()) == 0) return false;
        return duration_valued(c, nb::borrow(PyList_GET_ITEM(values.ptr(), 0)), durations);
    }
    return false;
}

// Unlike duration_valued, searches the whole tree: true as soon as any descendant is a duration
// literal or an accepted name, even inside a comparison or call whose own value is not a duration.
bool mentions(const Classes& c, nb::handle expression, const NameTest& durations) {
    RecursionLimitGuard guard(" while typing an expression");
    if (is(expression, c.duration_literal)) return true;
    if (is(expression, c.identifier)) return name_is(durations, expression);
    // Leaves that are not nodes end the search on that branch.
    if (!tree::is_node(expression)) return false;
    return tree::any_child(expression, [&](nb::handle, nb::handle child) { return mentions(c, child, durations); });
}

Number number_walk(const Classes& c, nb::handle expression, const NameNumber& names, const NameTest& durations,
                   Calls calls);

// cell is true when the identifier is the collection of an index expression, so the callback can
// answer differently for an element than for the name itself; no callback, or a name that is not a
// str, gives unknown.
Number named(const NameNumber& names, nb::handle identifier, bool cell) {
    if (!names) return Number::unknown;
    nb::object name = get_attr(identifier, interned<"name">());
    return PyUnicode_Check(name.ptr()) ? names(name, cell) : Number::unknown;
}

// The kind of arithmetic on two operands: the greater one, a real deciding alone.
Number greater(Number left, Number right) {
    if (left == Number::real || right == Number::real) return Number::real;
    return left == Number::integer && right == Number::integer ? Number::integer : Number::unknown;
}

// `mod` and `pow` are their operators, on their arguments.
Number call_number(const Classes& c, nb::handle expression, const NameNumber& names, const NameTest& durations,
                   Calls calls) {
    // Reads the callee's name through the call's name attribute, falling back to None, so a callee
    // without a str name gives unknown.
    nb::object called = nb::getattr(get_attr(expression, interned<"name">()), interned<"name">(), nb::none());
    if (!PyUnicode_Check(called.ptr())) return Number::unknown;
    auto named_as = [&](const char* name) { return PyUnicode_CompareWithASCIIString(called.ptr(), name) == 0; };
    for (const char* real : {"sqrt", "exp", "log", "sin", "cos", "tan", "arccos", "arcsin", "arctan"})
        if (named_as(real)) return Number::real;
    if (named_as("ceiling") || named_as("floor")) return Number::integer;
    // The listed math functions are real and ceiling and floor integer, whatever their arguments;
    // any other name except mod and pow is unknown.
    if (!named_as("mod") && !named_as("pow")) return Number::unknown;
    nb::object arguments = get_attr(expression, interned<"arguments">());
    if (!PyList_Check(arguments.ptr())) return Number::unknown;
    // Reads the borrowed items below from this new list rather than from the node's own attribute.
    nb::object items = steal_or_throw(PySequence_List(arguments.ptr()));
    if (PyList_GET_SIZE(items.ptr()) == 0) return Number::unknown;
    // Folding from integer means pow(2, 3) is integer, pow(2, 0.5) real, and a call with no
    // arguments was already unknown.
    Number kind = Number::integer;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
        kind = greater(kind, number_walk(c, PyList_GET_ITEM(items.ptr(), i), names, durations, calls));
    return kind;
}

// Float literals are real; integer, boolean and bitstring literals are integer; names and cells
// ask the NameNumber callback; a cast takes the kind of its target type. Anything unrecognised is
// unknown, including function calls unless calls is Calls::typed.
Number number_walk(const Classes& c, nb::handle expression, const NameNumber& names, const NameTest& durations,
                   Calls calls) {
    RecursionLimitGuard guard(" while typing an expression");
    if (is(expression, c.float_literal)) return Number::real;
    if (is(expression, c.integer_literal) || is(expression, c.boolean_literal) || is(expression, c.bitstring_literal))
        return Number::integer;
    if (is(expression, c.identifier)) return named(names, expression, false);
    if (is(expression, c.index_expression)) {
        nb::object collection = get_attr(expression, interned<"collection">());
        return is(collection, c.identifier) ? named(names, collection, true) : Number::unknown;
    }
    if (is(expression, c.cast)) return number_of_type(get_attr(expression, interned<"type">()));
    if (is(expression, c.binary_expression)) {
        const int op = binary_of(c, expression);
        if (op < 0) return Number::unknown;
        // Comparisons and logical operators yield a truth value, counted as integer without
        // walking either operand.
        if (op >= GT && op <= OR) return Number::integer;
        nb::object lhs = get_attr(expression, interned<"lhs">());
        nb::object rhs = get_attr(expression, interned<"rhs">());
        // A duration divided by a duration is a plain ratio and so real, checked before the walk,
        // where duration literals would come out unknown.
        if (op == DIV && duration_valued(c, lhs, durations) && duration_valued(c, rhs, durations))
            return Number::real;
        const Number left = number_walk(c, lhs, names, durations, calls);
        const Number right = number_walk(c, rhs, names, durations, calls);
        // Bitwise operators and shifts stay integer only when both sides are integer; a real
        // operand makes them unknown, not real.
        if (op >= BIT_OR)
            return left == Number::integer && right == Number::integer ? Number::integer : Number::unknown;
        return greater(left, right);
    }
    if (is(expression, c.unary_expression)) {
        nb::object op = get_attr(expression, interned<"op">());
        // `!` is a truth value whatever its operand; `-` keeps its operand's kind; `~` is integer
        // only on an integer, and any other operator is unknown.
        if (op.is(c.logical_not)) return Number::integer;
        const Number operand = number_walk(c, get_attr(expression, interned<"expression">()), names, durations, calls);
        if (op.is(c.minus)) return operand;
        return op.is(c.complement) && operand == Number::integer ? Number::integer : Number::unknown;
    }
    if (calls == Calls::typed && is(expression, c.function_call))
        return call_number(c, expression, names, durations, calls);
    return Number::unknown;
}

// The SDK's conversions and its scalar expression class, kept for the life of
// the process once the first conversion has looked them up.
struct Sdk {
    nb::handle scalar_expression;
    nb::handle to_int, to_fixed, to_bool;
};

const Sdk& sdk() {
    static const Sdk* made = nullptr;
    // Built lazily like classes(), so the SDK modules are imported only when the first conversion
    // runs.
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

// True only for an SDK scalar expression whose dtype compares equal to the given Python type; the
// -1 a failed comparison returns goes to check_status.
bool scalar_of_dtype(const Sdk& s, nb::handle value, PyTypeObject* dtype) {
    if (!is_instance(value, s.scalar_expression)) return false;
    nb::object actual = get_attr(value, interned<"dtype">());
    int equal = PyObject_RichCompareBool(actual.ptr(), reinterpret_cast<PyObject*>(dtype), Py_EQ);
    check_status(equal);
    return equal != 0;
}

// Asks the value's own is_fixed method and takes the truth of its result; a value that is not an
// SDK scalar gives false.
bool scalar_is_fixed(const Sdk& s, nb::handle value) {
    if (!is_instance(value, s.scalar_expression)) return false;
    nb::object method = get_attr(value, interned<"is_fixed">());
    return truth(steal_or_throw(PyObject_CallNoArgs(method.ptr())));
}

nb::object call_cast(nb::handle function, nb::handle value) {
    return steal_or_throw(PyObject_CallOneArg(function.ptr(), value.ptr()));
}

}  // namespace

// Plain Python numbers are converted directly. int() truncates, so 2.7 becomes 2 and True becomes
// 1; float() gives real; boolean takes their truth, so 0.0 is False. An SDK scalar already of the
// target kind is returned as it is, and anything else goes to the SDK's matching cast function.
nb::object converted(nb::handle value, Conversion to) {
    const Sdk& s = sdk();
    // bool is a kind of int, so the two checks cover the three plain kinds.
    const bool plain = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    switch (to) {
        case Conversion::integer:
            if (plain) return steal_or_throw(PyNumber_Long(value.ptr()));
            if (scalar_of_dtype(s, value, &PyLong_Type)) return nb::borrow(value);
            return call_cast(s.to_int, value);
        case Conversion::real:
            if (plain) return steal_or_throw(PyNumber_Float(value.ptr()));
            if (scalar_is_fixed(s, value)) return nb::borrow(value);
            return call_cast(s.to_fixed, value);
        case Conversion::boolean:
            if (plain) return nb::bool_(truth(value));
            if (scalar_of_dtype(s, value, &PyBool_Type)) return nb::borrow(value);
            return call_cast(s.to_bool, value);
    }
    // Reached only for a Conversion value outside the three cases, which returns the value
    // unchanged.
    return nb::borrow(value);
}

// A stretch counts as a duration type here.
bool is_duration_type(nb::handle type) {
    const Classes& c = classes();
    return is_instance(type, c.duration_type) || is_instance(type, c.stretch_type);
}

bool holds_durations(nb::handle type) {
    const Classes& c = classes();
    // Looks through one level of array to its base type, so an array of durations holds durations;
    // other types are judged as themselves.
    if (is_instance(type, c.array_type)) return is_duration_type(get_attr(type, interned<"base_type">()));
    return is_duration_type(type);
}

bool is_duration_valued(nb::handle expression, const NameTest& durations) {
    return duration_valued(classes(), expression, durations);
}

bool mentions_duration(nb::handle expression, const NameTest& durations) {
    return mentions(classes(), expression, durations);
}

bool is_real_valued(nb::handle expression, const NameTest& reals, const NameTest& durations, Calls calls) {
    NameNumber names;
    // Only a plain name the test accepts is real; array cells and every other name are unknown. So
    // `x + 1` with x real is real, while `1 + 2` is integer and gives false. The lambda refers to
    // reals, which outlives it only for this call.
    if (reals)
        names = [&](nb::handle name, bool cell) { return !cell && reals(name) ? Number::real : Number::unknown; };
    return number_walk(classes(), expression, names, durations, calls) == Number::real;
}

Number number_of_type(nb::handle type) {
    const Classes& c = classes();
    // An array is judged by its base type, so an array of float is real; bool and bit count as
    // integer, and duration, stretch and any other type give unknown.
    if (is_instance(type, c.array_type)) type = get_attr(type, interned<"base_type">());
    if (is_instance(type, c.float_type)) return Number::real;
    if (is_instance(type, c.int_type) || is_instance(type, c.uint_type) || is_instance(type, c.bool_type) ||
        is_instance(type, c.bit_type))
        return Number::integer;
    return Number::unknown;
}

Number number_of(nb::handle expression, const NameNumber& names, const NameTest& durations, Calls calls) {
    return number_walk(classes(), expression, names, durations, calls);
}

}  // namespace corvane::native::typing
