"""A slice on the left of an assignment is refused for the slice, as one on the right is, whatever
value it is given; an assignment to one cell still compiles."""

import pytest

from corvane import CompilationException
from vyr_runner import run_program

BITS = 'bit[2] b = "00"; '
ARRAYS = "array[int, 4] d; array[int, 2] a; "


def sliced(collection):
    return f"Slices are not lowered: {collection}[0:1] selects a range where one index is expected"


# The program and the text of its refusal, a NotImplementedError.
REFUSED = [
    (BITS + 'b[0:1] = "11";', sliced("b")),
    (ARRAYS + "d[0:1] = a;", sliced("d")),
    (BITS + "b[0:1] = 0.5;", sliced("b")),
    (ARRAYS + "d[0:1] = 1;", sliced("d")),
    (BITS + 'int i = 1; switch (i) { case 1 { b[0:1] = "11"; } }', sliced("b")),
    # on the right, for comparison
    (BITS + "int r = b[0:1];", sliced("b")),
    (ARRAYS + "a = d[0:1];", sliced("d")),
]


@pytest.mark.parametrize("source, text", REFUSED)
def test_a_slice_is_refused_as_a_slice(compiler, source, text):
    with pytest.raises(CompilationException) as raised:
        compiler.compile(source)
    cause = raised.value.__cause__
    assert type(cause) is NotImplementedError and str(cause) == text


def test_the_refusals_hold_under_optimisation(refusals_hold_under_optimisation):
    refusals_hold_under_optimisation(source for source, _ in REFUSED)


# Programs that assign one cell, with what they save.
STILL_COMPILE = [
    (BITS + "b[0] = 1;", {"b": [True, False]}),
    ("array[int, 4] d; array[int, 2] a = {3, 4}; d[0] = a[1];", {"d": [4, 0, 0, 0], "a": [3, 4]}),
]


@pytest.mark.parametrize("source, saved", STILL_COMPILE)
def test_an_assignment_to_one_cell_still_compiles(compiler, source, saved):
    assert run_program(compiler.compile(source).result_program.dsl_program).results == saved


def test_the_cells_are_assigned_alike_under_optimisation(results_under_optimisation):
    assert results_under_optimisation((source, [], {}) for source, _ in STILL_COMPILE) == [
        saved for _, saved in STILL_COMPILE
    ]
