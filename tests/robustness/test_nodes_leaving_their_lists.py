"""A node whose attribute read removes it from the list that holds it: a walk
that reads the list's items through borrowed references would then work on
freed memory, which crashes the interpreter or sets it spinning. Each case
runs in a fresh interpreter, with a generous time limit, so that either
fails the case alone."""

import subprocess
import sys
import textwrap

import pytest

CASES = {
    "an array dimension, read as a number while constants are substituted": (
        """
        from openqasm3 import ast, parser
        from corvane.passes.code_resolving.constant_substitution_stage import ConstantSubstitutionStage
        from corvane.programs import OpenQasmProgram
        tree = parser.parse("array[int, 2] a;")
        dimensions = tree.statements[0].type.dimensions
        class Leaving(ast.BinaryExpression):
            def __getattribute__(self, name):
                if name == "__dict__":
                    dimensions.clear()
                return super().__getattribute__(name)
        dimensions[0] = Leaving(ast.BinaryOperator["+"], ast.IntegerLiteral(1), ast.IntegerLiteral(1))
        ConstantSubstitutionStage()(OpenQasmProgram(tree))
        print(dimensions)
        """,
        "[]",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_a_node_that_leaves_its_list_while_it_is_read_is_no_crash(case):
    body, expected = CASES[case]
    try:
        run = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, timeout=120, check=False
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the interpreter did not finish")
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == expected
