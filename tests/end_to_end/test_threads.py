"""Compilations in several threads at once, with one compiler: each builds exactly its own program,
whatever the others are doing meanwhile, as it would alone."""

import sys
import threading

import pytest
from machines import element, gate
from test_registers_and_control_flow import PROGRAM as CONTROL_FLOW
from test_straight_line import PROGRAM as STRAIGHT_LINE
from threads import PATIENCE, in_thread
from vk import vyr

from corvane import CompilationException


class Held:
    """An operation whose implementation plays a pulse and then waits, inside its compilation's
    program scope, until the test lets it go."""

    def __init__(self):
        self.inside = threading.Event()
        self.released = threading.Event()

    def __call__(self, qubit):
        vyr.play("held", element(qubit))
        self.inside.set()
        if not self.released.wait(PATIENCE):
            raise TimeoutError("the held compilation was never let go")


def rendered(result):
    return str(result.result_program.dsl_program)


@pytest.fixture
def held():
    return Held()


@pytest.fixture
def held_compiler(compiler_with, held):
    return compiler_with(**{"held q;": held, "z q;": gate("z180")})


def own_program(compiler):
    return rendered(compiler.compile("z $1;"))


def into_own_open_program(compiler):
    with vyr.program() as scope:
        vyr.play("before", "d5")
        compiler.compile("z $1;")
        vyr.play("after", "d5")
    return str(scope._program)


HELD_SOURCE = "held $1; x $2; bit b; b = measure $2;"
HELD_PROGRAM = """\
play("held", "d1")
play("x", "d2")
declare stream s1
declare bool v1 = false
declare bool v2 = measure("readout", "d2")
v1 = v2
save v1 to s1
stream processing:
    s1.save_all("b")"""


@pytest.mark.parametrize(
    "compile_meanwhile, expected",
    [
        (own_program, 'play("z180", "d1")'),
        (into_own_open_program, 'play("before", "d5")\nplay("z180", "d1")\nplay("after", "d5")'),
    ],
    ids=["into its own program", "into the program it holds open"],
)
def test_a_compilation_meanwhile_takes_nothing_from_one_held_inside_an_implementation(
    held_compiler, held, compile_meanwhile, expected
):
    first = in_thread(lambda: rendered(held_compiler.compile(HELD_SOURCE)), "held compilation")
    try:
        assert held.inside.wait(PATIENCE), "the held compilation never reached its implementation"
        meanwhile = compile_meanwhile(held_compiler)
    finally:
        held.released.set()
    assert meanwhile == expected
    assert first() == HELD_PROGRAM


def test_a_compilation_in_another_thread_leaves_the_program_that_the_caller_holds_open(compiler):
    with vyr.program() as scope:
        vyr.play("mine", "d5")
        other = in_thread(lambda: rendered(compiler.compile("x $1;")), "other compilation")()
        compiler.compile("h $2;")
    assert other == 'play("x", "d1")'
    assert str(scope._program) == 'play("mine", "d5")\nplay("h", "d2")'


# Programs of the other tests, refusals among them: each compiles to the same program, or is refused
# with the same cause, in whichever thread and beside whichever others.
SOURCES = [
    (STRAIGHT_LINE, None),
    (STRAIGHT_LINE, {"theta": 0.5, "n": 3}),
    (CONTROL_FLOW, None),
    ("bit b; b = measure $1; if (b) { x $2; } else { h $2; }", None),
    ("int n = 0; for int i in [1:3] { n += i; } while (n > 4) { n -= 2; rx(0.5) $1; }"
     " switch (n) { case 4 { x $2; } default { h $2; } }", None),
    ("input int k; output int twice; twice = k * 2; rx(twice * 0.25) $1;", None),
    ("input float theta; rx(theta) $1;", {"theta": 0.25}),
    ("bit[3] c; c[0] = measure $1; c[2] = measure $2;", None),
    ("x $0; cx $0, $3;", None),
    ("gate g(t) a { rx(t / 2) a; x a; } g(3) $1; g(pi) $2;", None),
    ("const int N = 3; array[int, N] a = {1, 2, 3}; int s = 0; for int v in a { s += v; }", None),
    ("duration d = 10ns; delay[d + d] $1; stretch s; s = d * 2;", None),
    ("output int r; int k = 7; r = k / 2; r += -7 / 2;", None),
    ("uint[4] u = 5; u = ~u; bit[4] c = u << 1;", None),
    ("input int n; for int _ in [0:1] { for int _ in {3} { x $2; } } for int _ in {4} { x $1; }", None),
    ("qubit[2] q; h q; cx q[0], q[1]; bit[2] c = measure q;", None),
    ("for int i in [0:2:6] { rx(i * 0.1) $3; }", None),
    ("{ int t = 5; x $1; } int t = 1;", None),
    ("int a; a = b;", None),
    ("x $9;", None),
    ("rx(1, 2) $1;", None),
    ("output int b;", {"b": 1}),
]


def outcome_of(compiler, source, inputs):
    try:
        return rendered(compiler.compile(source, inputs=inputs))
    except CompilationException as error:
        return f"{type(error.__cause__).__name__}: {error.__cause__}"


@pytest.fixture
def switching_often():
    """The interpreter switches threads as often as it can, so that compilations interleave finely."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_eight_threads_compile_what_one_thread_compiles(compiler, switching_often):
    serial = [outcome_of(compiler, source, inputs) for source, inputs in SOURCES]
    assert len(set(serial)) == len(SOURCES) and all(serial)
    work = list(range(len(SOURCES))) * 14
    assert len(work) >= 300

    def worker(start):
        # Every eighth compilation of the list, from the thread's own place in it.
        return [(position, outcome_of(compiler, *SOURCES[work[position]])) for position in range(start, len(work), 8)]

    outcomes = [in_thread(lambda start=start: worker(start), f"worker {start}") for start in range(8)]
    done = dict(pair for outcome in outcomes for pair in outcome())
    assert [done[position] for position in range(len(work))] == [serial[index] for index in work]
