// The node classes that a compilation permits at its start.
#include "corvane/native/support.h"

#include <initializer_list>

namespace nb = nanobind;
using namespace corvane::native;

namespace {

// Adds one class to the set, and an error from `PySet_Add` is raised through `check_status`. A
// class already in the set leaves it as it was, so the set holds each class once.
void add(nb::handle classes, nb::handle cls) { check_status(PySet_Add(classes.ptr(), cls.ptr())); }

// Looks up each name as an attribute of `module`, in order. A name the module lacks raises at that
// point, and the classes before it stay added.
void add_from(nb::handle classes, nb::handle module, std::initializer_list<const char*> names) {
    for (const char* name : names) add(classes, module.attr(name));
}

}  // namespace

// Builds the permitted set once, when the module is imported. The object bound at the end is that
// same set, not a copy.
CORVANE_MODULE(permitted_nodes, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "openqasm3", {"ast"});
    // `HardwareQubit` comes from the configuration package rather than from the syntax tree
    // classes, so it is added on its own.
    import_from(m, "corvane.configurations.hardware_qubit", {"HardwareQubit"});
    nb::object ast = import_module("openqasm3.ast");
    nb::object hardware_qubit = import_attr("corvane.configurations.hardware_qubit", "HardwareQubit");

    // One shared, mutable set: whoever changes it changes what every step holding it permits.
    nb::object permitted = steal_or_throw(PySet_New(nullptr));
    // These are node classes of `openqasm3.ast`. Where a name repeats, the set still holds its
    // class only once.
    add_from(permitted, ast,
             {"Program", "QuantumGateDefinition", "IODeclaration", "ConstantDeclaration", "QuantumGate",
              "QuantumPhase", "QuantumReset", "DelayInstruction", "QuantumBarrier", "ClassicalDeclaration",
              "ClassicalAssignment", "QuantumMeasurement", "QuantumMeasurementStatement", "BinaryExpression",
              "UnaryExpression", "BitstringLiteral", "BooleanLiteral", "IntegerLiteral", "FloatLiteral",
              "BitType", "IntType", "Identifier", "DurationLiteral", "BranchingStatement", "WhileLoop",
              "ForInLoop", "DiscreteSet", "RangeDefinition", "IndexExpression", "IndexedIdentifier",
              "QubitDeclaration", "FloatType", "IntType", "UintType", "BoolType", "Cast", "SwitchStatement",
              "CompoundStatement"});
    add(permitted, hardware_qubit);
    add_from(permitted, ast, {"ArrayType", "ArrayLiteral", "ArrayReferenceType", "Box"});

    m.attr("INITIALLY_PERMITTED_NODES") = permitted;
}
