"""Each rule about a statement refuses a fault with one class and one text wherever the statement
stands: at the top level, in an if or loop body, which the steps before the lowering walk, and in
a switch case body, which only the lowering walks; the same statements without the fault still
run there. A declaration that only the program's own scope holds is refused in every block that
the parser takes for the scope around it."""

import pytest

from corvane import CompilationException
from corvane.passes.code_generation.register_mapper import RegisterSizeException
from corvane.passes.code_generation.target_lowering import AssignmentShapeException

DECLARED = "int i = 1; "

# Where a statement stands: the program around it, given its text.
PLACES = {
    "top level": "{}",
    "if body": "if (i == 1) {{ {} }}",
    "loop body": "for int j in [0:0] {{ {} }}",
    "case body": "switch (i) {{ case 1 {{ {} }} }}",
    "default": "switch (i) {{ case 0 {{ }} default {{ {} }} }}",
}
EVERYWHERE = tuple(PLACES)
# A case body names hardware qubits only, and calls no gate of the program's own.
OUTSIDE_CASES = ("top level", "if body", "loop body", "default")


def placed(declarations, statement, place):
    return DECLARED + declarations + " " + PLACES[place].format(statement)


# (declarations, the faulty statement, where it may stand, class of the cause, its text)
FAULTS = [
    # one qubit twice among a call's operands; a barrier may name a qubit twice
    ("", "cx $1, $1;", EVERYWHERE, "RepeatedQubitException",
     "The call of 'cx' names the qubit $1 twice; the qubits of one call are distinct."),
    ("", "cx $2, $1, $2;", EVERYWHERE, "RepeatedQubitException",
     "The call of 'cx' names the qubit $2 twice; the qubits of one call are distinct."),
    ("qubit[2] q;", "cx q[1], q[-1];", OUTSIDE_CASES, "RepeatedQubitException",
     "The call of 'cx' names the qubit q[1] twice; the qubits of one call are distinct."),
    ("qubit[2] q;", "cx q, q;", OUTSIDE_CASES, "RepeatedQubitException",
     "The call of 'cx' names the qubit q[0] twice; the qubits of one call are distinct."),
    ("gate g a, b { x a; h b; }", "g $1, $1;", OUTSIDE_CASES, "RepeatedQubitException",
     "The call of 'g' names the qubit $1 twice; the qubits of one call are distinct."),
    ("qubit[2] q; gate g a, b { x a; h b; }", "g q, q[1];", OUTSIDE_CASES, "RepeatedQubitException",
     "The call of 'g' names the qubit q[1] twice; the qubits of one call are distinct."),
    # the target of a measurement takes what is measured
    ("bit[2] c;", "c = measure $1;", EVERYWHERE, "RegisterSizeException",
     "Cannot measure the single qubit '$1' into 'c', which holds 2 bits."),
    ("bit[2] c;", "measure $1 -> c;", EVERYWHERE, "RegisterSizeException",
     "Cannot measure the single qubit '$1' into 'c', which holds 2 bits."),
    ("array[bit, 3] a;", "a = measure $2;", EVERYWHERE, "RegisterSizeException",
     "Cannot measure the single qubit '$2' into 'a', which holds 3 bits."),
    ("bit[2] c;", "c[0:1] = measure $1;", EVERYWHERE, "NotImplementedError",
     "Slices are not lowered as the target of a measurement: 'c[0:1]'."),
    ("qubit[3] q; bit[2] c;", "c = measure q[1];", OUTSIDE_CASES, "RegisterSizeException",
     "Cannot measure the single qubit 'q[1]' into 'c', which holds 2 bits."),
    ("qubit[2] q; bit c;", "c = measure q;", OUTSIDE_CASES, "RegisterSizeException",
     "Cannot measure the 2 qubits of register 'q' into 'c', which holds a single value."),
    ("qubit[2] q; bit[3] c;", "c = measure q;", OUTSIDE_CASES, "RegisterSizeException",
     "Cannot measure the 2 qubits of register 'q' into 'c', which holds 3 bits."),
    ("qubit[2] q; bit[2] c;", "c[0] = measure q;", OUTSIDE_CASES, "RegisterSizeException",
     "Cannot measure the 2 qubits of register 'q' into one bit of 'c'."),
    # a gate call under the name of a variable in scope
    ("int v;", "v $1;", EVERYWHERE, "VariableUsedAsGateException",
     "The gate call v names the classical variable v; a variable is not a gate."),
    ("input float theta;", "theta $1;", EVERYWHERE, "VariableUsedAsGateException",
     "The gate call theta names the classical variable theta; a variable is not a gate."),
    ("array[int, 2] h;", "h $1;", EVERYWHERE, "VariableUsedAsGateException",
     "The gate call h names the classical variable h; a variable is not a gate."),
]

