"""A node of a class of its own whose attribute read removes it from the list that holds it: a
step that scans a list of nodes holds each node while it reads it, so that it reads no node that
was freed under it, and the scan goes on over what the list held when it began."""

import pytest

CASES = {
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
def test_a_node_that_leaves_its_list_while_it_is_read(outcome, case):
    body, expected = CASES[case]
    assert outcome(body) == expected
