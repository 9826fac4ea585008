"""Numbers as OpenQASM types them: integers divide as integers, a gate's parameters are real,
a bit register's value keeps its width, and durations are computed in time."""

import pytest

from corvane import CompilationException


@pytest.mark.parametrize("a", [-9, -7, -6, -1, 0, 1, 5, 7, 9])
@pytest.mark.parametrize("b", [-4, -3, -2, -1, 1, 2, 3, 5])
def test_two_integers_divide_as_folding_floors_them(run, a, b):
    # The divisor as a variable, as a literal, and both folded: one division, one value.
    source = f"""output int by_variable; output int by_literal; output int folded;
    int a = {a}; int b = {b};
    by_variable = a / b; by_literal = a / {b}; folded = {a} / {b};"""
    assert run(source).results == {"by_variable": [a // b], "by_literal": [a // b], "folded": [a // b]}


@pytest.mark.parametrize(
    "source, results, played",
    [
        ("output int r; int n = 6; r = (n / 4) * 4;", {"r": [4]}, []),
        ("int n = 5; rx(n / 2) $1;", {"n": [5]}, [("frame_rotation", 2, "d1")]),
        ("output int r; uint n = 7; bit[2] c = 3; r = n / c;", {"r": [2]}, []),
        ("output int r; bool t = true; r = t / 2;", {"r": [0]}, []),
        # A real operand makes it true division.
        ("output float r; float n = 3; r = n / 2;", {"r": [1.5]}, []),
        ("output float r; int n = 3; r = n / 2.0;", {"r": [1.5]}, []),
        ("output float r; int n = 3; r = float(n) / 2;", {"r": [1.5]}, []),
        ("rx(3 / 2) $1;", {}, [("frame_rotation", 1, "d1")]),
    ],
)
def test_divisions_run_as_their_operands_type_them(run, source, results, played):
    result = run(source)
    assert result.results == results and result.played() == played


@pytest.mark.parametrize(
    "source, angle",
    [
        ("gate g(t) q { rx(t / 2) q; } g(3) $1;", 1.5),
        ("int n = 3; gate g(t) q { rx(t / 2) q; } g(n) $1;", 1.5),
        ("gate g(t) q { rx(t / 2) q; } gate h2(a) q { g(a) q; } h2(3) $1;", 1.5),
        ("gate g(t) q { rx((t + 1) / 2) q; } g(2) $1;", 1.5),
        ("gate g(t) q { rx(t / 2) q; } g(true) $1;", 0.5),
        # A float argument, and an argument that divides integers before it becomes the angle.
        ("gate g(t) q { rx(t / 2) q; } g(3.0) $1;", 1.5),
        ("gate g(t) q { rx(t) q; } g(3 / 2) $1;", 1.0),
        ("gate g(t) q { rx(t) q; } gate h2(a) q { g(a / 2) q; } h2(3) $1;", 1.5),
    ],
)
def test_a_gate_parameter_is_real_whatever_its_argument(run, source, angle):
    assert run(source).played() == [("frame_rotation", angle, "d1")]


def test_an_input_integer_passed_to_a_gate_divides_as_a_real(run):
    source = "input int n; gate g(t) q { rx(t / 2) q; } g(n) $1;"
    assert run(source, inputs={"n": [3]}).played() == [("frame_rotation", 1.5, "d1")]


def test_a_global_phase_in_a_body_takes_a_real_parameter(compiler_with):
    phases = []

    def gphase(theta, *qubits):
        phases.append(theta)

    compiler = compiler_with(gphase=gphase)
    compiler.compile("gate g(t) q { gphase(t / 2); } g(3) $1;")
    assert phases == [1.5]


# A shortcut of folding drops an operand only where what it keeps has the type of the whole
# operation: an integer kept from a real one is converted to a real. The program, the values of
# its input streams, what it saves (the names given) and the angles it turns by on $1.
SHORTCUTS = [
    ("int c = 10; float t = 1.0 * c / 4;", {}, {"t": [2.5]}, []),
    ("int c = 10; float t = c * 1.0 / 4;", {}, {"t": [2.5]}, []),
    ("int c = 10; float t = (c + 0.0) / 4;", {}, {"t": [2.5]}, []),
    ("int c = 10; float t = (0.0 + c) / 4;", {}, {"t": [2.5]}, []),
    ("int c = 10; float t = (c - 0.0) / 4;", {}, {"t": [2.5]}, []),
    ("int c = 10; float t = c / 1.0 / 4;", {}, {"t": [2.5]}, []),
    ("input int c; output int k; k = 1.0 * c / 4;", {"c": [-10]}, {"k": [-2]}, []),
    ("int c = 3; bool b = 1.0 * c / 2 > 1;", {}, {"b": [True]}, []),
    ("int c = 3; float t = 0; t += 1.0 * c / 2;", {}, {"t": [1.5]}, []),
    ("const float SCALE = 1; int i = 3; float f = i * SCALE / 2;", {}, {"f": [1.5]}, []),
    ("float f = 2.5; float z = (0 * f + 1) / 2;", {}, {"z": [0.5]}, []),
    ("float f = 2.5; float u = f ** 0 / 2;", {}, {"u": [0.5]}, []),
    ("int k = 3; float r = k ** 1.0 / 2;", {}, {"r": [1.5]}, []),
    ("uint[4] u = 5; float r = u * 1.0 / 2;", {}, {"r": [2.5]}, []),
    ("bool b = true; float r = b * 1.0 / 2;", {}, {"r": [0.5]}, []),
    ("array[int, 2] a = {3, 4}; float r = a[0] * 1.0 / 2;", {}, {"r": [1.5]}, []),
    ("int c = 5; rx(1.0 * c / 2) $1;", {}, {}, [2.5]),
    # A bit register and its bit, a real kept from a real operation, and the dropped operand real.
    ("bit[4] c = 5; float r = c * 1.0 / 2; float s = c[0] * 1.0 / 2;", {}, {"r": [2.5], "s": [0.5]}, []),
    ("float f = 2.5; float z = (f * 0 + 1) / 2; float o = (0 / f + 1) / 2;", {}, {"z": [0.5], "o": [0.5]}, []),
    ("int c = 3; float z = (0.0 + c / 2) / 2;", {}, {"z": [0.5]}, []),
    # A name that one block declares real and another an integer: the operation is computed as written.
    ("output float z; int c = 10; { float c = 2.5; z = (0 * c + 1) / 2; }", {}, {"z": [0.5]}, []),
    ("output float z; float c = 2.5; { int c = 3; z = (c * 1.0) / 2; }", {}, {"z": [1.5]}, []),
    # Unchanged.
    ("int c = 10; int k = c * 1 / 4;", {}, {"k": [2]}, []),
    ("float f = 2.5; float g = f * 1.0;", {}, {"g": [2.5]}, []),
    ("int c = 10; float t = 2.0 * c / 4;", {}, {"t": [5.0]}, []),
]


def saved_and_turned(results, played, expected):
    """The results named in `expected` and the angles turned by on $1."""
    return {name: results.get(name) for name in expected}, [op[1] for op in played if op[0] == "frame_rotation"]


@pytest.mark.parametrize("source, inputs, expected, angles", SHORTCUTS)
def test_a_shortcut_keeps_the_type_of_the_whole_operation(run, source, inputs, expected, angles):
    result = run(source, inputs=inputs)
    assert saved_and_turned(result.results, result.played(), expected) == (expected, angles)


def test_the_shortcuts_keep_their_types_under_optimisation(runs_under_optimisation):
    runs = runs_under_optimisation((source, [], inputs) for source, inputs, *_ in SHORTCUTS)
    assert [
        saved_and_turned(*run, expected) if isinstance(run, list) else run
        for run, (_, _, expected, _) in zip(runs, SHORTCUTS, strict=True)
    ] == [(expected, angles) for *_, expected, angles in SHORTCUTS]


# A shortcut stands only where it is the operation's value for every value of the operand it keeps:
# elsewhere the operation is computed as written. The program and what it saves.
SHORTCUTS_WHERE_THEY_HOLD = [
    # `true` decides `&` and `|` only against a truth value: on an integer they are bitwise.
    ("int c = 6; output int r; r = true & c;", {"r": [0]}),
    ("int c = 6; output int r; r = c & true;", {"r": [0]}),
    ("int c = 7; output int r; r = c & true;", {"r": [1]}),
    ("int c = 6; output int r; r = c | true;", {"r": [7]}),
    ("int c = 6; output int r; r = true | c;", {"r": [7]}),
    ("bit[3] c = 6; output int r; r = c & true;", {"r": [0]}),
    ("bool b = true; output bool r; r = b & true;", {"r": [True]}),
    ("bool b = false; output bool r; r = true & b;", {"r": [False]}),
    ("bit b = 0; output bool r; r = b | true;", {"r": [True]}),
    ("int c = 6; output int r; r = c | false;", {"r": [6]}),
    # A register's value keeps its width only where the operation keeps it; a negation makes it a number.
    ("bit[2] c = 3; output int r; r = (c * 1) << 1;", {"r": [6]}),
    ("bit[2] c = 3; output int r; r = (-(-c)) << 1;", {"r": [6]}),
    ("uint[4] u = 12; output int r; r = (u + 0) << 1;", {"r": [24]}),
    ("bit[2] c = 3; output int r; r = c << 1;", {"r": [2]}),
    ("uint[4] u = 12; output int r; r = u << 1;", {"r": [8]}),
    ("int c = 3; output int r; r = (-(-c)) << 1;", {"r": [6]}),
    # Beside the refusals below: what is dropped is a number the program computes.
    ("int c = 0; output int r; r = c ** 0;", {"r": [1]}),
    ("float f = 2.5; output float r; r = 1 ** f;", {"r": [1.0]}),
    ("int c = 3; output int r; r = (c + 1) * 0;", {"r": [0]}),
    ("int c = 3; output int r; r = (c / 2) * 0 + c;", {"r": [3]}),
    ("array[int, 2] a = {1, 2}; output int r; r = a[1] ** 0;", {"r": [1]}),
    ("array[int, 2] a = {1, 2}; int i = 1; output int r; r = a[i] ** 0;", {"r": [1]}),
    ("bit[2] c = 3; output int r; r = c[0] ** 0 + c * 0;", {"r": [1]}),
    ("int c = 3; output int r; r = int[8](c) * 0;", {"r": [0]}),
]


@pytest.mark.parametrize("source, results", SHORTCUTS_WHERE_THEY_HOLD)
def test_a_shortcut_stands_only_where_it_is_the_operations_value(run, source, results):
    assert run(source).results == results


def test_the_shortcuts_hold_under_optimisation(results_under_optimisation):
    runs = results_under_optimisation((source, [], None) for source, _ in SHORTCUTS_WHERE_THEY_HOLD)
    assert runs == [results for _, results in SHORTCUTS_WHERE_THEY_HOLD]


# An operation that a shortcut would have made a number, dropping an operand refused on its own or
# taking a value the operation does not always have, is refused as it stands: the program, the
# cause's class and the start of its text.
REFUSED_AS_IT_STANDS = [
    ("int c = 0; output int r; r = 0 ** c;", "NotImplementedError", "('Binary expression undefined: ', <BinaryOperator.**"),
    ("float f = 2.5; output float r; r = 0 ** f;", "NotImplementedError", "('Binary expression undefined: ', <Binary"),
    ("output int r; r = zz * 0;", "UndeclaredVariableReferenceException", "The variable VariableSignature(name='zz')"),
    ("output int r; r = 0 ** zz;", "UndeclaredVariableReferenceException", "The variable VariableSignature(name='zz')"),
    ("qubit q; output int r; r = q * 0;", "MisusedQubitRegisterException", "The qubit register 'q' is used as a classical"),
    ("output int r; r = 0 * $0;", "InvalidOperandException", "A qubit cannot be used as a value: $0"),
    ("int c = 3; output int r; r = 0 * foo(c);", "NotImplementedError", "Unsupported expression type: <class 'openqasm3"),
    ("int c = 3; output int r; r = sqrt(c) * 0;", "NotImplementedError", "Unsupported expression type: <class 'openqasm3"),
    ("array[int, 2] a; output int r; r = a * 0;", "InvalidOperandException", "The array a cannot be used as a value"),
    ("array[int, 2] a; output int r; r = a[5] * 0;", "IndexError", "Index 5 is out of range for the array 'a' of 2 cells."),
    ("int c = 1; output int r; r = (c % 2) * 0;", "NotImplementedError", "('Binary expression undefined: ', <BinaryOperator.%"),
    ("int c = 1; output int r; r = (c / 0) * 0;", "DivisionByZeroException", "Division by zero: c / 0"),
    ("int c = 5; output int r; r = ~c * 0;", "NotImplementedError", "('Unary expression undefined: ', <UnaryOperator.~"),
    ("output int r; r = (1 << 64) * 0;", "ValueOutOfRangeException", "The value of 1 << 64 is an integer outside"),
    ("int c = 3; output int r; r = bit[2](c) * 0;", "NotImplementedError", "Unsupported cast type: BitType"),
]


@pytest.mark.parametrize("source, cause_class, text", REFUSED_AS_IT_STANDS)
def test_an_operation_a_shortcut_would_drop_with_a_refusal_is_refused(compiler, source, cause_class, text):
    with pytest.raises(CompilationException) as raised:
        compiler.compile(source)
    cause = raised.value.__cause__
    assert type(cause).__name__ == cause_class and str(cause).startswith(text), f"{type(cause).__name__} {cause}"


def test_those_refusals_hold_under_optimisation(refusals_hold_under_optimisation):
    refusals_hold_under_optimisation(source for source, *_ in REFUSED_AS_IT_STANDS)


@pytest.mark.parametrize(
    "source, value",
    [
        # Bits shift off a register's end, and "~" negates each of its bits.
        ("bit[8] a = 143; output int r; r = int(a << 1);", 30),
        ("bit[4] c = 5; output int r; r = int(~c);", 10),
        ("bit[4] c = 12; output int r; r = int(c << 1);", 8),
        ("bit[4] c = 12; output int r; r = int((c << 1) >> 1);", 4),
        ("bit[4] c = 12; output int r; r = int(~(c << 2));", 15),
        ("bit[4] c = 12; output int r; r = (c << 1) + 1;", 9),
        ("bit[2] a = 2; bit[2] b = 0; output int r; if ((a << 1) == b) { r = 1; }", 1),
        # A constant register is a register's value of its width, folded as such.
        ("const bit[4] c = 5; output int r; r = int(~c);", 10),
        ("const bit[4] c = 12; output int r; r = int(c << 1);", 8),
        ("const int n = 4; const bit[n] c = 12; output int r; r = int(c << 1);", 8),
        ('const bit[4] c = "1100"; output int r; r = int(~c);', 3),
        ("const bit[4] c = 12; output int r; r = c + 1;", 13),
        ("const bit[2] c = 7; output int r; r = c;", 3),
        # Bit-string literals fold to a register's value of their own width.
        ('output int r; r = int(~"0101");', 10),
        ('output int r; r = int("1100" << 1);', 8),
        ('output int r; r = ~"0101" << 1;', 4),
        ('output int r; bit[4] c = "0101"; r = c;', 5),
        # An integer keeps every bit.
        ("int k = 12; output int r; r = k << 1;", 24),
    ],
)
def test_a_registers_value_keeps_its_width(run, source, value):
    assert run(source).results["r"] == [value]


@pytest.mark.parametrize(
    "duration, cycles",
    [("10ns + 10ns", 5), ("2 * 50ns", 25), ("50ns * 2", 25), ("100ns - 10ns", 22), ("1us / 3", 83),
     ("(100ns / 50ns) * 10ns", 5), ("10dt + 10dt", 5), ("0.5us + 2ns", 125)],
)
def test_duration_arithmetic_is_computed_in_time(run, duration, cycles):
    assert run(f"qubit q; delay[{duration}] q;").played() == [("wait", cycles, "d0")]