CASES = [
    pytest.param(declarations, statement, place, cause, text, id=f"{statement} ({place})")
    for declarations, statement, places, cause, text in FAULTS
    for place in places
]


def cause_of(compiler, source):
    with pytest.raises(CompilationException) as raised:
        compiler.compile(source, inputs={"theta": 0.5})
    cause = raised.value.__cause__
    return type(cause).__name__, str(cause)


@pytest.mark.parametrize("declarations, statement, place, cause, text", CASES)
def test_a_fault_is_refused_alike_wherever_it_stands(compiler, declarations, statement, place, cause, text):
    assert cause_of(compiler, placed(declarations, statement, place)) == (cause, text)


def test_a_measurement_in_a_case_body_raises_the_register_mapping_class(compiler):
    # The lowering raised its AssignmentShapeException there, which a caller catching
    # the register mapping's class missed.
    with pytest.raises(CompilationException) as raised:
        compiler.compile(placed("bit[2] c;", "c = measure $0;", "case body"))
    assert type(raised.value.__cause__) is RegisterSizeException
    assert not isinstance(raised.value.__cause__, AssignmentShapeException)


def test_the_refusals_hold_under_optimisation(refusals_hold_under_optimisation):
    refusals_hold_under_optimisation(
        (placed(declarations, statement, place), {"theta": 0.5}) for declarations, statement, place, *_ in
        (case.values for case in CASES)
    )


# The statements beside the faults, in every place they may stand: (declarations, statement,
# places, measurement outcomes, the operations played, the results saved).
RUNS = [
    ("", "cx $1, $2;", EVERYWHERE, [], [("play", "cx", "d1")], {"i": [1]}),
    ("", "barrier $1, $1; x $1;", EVERYWHERE, [], [("play", "x", "d1")], {"i": [1]}),
    ("qubit[2] q;", "cx q[0], q[1];", OUTSIDE_CASES, [], [("play", "cx", "d0")], {"i": [1]}),
    ("gate g a, b { x a; h b; }", "g $1, $2;", OUTSIDE_CASES, [], [("play", "x", "d1"), ("play", "h", "d2")],
     {"i": [1]}),
    ("bit c;", "c = measure $1;", EVERYWHERE, [True], [("measure", "readout", "d1")], {"i": [1], "c": [True]}),
    ("bit[1] c;", "measure $1 -> c;", EVERYWHERE, [True], [("measure", "readout", "d1")],
     {"i": [1], "c": [True]}),
    ("array[bit, 1] a;", "a = measure $2;", EVERYWHERE, [True], [("measure", "readout", "d2")],
     {"i": [1], "a": [True]}),
    ("bit[2] c;", "c[1] = measure $1;", EVERYWHERE, [True], [("measure", "readout", "d1")],
     {"i": [1], "c": [False, True]}),
    ("qubit[2] q; bit[2] c;", "c = measure q;", OUTSIDE_CASES, [True, False],
     [("measure", "readout", "d0"), ("measure", "readout", "d1")], {"i": [1], "c": [True, False]}),
    # a name whose variable has ended is a gate's again
    ("for int h in [0:0] { }", "h $1;", EVERYWHERE, [], [("play", "h", "d1")], {"i": [1]}),
]

RUN_CASES = [
    pytest.param(declarations, statement, place, outcomes, played, results, id=f"{statement} ({place})")
    for declarations, statement, places, outcomes, played, results in RUNS
    for place in places
]


