import json
import logging
import pathlib
import subprocess
import sys
import textwrap

import pytest

import corvane
from corvane import BuildOptions, CompilationException
from vyr_runner import run_program

PROGRAM = """
OPENQASM 3.0;
const int n = 2;
const float half = 0.5;
qubit[n] q;
input float theta;
gate flip a { x a; }
gate pair(t) a, b { rx(t * 2) a; flip b; cx a, b; }
pair(half) q[0], q[1];
pair(theta + 1) $3, q[0];
int total = 1;
total += n * 3;
total *= 2;
rx(pi / 2) $3;
rx(2 * 3 + 1 - half) $3;
for int i in [0:n - 1] { flip q[1]; }
"""


def test_gates_constants_compound_assignments_and_folding(compile_text):
    # The register of size n lies on $0 and $1; gate bodies are inlined with
    # their arguments, constants substituted and constant expressions folded.
    assert compile_text(PROGRAM) == textwrap.dedent(
        """\
        declare input stream fixed theta = 0.0
        advance input stream theta
        align("d0", "r0")
        frame_rotation(1.0, "d0")
        align("d0", "r0")
        play("x", "d1")
        align("d0", "d1", "r0")
        play("cx", "d0")
        align("d0", "d1", "r0")
        frame_rotation((theta + 1) * 2, "d3")
        align("d0", "r0")
        play("x", "d0")
        align("d0", "r0")
        align("d0", "d3", "r0")
        play("cx", "d3")
        align("d0", "d3", "r0")
        declare stream s1
        declare int v1 = 0
        v1 = 1
        v1 = v1 + 6
        v1 = v1 * 2
        frame_rotation(1.5707963267948966, "d3")
        frame_rotation(6.5, "d3")
        declare int v2 = 0
        for (v2 = 0; v2 <= 1; v2 = v2 + 1):
            play("x", "d1")
        save v1 to s1
        stream processing:
            s1.save_all("total")"""
    )


def test_skipping_folding_leaves_the_arithmetic_to_expression_translation(compile_text):
    source = "input float a; rx(2 * 3 + a) $1;"
    assert compile_text(source).splitlines()[-1] == 'frame_rotation(6 + a, "d1")'
    skipped = compile_text(source, build_options=BuildOptions(optimizations_to_skip="Fold"))
    assert skipped.splitlines()[-1] == 'frame_rotation(6 + a, "d1")'
    folded = compile_text("input float a; rx(2 * 3 + 0.5) $1;")
    assert folded.splitlines()[-1] == 'frame_rotation(6.5, "d1")'


def test_a_failed_fold_is_tolerated_unless_enforced(compiler, caplog):
    source = "input float a; rx(1 / 0) $1;"
    caplog.set_level(logging.WARNING, "corvane.passes.pipeline_phase")
    with pytest.raises(CompilationException, match="Vyr1GenerationPass") as error:
        compiler.compile(source)
    assert isinstance(error.value.__cause__, ZeroDivisionError)
    assert any("exception on optimization 'FoldingStage'" in record.getMessage() for record in caplog.records)
    with pytest.raises(CompilationException, match="CodeResolvingPass") as error:
        compiler.compile(source, build_options=BuildOptions(optimizations_to_enforce="all"))
    assert type(error.value.__cause__).__name__ == "IllegalMathExpression"


# An operation on constants that folding cannot compute is refused with folding's reason.
FOLDING_REFUSALS = [
    ("float f = sqrt(-1);", "sqrt(-1)"),
    ("float f = log(0.0);", "log(0.0)"),
    ("int k = mod(5, 0);", "mod(5, 0)"),
    ("float f = exp(710);", "exp(710)"),
    ("float f = sin(1.0, 2.0);", "sin(1.0, 2.0)"),
    ("int k = 5 % 0;", "5 % 0"),
    ("float f = 10.0 ** 400;", "10.0 ** 400"),
    ("int k = ~1.5;", "~(1.5)"),
    ("output float f; f = 2 * sqrt(-1) + 1;", "sqrt(-1)"),
    ("const float c = arcsin(2); rx(c) $1;", "arcsin(2)"),
    ("float f = sqrt(-1); int k = 2 + 3;", "sqrt(-1)"),
]


@pytest.mark.parametrize("source, operation", FOLDING_REFUSALS)
def test_an_operation_that_folding_cannot_compute_is_refused_with_folding_reason(compiler, source, operation):
    with pytest.raises(CompilationException) as raised:
        compiler.compile(source)
    cause = raised.value.__cause__
    assert type(cause).__name__ == "IllegalMathExpression"
    assert str(cause) == f"The operation {operation} is illegal"


def test_the_refusals_with_folding_reason_hold_under_optimisation(refusals_hold_under_optimisation):
    refusals_hold_under_optimisation(source for source, _ in FOLDING_REFUSALS)


