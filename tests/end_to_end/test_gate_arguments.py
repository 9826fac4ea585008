"""Every argument of a call of the program's own gate is read and checked where the call stands,
whether or not the gate's body reads its parameter: it is refused with the error it gets when the
body reads it, and where the body does not read it, it emits nothing."""

import math

import pytest

from corvane import CompilationException
from corvane.passes.code_generation.register_mapper import MisusedQubitRegisterException
from corvane.passes.code_resolving.folding_stage import IllegalMathExpression
from corvane.programs import UndeclaredVariableReferenceException
from vyr_runner import run_program

DECLARED = 'output int r; int k = 5; qubit[2] q; bit[2] c = "01"; array[int, 2] a = {1, 2};\n'
# Two bodies of one length, so that every node of the call keeps its place in the source: one
# reads the parameter, the other does not.
READS, IGNORES = "rx(t) a;", "rx(0) a;"
# A gate that passes its own parameter on to g.
NESTED = "gate f(s) b { g(s) b; }\n"


def program(body, call, nested=""):
    return f"{DECLARED}gate g(t) a {{ {body} }}\n{nested}{call}\nr = k + 1;"


# The call, whether it goes through the nested gate, the class of the refusal and what its text holds.
REFUSED = [
    ("g(zz) $0;", False, UndeclaredVariableReferenceException, "'zz'"),
    ("g(k % 3) $0;", False, NotImplementedError, "BinaryOperator.%"),
    ("g(q[0]) $0;", False, MisusedQubitRegisterException, "The qubit register 'q' is used as a classical variable"),
    ("g(foo(1)) $0;", False, NotImplementedError, "name='foo'"),
    ("g(popcount(c)) $0;", False, NotImplementedError, "name='popcount'"),
    ("g(a[0:1]) $0;", False, NotImplementedError, "Slices are not lowered: a[0:1] selects a range"),
    ("g(5 % 0) $0;", False, IllegalMathExpression, "The operation 5 % 0 is illegal"),
    ("g(zz) q;", False, UndeclaredVariableReferenceException, "'zz'"),
    ("f(zz) $0;", True, UndeclaredVariableReferenceException, "'zz'"),
    ("f(q[0]) $0;", True, MisusedQubitRegisterException, "The qubit register 'q' is used as a classical variable"),
    ("f(k % 3) q;", True, NotImplementedError, "BinaryOperator.%"),
]


def cause_of(compiler, source):
    with pytest.raises(CompilationException) as raised:
        compiler.compile(source)
    cause = raised.value.__cause__
    return type(cause), str(cause)


@pytest.mark.parametrize("call, nested, cause_class, named", REFUSED)
def test_an_argument_is_refused_as_when_the_body_reads_it(compiler, call, nested, cause_class, named):
    extra = NESTED if nested else ""
    ignored = cause_of(compiler, program(IGNORES, call, extra))
    assert ignored == cause_of(compiler, program(READS, call, extra))
    assert ignored[0] is cause_class and named in ignored[1], ignored


def test_the_refusals_hold_under_optimisation(refusals_hold_under_optimisation):
    refusals_hold_under_optimisation(
        program(body, call, NESTED if nested else "") for call, nested, *_ in REFUSED for body in (READS, IGNORES)
    )


# The body, the call and the operations it plays; each saves r = 6.
STILL_COMPILE = [
    ("x a;", "g(k) $0;", [("play", "x", "d0")]),
    ("x a;", "g(1 % 3) $0;", [("play", "x", "d0")]),
    ("x a;", "g(sqrt(2)) $0;", [("play", "x", "d0")]),
    ("x a;", "g(pi / 2) $0;", [("play", "x", "d0")]),
    ("x a; h a;", "g(k) q;", [("play", "x", "d0"), ("play", "h", "d0"), ("play", "x", "d1"), ("play", "h", "d1")]),
    ("rx(t) a;", "g(k) $0;", [("frame_rotation", 5.0, "d0")]),
    ("rx(t) a;", "g(1 % 3) $0;", [("frame_rotation", 1.0, "d0")]),
    ("rx(t) a;", "g(sqrt(2)) $0;", [("frame_rotation", math.sqrt(2), "d0")]),
    ("rx(t) a;", "g(pi / 2) $0;", [("frame_rotation", math.pi / 2, "d0")]),
]


@pytest.mark.parametrize("body, call, played", STILL_COMPILE)
def test_a_call_with_valid_arguments_still_compiles(compiler, compile_text, body, call, played):
    source = program(body, call)
    run = run_program(compiler.compile(source).result_program.dsl_program)
    assert run.played() == played and run.results == {"r": [6]}
    if "t" not in body:
        # Nothing is emitted for the argument: the program is that of a gate without the parameter.
        without = program(body, call[: call.index("(")] + call[call.rindex(")") + 1 :]).replace("g(t)", "g")
        assert compile_text(source) == compile_text(without)


def test_the_valid_calls_compile_alike_under_optimisation(compile_text, programs_under_optimisation,
                                                           results_under_optimisation):
    sources = [program(body, call) for body, call, _ in STILL_COMPILE]
    assert programs_under_optimisation(sources) == [compile_text(source) for source in sources]
    assert results_under_optimisation((source, [], {}) for source in sources) == [{"r": [6]}] * len(sources)
