/*
 * Looks up the openqasm3.ast classes and operator members once per process and keeps them, so the
 * steps can test a node's class and an expression's operator by identity instead of by name.
 * `ast()` fills the table on its first call and hands the same one back after that. `binary_op_of`
 * and `unary_op_of` read an expression's `op` and match it against the kept members, giving the
 * `count` value when none matches.
 */
#include "corvane/native/language/ast.h"

#include "corvane/native/python.h"

namespace corvane::native::language {

namespace {

// Refuses with an ImportError any attribute that is not a type, and keeps a reference so that the
// raw pointer it returns stays valid for the life of the process.
PyTypeObject* kept_class(nb::handle module, const char* name) {
    nb::object cls = nb::getattr(module, name);
    if (!PyType_Check(cls.ptr())) {
        PyErr_Format(PyExc_ImportError, "openqasm3.ast.%s is not a class", name);
        throw nb::python_error();
    }
    return reinterpret_cast<PyTypeObject*>(keep(std::move(cls)).ptr());
}

}  // namespace

const Ast& ast() {
    static const Ast* made = nullptr;  // one per process: only the main interpreter imports the package
    // `made` is set only after every lookup has succeeded; a failing lookup throws before that, so
    // the next call starts the whole table again.
    if (made) return *made;
    nb::object module = import_module("openqasm3.ast");
    auto* fresh = new Ast();  // lives as long as the process
    auto c = [&](const char* name) { return kept_class(module, name); };
    fresh->identifier = c("Identifier");
    fresh->integer_literal = c("IntegerLiteral");
    fresh->float_literal = c("FloatLiteral");
    fresh->boolean_literal = c("BooleanLiteral");
    fresh->bitstring_literal = c("BitstringLiteral");
    fresh->duration_literal = c("DurationLiteral");
    fresh->binary_expression = c("BinaryExpression");
    fresh->unary_expression = c("UnaryExpression");
    fresh->index_expression = c("IndexExpression");
    fresh->array_literal = c("ArrayLiteral");
    fresh->cast = c("Cast");
    fresh->function_call = c("FunctionCall");
    fresh->int_type = c("IntType");
    fresh->uint_type = c("UintType");
    fresh->float_type = c("FloatType");
    fresh->bool_type = c("BoolType");
    fresh->bit_type = c("BitType");
    fresh->duration_type = c("DurationType");
    fresh->stretch_type = c("StretchType");
    fresh->array_type = c("ArrayType");
    fresh->branching_statement = c("BranchingStatement");
    fresh->while_loop = c("WhileLoop");
    fresh->for_in_loop = c("ForInLoop");
    fresh->box = c("Box");
    fresh->compound_statement = c("CompoundStatement");
    fresh->switch_statement = c("SwitchStatement");
    fresh->quantum_gate_definition = c("QuantumGateDefinition");
    fresh->classical_declaration = c("ClassicalDeclaration");
    fresh->constant_declaration = c("ConstantDeclaration");
    fresh->io_declaration = c("IODeclaration");
    fresh->qubit_declaration = c("QubitDeclaration");
    fresh->indexed_identifier = c("IndexedIdentifier");
    fresh->range_definition = c("RangeDefinition");
    nb::object binary = nb::getattr(module, "BinaryOperator");
    // Each member is found by subscripting the enum with its symbol, so `binary[i]` is the member
    // for BINARY_SYMBOLS[i] and the slots follow the order of BinaryOp; the same holds for the
    // unary table below.
    for (int i = 0; i < static_cast<int>(BinaryOp::count); ++i) fresh->binary[i] = keep(binary[BINARY_SYMBOLS[i]]);
    nb::object unary = nb::getattr(module, "UnaryOperator");
    for (int i = 0; i < static_cast<int>(UnaryOp::count); ++i) fresh->unary[i] = keep(unary[UNARY_SYMBOLS[i]]);
    made = fresh;
    return *made;
}

BinaryOp binary_op_of(nb::handle expression) {
    const Ast& a = ast();
    nb::object op = get_attr(expression, interned<"op">());
    // Matched by identity against the kept enum members; an `op` that is none of them, or a node
    // without one, gives `BinaryOp::count`.
    for (int i = 0; i < static_cast<int>(BinaryOp::count); ++i)
        if (op.is(a.binary[i])) return static_cast<BinaryOp>(i);
    return BinaryOp::count;
}

UnaryOp unary_op_of(nb::handle expression) {
    const Ast& a = ast();
    nb::object op = get_attr(expression, interned<"op">());
    for (int i = 0; i < static_cast<int>(UnaryOp::count); ++i)
        if (op.is(a.unary[i])) return static_cast<UnaryOp>(i);
    return UnaryOp::count;
}

}  // namespace corvane::native::language