# Folding builds no integer that no machine integer (64 bits, signed or not) holds. Each program,
# the steps it skips, and the operation that its refusal names; a power or a left shift is refused
# from its operands' sizes, before anything is computed.
OUT_OF_RANGE = [
    ("int r = 7 ** 123456789;", None, "7 ** 123456789"),
    ("const int c = 10 ** 10 ** 10;", None, "10 ** 10000000000"),
    ("int r = 1 << 100000000000;", None, "1 << 100000000000"),
    ("const int c = 1 << 4000000000;", None, "1 << 4000000000"),
    ("int r = 2 ** 100;", None, "2 ** 100"),
    ("int r = 2 ** 64 - 1;", None, "2 ** 64"),
    ("int r = -9223372036854775807 - 2;", None, "-9223372036854775807 - 2"),
    ("int r = 9223372036854775807 * 3;", None, "9223372036854775807 * 3"),
    ("int r = floor(1e300);", None, "floor(1e+300)"),
    ("int k = 3; int r = k + (1 << 100);", None, "1 << 100"),
    ("const float big = 2 ** 2000;", None, "2 ** 2000"),
    ("qubit[2 ** 70] q;", None, "2 ** 70"),
    # Where folding does not run, translation holds its integers to the same range.
    ("int r = 1 << 100000000000;", "Fold", "1 << 100000000000"),
    ("int r = 4294967296 * 4294967296 * 4294967296;", "Fold", "4294967296 * 4294967296"),
]

COMPILE_ONE = """
import json, sys
sys.path.insert(0, {package!r})
from corvane import BuildOptions, CompilationException, Compiler, MachineProfile
source, skipped = json.loads(sys.argv[1])
try:
    Compiler(MachineProfile({{}}, {{0: ("q0",)}})).compile(source, build_options=BuildOptions(optimizations_to_skip=skipped))
    print("compiled")
except CompilationException as error:
    print(type(error.__cause__).__name__, error.__cause__)
"""


@pytest.mark.parametrize("flags", [(), ("-O",)], ids=["", "-O"])
@pytest.mark.parametrize("source, skipped, operation", OUT_OF_RANGE)
def test_an_integer_beyond_the_machines_is_refused_without_being_computed(source, skipped, operation, flags):
    # In a fresh interpreter, so that a program that computes the integer after all fails the test
    # by its time limit rather than hang the suite; the limit is generous, not a measure of speed.
    package = str(pathlib.Path(corvane.__file__).resolve().parents[1])
    result = subprocess.run(
        [sys.executable, *flags, "-c", COMPILE_ONE.format(package=package), json.dumps([source, skipped])],
        capture_output=True, text=True, timeout=20, check=True,
    )
    assert result.stdout.strip() == (
        f"ValueOutOfRangeException The value of {operation} is an integer outside the machine's integers,"
        " -2**63 .. 2**64 - 1"
    )


# Integers within the machine's range, a real power, and a register's value shifted past its end.
WITHIN_RANGE = [
    ("output int r; r = 2 ** 62;", 2**62),
    ("output int r; r = 9223372036854775807;", 2**63 - 1),
    ("output int r; r = 1 << 63;", 2**63),
    ("output float r; r = 1.5 ** 10;", 1.5**10),
    ("output int r; r = -9223372036854775807 - 1;", -(2**63)),
    ("output int r; r = (-2) ** 63;", -(2**63)),
    ("output uint r; r = (1 << 63) + 9223372036854775807;", 2**64 - 1),
    ("output int r; r = 1 ** 123456789012;", 1),
    ("output float r; r = 2 ** -100;", 2.0**-100),
    ('output int r; r = "0101" << 100;', 0),
    ("const bit[4] c = 12; output int r; r = int(c << 4000000000);", 0),
]


@pytest.mark.parametrize("source, value", WITHIN_RANGE)
def test_integers_within_the_machines_range_still_fold(run, source, value):
    assert run(source).results == {"r": [value]}


def test_integers_within_the_machines_range_still_fold_under_optimisation(results_under_optimisation):
    results = results_under_optimisation((source, [], {}) for source, _ in WITHIN_RANGE)
    assert results == [{"r": [value]} for _, value in WITHIN_RANGE]


@pytest.mark.parametrize(
    "source, results",
    [
        # A dropped call that folding cannot compute stops the folding of nothing after it.
        ("sqrt(-1); int k = 7 % 2;", {"k": [1]}),
        ("log(0.0); output int k; output int c; k = 2 ** 3; c = ceiling(2.5) % 2;", {"k": [8], "c": [1]}),
        # A call that folding computes stands for its value.
        ("int k = int(sqrt(4)); float f = sqrt(2.25);", {"k": [2], "f": [1.5]}),
    ],
)
def test_what_folding_cannot_compute_leaves_the_rest_folded(run, source, results):
    assert run(source).results == results


