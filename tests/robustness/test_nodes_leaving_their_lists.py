"""A node whose attribute read takes it out of the list that holds it: the steps
that read the list hold each item while they work on it, so the walk goes on
as the same loop written in Python would, and never reads a node that the list
has freed."""

import pytest

CASES = {
    "a declaration of a gate's body that leaves the body when its name is read": (
        """
        from openqasm3 import ast
        from corvane.passes.code_resolving.macro_expansion_stage import GateSignature, MacroExpansionStage
        from corvane.programs import OpenQasmProgram

        class ClassicalDeclaration(ast.ClassicalDeclaration):
            def __getattribute__(self, name):
                if name == "identifier" and any(statement is self for statement in body):
                    body.remove(self)
                return super().__getattribute__(name)

        body = [ClassicalDeclaration(ast.IntType(None), ast.Identifier("k"), None),
                ast.QuantumGate([], ast.Identifier("x"), [], [ast.Identifier("a")])]
        gate = ast.QuantumGateDefinition(ast.Identifier("g"), [], [ast.Identifier("a")], body)
        operand = ast.IndexedIdentifier(ast.Identifier("q"), [[ast.IntegerLiteral(0)]])
        tree = ast.Program(statements=[gate, ast.QuantumGate([], ast.Identifier("g"), [], [operand])])
        result = MacroExpansionStage({GateSignature("x")})(OpenQasmProgram(tree)).ast
        return [(type(statement).__name__, statement.name.name) for statement in result.statements]
        """,
        "= [('QuantumGate', 'x')]",
    ),
    "an operand of a gate call that leaves the call when its register's name is read": (
        """
        from openqasm3 import ast
        from corvane.configurations.hardware_qubit import create_hardware_qubit
        from corvane.passes.code_generation.register_mapper import _QubitsResolver

        class IndexedIdentifier(ast.IndexedIdentifier):
            def __getattribute__(self, name):
                if name == "name" and any(operand is self for operand in operands):
                    operands.remove(self)
                return super().__getattribute__(name)

        operands = [IndexedIdentifier(ast.Identifier("q"), [[ast.IntegerLiteral(1)]]), create_hardware_qubit(0)]
        gate = _QubitsResolver({"q": (3, 4)}).visit(ast.QuantumGate([], ast.Identifier("cx"), [], operands))
        return [(type(qubit).__name__, qubit.index) for qubit in gate.qubits]
        """,
        "= [('HardwareQubit', 0)]",
    ),
    "an array's size that leaves the array type when the size is read as a number": (
        """
        from openqasm3 import ast, parser
        from corvane.passes.code_resolving.constant_substitution_stage import ConstantSubstitutionStage
        from corvane.programs import OpenQasmProgram

        class BinaryExpression(ast.BinaryExpression):
            def __getattribute__(self, name):
                if name == "__dict__":
                    dimensions.clear()
                return super().__getattribute__(name)

        tree = parser.parse("array[int, 2] a;")
        dimensions = tree.statements[0].type.dimensions
        dimensions[0] = BinaryExpression(ast.BinaryOperator["+"], ast.IntegerLiteral(1), ast.IntegerLiteral(1))
        ConstantSubstitutionStage()(OpenQasmProgram(tree))
        return dimensions
        """,
        "= []",
    ),
    "the lowering's scan of a loop body for what the body writes": (
        """
        from openqasm3 import ast
        from corvane.configurations.machine_profile import MachineProfile
        from corvane.passes.code_generation.target_lowering import CodeGeneration
        from corvane.programs import OpenQasmProgram

        class Vanishing(ast.ClassicalAssignment):
            @property
            def lvalue(self):
                body.remove(self)
                return ast.Identifier("x")

            @lvalue.setter
            def lvalue(self, value):
                pass

        body = [Vanishing(ast.AssignmentOperator["="], ast.Identifier("x"), ast.IntegerLiteral(1))]
        loop = ast.ForInLoop(
            type=ast.IntType(),
            identifier=ast.Identifier("i"),
            set_declaration=ast.RangeDefinition(ast.IntegerLiteral(0), ast.IntegerLiteral(2), None),
            block=body,
        )
        step = CodeGeneration(MachineProfile({}, {0: ("q0",)}))
        program = step(OpenQasmProgram(ast.Program(statements=[loop])))
        return len(body), str(program.dsl_program).splitlines()[:2]
        """,
        "= (0, ['declare int v1 = 0', 'for (v1 = 0; v1 <= 2; v1 = v1 + 1):'])",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_a_node_taken_out_of_its_list_while_it_is_read(outcome, case):
    body, expected = CASES[case]
    assert outcome(body, "-X", "dev") == expected
