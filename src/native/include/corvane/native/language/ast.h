// The openqasm3 syntax-tree classes and operators that the language model
// reads, looked up once and kept for the life of the process.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane::native::language {

namespace nb = nanobind;

// The binary operators, by position in `Ast::binary`.
enum class BinaryOp : int {
    greater, less, greater_equal, less_equal, equal, not_equal, logical_and, logical_or,
    bit_or, bit_xor, bit_and, left_shift, right_shift, add, subtract, multiply, divide, modulo, power,
    count
};
inline constexpr const char* BINARY_SYMBOLS[static_cast<int>(BinaryOp::count)] = {
    ">", "<", ">=", "<=", "==", "!=", "&&", "||", "|", "^", "&", "<<", ">>", "+", "-", "*", "/", "%", "**"};

enum class UnaryOp : int { complement, logical_not, negate, count };
inline constexpr const char* UNARY_SYMBOLS[static_cast<int>(UnaryOp::count)] = {"~", "!", "-"};

struct Ast {
    // Expressions.
    PyTypeObject *identifier, *integer_literal, *float_literal, *boolean_literal, *bitstring_literal,
        *duration_literal, *binary_expression, *unary_expression, *index_expression, *array_literal, *cast,
        *function_call;
    // Types.
    PyTypeObject *int_type, *uint_type, *float_type, *bool_type, *bit_type, *duration_type, *stretch_type,
        *array_type;
    // Statements that hold blocks, and declarations.
    PyTypeObject *branching_statement, *while_loop, *for_in_loop, *box, *compound_statement, *switch_statement,
        *quantum_gate_definition, *classical_declaration, *constant_declaration, *io_declaration,
        *qubit_declaration;
    // References to what an array or a register holds.
    PyTypeObject *indexed_identifier, *range_definition;
    nb::handle binary[static_cast<int>(BinaryOp::count)];
    nb::handle unary[static_cast<int>(UnaryOp::count)];
};

// The classes, looked up at the first call. A module imports openqasm3
// before it reads a tree, so the lookup runs no code that could let another
// thread in half way.
const Ast& ast();

// `Py_IS_TYPE`: the syntax tree's own classes are told by their exact class,
// as the walks' dispatch by class name tells them.
inline bool is_exactly(nb::handle node, PyTypeObject* type) { return Py_IS_TYPE(node.ptr(), type); }

// The operator of a binary or unary expression node, or `count` where it is
// none of the library's (enum members are singletons, so identity tells).
BinaryOp binary_op_of(nb::handle expression);
UnaryOp unary_op_of(nb::handle expression);

}  // namespace corvane::native::language