def test_a_call_that_folding_does_not_compute_is_refused_as_unsupported(compiler):
    for source, options in [("int k = popcount(5);", {}),
                            ("float f = sqrt(4);", {"build_options": BuildOptions(optimizations_to_skip="Fold")})]:
        with pytest.raises(CompilationException) as raised:
            compiler.compile(source, **options)
        assert type(raised.value.__cause__) is NotImplementedError
        assert "Unsupported expression type" in str(raised.value.__cause__)


@pytest.mark.parametrize(
    "source, error, text",
    [
        ("gate x a { h a; }", "MultipleDefinitionsException", "the machine profile's operation 'x' and the program's"),
        ("gate h a { x a; } h $0;", "MultipleDefinitionsException",
         "the machine profile's operation 'h' and the program's"),
        ("gate g a { x a; } gate g a { h a; }", "MultipleDefinitionsException", "second signature found at"),
        ("ctrl @ x $1, $2;", "NotImplementedError", ""),
        ("g $1;", "SignatureNotFoundException", ""),
        ("const int pi = 3;", "RedeclarationException", ""),
        ("int a; a -= 1; const int a2 = 1; const int a2 = 2;", "RedeclarationException", ""),
    ],
)
def test_errors_of_code_resolving(compiler, source, error, text):
    # The parsing phase's screening would refuse a modifier before code resolving sees it.
    unscreened = BuildOptions(validations_to_skip="AllowedNodeTypesValidator")
    with pytest.raises(CompilationException, match='^Pass "CodeResolvingPass" failed.$') as raised:
        compiler.compile(source, build_options=unscreened)
    assert type(raised.value.__cause__).__name__ == error
    assert text in str(raised.value.__cause__)


@pytest.mark.parametrize(
    "source, rotations",
    [
        # The `u` that b's first argument brings along is the program's, not b's formal `u`.
        ("float u = 0.25; gate a(t) q { rx(t + t) q; } gate b(s, u) q { a(s * 2) q; rx(u) q; } b(u, 1.0) $1;",
         ['frame_rotation((v1 * 2) + (v1 * 2), "d1")', 'frame_rotation(1.0, "d1")']),
        ("gate a0(t) q { rx(t + t) q; } gate a1(t) q { a0(t + t) q; } gate a2(t) q { a1(t + t) q; } a2(0.5) $1;",
         ['frame_rotation(4.0, "d1")']),
    ],
)
def test_gate_parameters_are_substituted_once(compile_text, source, rotations):
    assert [line for line in compile_text(source).splitlines() if "frame_rotation" in line] == rotations


def test_an_equal_redefinition_is_accepted(compile_text):
    assert compile_text("gate g a { x a; } gate g a { x a; } g $1;") == 'play("x", "d1")'


def test_bitwise_shortcuts_with_true_hold_only_for_booleans(compile_text, compiler):
    source = """
    int a = 4;
    int b = a | 1;
    int d = a & 1;
    int e = 1 & a;
    int g = 4;
    g |= 1;
    int h = 5;
    h &= 1;
    bool p = true;
    bool q = p & true;
    bool r = true | p;
    """
    assignments = [line for line in compile_text(source).splitlines() if " = " in line and "declare" not in line]
    assert assignments == ["v1 = 4", "v2 = v1 | 1", "v3 = v1 & 1", "v4 = 1 & v1", "v5 = 4", "v5 = v5 | 1",
                           "v6 = 5", "v6 = v6 & 1", "v7 = true", "v8 = v7", "v9 = true"]
    results = run_program(compiler.compile(source).result_program.dsl_program).results
    assert results == {"a": [4], "b": [5], "d": [0], "e": [0], "g": [5], "h": [1],
                       "p": [True], "q": [True], "r": [True]}


@pytest.mark.parametrize(
    "source, played",
    [
        # A call standing as a statement runs the profile's operation of its name, literal arguments or not.
        ("tan(0.5);", [("wait", 0.5)]),
        ("const float c = 0.25; tan(c * 2 + 1);", [("wait", 1.5)]),
        ("input float a; tan(a);", [("wait", 2.0)]),
        # A function the profile has no operation of is folded, its value unused, as before.
        ("floor(2.5);", []),
        ("output float r; r = tan(0.0) + 1;", []),
    ],
)
def test_a_call_standing_as_a_statement_runs_the_profiles_operation(compiler, source, played):
    program = compiler.compile(source).result_program.dsl_program
    assert run_program(program, inputs={"a": [2.0]}).played() == played


def test_a_constant_defined_from_constants_stands_for_its_value(compiler):
    source = "const float half = pi / 2; const int n = 2; const int m = n * n - 1; output int r; r = m; rx(half) $1;"
    result = run_program(compiler.compile(source).result_program.dsl_program)
    assert result.results == {"r": [3]}
    assert result.played() == [("frame_rotation", 1.5707963267948966, "d1")]