def ran_in(run, declarations, statement, place, outcomes):
    program = run(placed(declarations, statement, place), outcomes=outcomes)
    return program.played(), program.results


@pytest.mark.parametrize("declarations, statement, place, outcomes, played, results", RUN_CASES)
def test_the_statements_without_the_fault_run(run, declarations, statement, place, outcomes, played, results):
    assert ran_in(run, declarations, statement, place, outcomes) == (played, results)


def test_they_run_alike_under_optimisation(runs_under_optimisation):
    cases = [case.values for case in RUN_CASES]
    ran = runs_under_optimisation(
        (placed(declarations, statement, place), outcomes, {}) for declarations, statement, place, outcomes, *_ in cases
    )
    assert ran == [[results, [list(operation) for operation in played]] for *_, played, results in cases]


# Blocks that OpenQASM's parser takes for the scope around them, with the words a refusal names
# each by: a declaration that only the program's own scope holds is refused there.
BLOCKS = {
    "braced block": ("{{ {} }}", "a braced block"),
    "case body": ("switch (i) {{ case 1 {{ {} }} }}", "a switch case body"),
    "default": ("switch (i) {{ case 0 {{ }} default {{ {} }} }}", "a switch case body"),
    "braced block in a case body": ("switch (i) {{ case 1 {{ {{ {} }} }} }}", "a braced block"),
    "case body in a braced block": ("{{ switch (i) {{ case 1 {{ {} }} }} }}", "a switch case body"),
}

# (declaration, its name, what it declares)
MISPLACED = [
    ("qubit r;", "r", "a qubit"),
    ("qubit[2] r;", "r", "a qubit"),
    ("array[int, 2] a;", "a", "an array"),
    ("array[bit, 1] a = {1};", "a", "an array"),
    ("input int n;", "n", "an input"),
    ("output bit n;", "n", "an output"),
    ("gate g a { x a; }", "g", "a gate"),
]

PLACEMENTS = [
    pytest.param(declaration, block, name, kind, id=f"{declaration} ({block})")
    for declaration, name, kind in MISPLACED
    for block, (_, words) in BLOCKS.items()
    # a gate defined in a case body is the gate expansion's to refuse, as a definition there
    if kind != "a gate" or words != "a switch case body"
]


def in_block(declaration, block):
    return DECLARED + BLOCKS[block][0].format(declaration)


@pytest.mark.parametrize("declaration, block, name, kind", PLACEMENTS)
def test_a_declaration_of_the_programs_own_scope_is_refused_in_a_block(compiler, declaration, block, name, kind):
    words = BLOCKS[block][1]
    assert cause_of(compiler, in_block(declaration, block)) == (
        "DeclarationPlacementException",
        f"'{name}' is declared as {kind} in {words}; {kind} is declared only in the program's global scope, "
        "outside every block.",
    )


def test_the_placements_hold_under_optimisation(refusals_hold_under_optimisation):
    refusals_hold_under_optimisation(in_block(*case.values[:2]) for case in PLACEMENTS)


# What a block may declare, with the result saved.
BLOCK_DECLARATIONS = [
    ("{ int t = 1; bit[2] c = 3; const int k = 2; r = t + k + c; }", 6),
    ("switch (i) { case 1 { const int k = 2; r = k; } }", 2),
    ("switch (i) { case 1 { { const int k = 3; r = k; } } }", 3),
    ("switch (i) { case 0 { } default { int t = 4; r = t; } }", 4),
]


@pytest.mark.parametrize("block, saved", BLOCK_DECLARATIONS)
def test_a_block_declares_its_own_variables_and_constants(run, block, saved):
    assert run("int i = 1; output int r; " + block).results == {"r": [saved]}


def test_the_blocks_declare_alike_under_optimisation(results_under_optimisation):
    cases = [("int i = 1; output int r; " + block, [], {}) for block, _ in BLOCK_DECLARATIONS]
    assert results_under_optimisation(cases) == [{"r": [saved]} for _, saved in BLOCK_DECLARATIONS]
