// Steps and phases: every transformation of a compilation is a step; a phase
// runs a fixed tuple of steps under the compilation's build options.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native::literals;
using namespace corvane::native;

namespace {

// Handles filled once at module import. `step`, `validation` and `optimization` are the classes
// that `phase_call` uses to route each step. `re_match` is the regular expression module's
// `match`.
struct ModuleState {
    nb::handle step;
    nb::handle validation;
    nb::handle optimization;
    nb::handle pipeline_phase;
    nb::handle re_match;
    Logger logger;
} state;

// --- Step ---------------------------------------------------------------

nb::object step_init(nb::handle self, nb::handle name) {
    // The name must be text or None. With None, the step takes its runtime class's name, so an
    // instance of a subclass `Foo` built without a name is named "Foo".
    require_str_or_none(name, "name");
    nb::object value = name.is_none() ? nb::object(class_name(self.type())) : nb::borrow(name);
    set_attr(self, "name"_id, value);
    return nb::none();
}

// Placeholder body for the abstract `__call__`. It returns None and does no work.
nb::object step_call(nb::handle, nb::handle) { return nb::none(); }

// --- PipelinePhase --------------------------------------------------------

nb::object phase_init(nb::handle self, nb::handle steps, nb::handle build_options, nb::handle name) {
    // The steps must be a tuple and are kept as given. The build options are stored unchecked and
    // only read later, field by field, in `decide`.
    require_tuple(steps, "steps");
    set_attr(self, "steps"_id, steps);
    set_attr(self, "_build_options"_id, build_options);
    // `Step.__init__` sets the name, so a phase built without a name is named after its own class,
    // such as "PipelinePhase".
    call_super(state.pipeline_phase, self, "__init__"_id, name);
    return nb::none();
}

// None selects no step and "all" selects every step. Any other text goes to `re.match`, which
// anchors only at the start of the name. For example, "Fold" selects "FoldConstants" but not
// "PreFold".
nb::object infer_behavior(nb::handle step, nb::handle pattern) {
    require_str_or_none(pattern, "pattern");
    if (pattern.is_none()) return nb::bool_(false);
    if (text_is(pattern, "all")) return nb::bool_(true);
    nb::object match = call(state.re_match, pattern, get_attr(step, "name"_id));
    return nb::bool_(!match.is_none());
}

// Asks the phase's own `_infer_behavior` about `step` under one pattern field.
nb::object decide(nb::handle self, nb::handle step, nb::handle pattern_field) {
    // Reads the pattern from the build options on every call, so a change to the options applies
    // to the next step. It calls `_infer_behavior` through `self` so that a subclass's version is
    // the one used.
    nb::object pattern = get_attr(get_attr(self, "_build_options"_id), pattern_field);
    return get_attr(self, "_infer_behavior"_id)(step, "pattern"_arg = pattern);
}

nb::object should_skip_optimization(nb::handle self, nb::handle optimization) {
    return decide(self, optimization, "optimizations_to_skip"_id);
}

nb::object should_skip_validation(nb::handle self, nb::handle validation) {
    return decide(self, validation, "validations_to_skip"_id);
}

nb::object should_enforce_optimization(nb::handle self, nb::handle optimization) {
    return decide(self, optimization, "optimizations_to_enforce"_id);
}

// Runs the steps in tuple order and threads the program through them. With an empty tuple, the
// program passed in is returned as it is.
nb::object phase_call(nb::handle self, nb::handle program) {
    state.logger.debug(compose({nb::str("Pass '"), get_attr(self, "name"_id), nb::str("': starting")}));
    nb::object current = nb::borrow(program);
    // Validation is tested before optimisation, so a step that is an instance of both runs as a
    // validation. A validation's result is dropped, and `current` keeps the program it was given.
    // An optimisation's result and any other step's result replace `current`. A nested
    // `PipelinePhase` is neither kind, so it is called directly.
    for_each(get_attr(self, "steps"_id), [&](nb::handle step) {
        if (is_instance(step, state.validation)) {
            call_method(self, "_run_validation"_id, current, step);
        } else if (is_instance(step, state.optimization)) {
            current = call_method(self, "_run_optimization"_id, current, step);
        } else {
            current = call(step, current);
        }
    });
    return current;
}

// The skip pattern is checked before the step runs, and the enforce pattern is consulted only
// after a failure. So a step that both patterns select is skipped.
nb::object run_optimization(nb::handle self, nb::handle current_program, nb::handle optimization) {
    if (truth(call_method(self, "_should_skip_optimization"_id, optimization))) {
        state.logger.debug(compose({nb::str("Pass '"), get_attr(self, "name"_id),
                                    nb::str("': skipping optimization step '"),
                                    get_attr(optimization, "name"_id), nb::str("'")}));
        return nb::borrow(current_program);
    }
    // An error that `is_ordinary` rejects passes out unchanged. For other errors, an enforced
    // optimisation re-raises, and any other optimisation logs a warning and hands on the program
    // it was given, as if the step had not run.
    try {
        return optimization(current_program);
    } catch (nb::python_error& error) {
        if (!is_ordinary(error)) throw;
        HandlingError handling(error.value());
        if (truth(call_method(self, "_should_enforce_optimization"_id, optimization))) throw;
        state.logger.warning(compose({nb::str("Pass '"), get_attr(self, "name"_id),
                                      nb::str("': exception on optimization '"),
                                      get_attr(optimization, "name"_id), nb::str("': "), error.value()}));
        return nb::borrow(current_program);
    }
}

// There is no error handling here, so a failing validation raises out of the phase and no later
// step runs. The validation's return value is ignored either way.
nb::object run_validation(nb::handle self, nb::handle current_program, nb::handle validation) {
    if (truth(call_method(self, "_should_skip_validation"_id, validation))) {
        state.logger.debug(compose({nb::str("Pass '"), get_attr(self, "name"_id),
                                    nb::str("': skipping validation step '"),
                                    get_attr(validation, "name"_id), nb::str("'")}));
    } else {
        validation(current_program);
    }
    return nb::none();
}

}  // namespace

// `re.match` and the module's logger are kept once for every phase that is built.
CORVANE_MODULE(pipeline_phase, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program"});
    import_from(m, "corvane.configurations.build_options", {"BuildOptions"});
    import_module("corvane.programs");
    import_module("corvane.configurations.build_options");
    state.re_match = keep_attr("re", "match");
    state.logger = Logger::create(m, "corvane.passes.pipeline_phase");
    nb::handle abc = keep_attr("abc", "ABC");

    state.step = keep(ClassBuilder(m, "Step", {abc})
                          .doc("A named transformation of a compilation's program, called with a program.")
                          .field("name", "str")
                          .def("__init__(self, name: str | None = None) -> None", step_init,
                               "Names the step, after its class when no name is given.", "name"_arg = nb::none())
                          .def_abstract("__call__(self, program: Program) -> Program", step_call,
                                        "Runs the step on one program and returns the program that follows.",
                                        "program"_arg)
                          .build());
    // `Validation` and `Optimization` add no members. Only their class identity matters, because
    // `phase_call` routes steps by `is_instance` against them.
    state.validation = keep(ClassBuilder(m, "Validation", {state.step, abc})
                                .doc("A step that only inspects the program; its result is ignored.")
                                .build());
    state.optimization = keep(ClassBuilder(m, "Optimization", {state.step, abc})
                                  .doc("A step whose failure the phase tolerates unless a pattern enforces it.")
                                  .build());
    // This error class is created and bound on the module but not kept in the module state.
    // Nothing in this module raises it.
    build_error_class(m, {PyExc_Exception}, {
        .name = "ValidationException",
        .doc = "The base of the errors that validation steps raise.",
    });

    // A `PipelinePhase` is itself a `Step`, so a phase can stand among another phase's steps,
    // where its result replaces the program.
    state.pipeline_phase =
        keep(ClassBuilder(m, "PipelinePhase", {state.step})
                 .doc("A step that runs a fixed tuple of steps in order, under the build options.")
                 .field("steps", "Tuple[Step, ...]")
                 .def("__init__(self, steps: tuple[Step, ...], build_options: BuildOptions, name: str | None = None)"
                      " -> None",
                      phase_init, "Holds the steps and the build options; named after its class by default.",
                      "steps"_arg, "build_options"_arg, "name"_arg = nb::none())
                 .def("_should_skip_optimization(self, optimization: Step) -> bool", should_skip_optimization,
                      "Whether the skip pattern for optimisations selects the step.", "optimization"_arg)
                 .def("_should_skip_validation(self, validation: Step) -> bool", should_skip_validation,
                      "Whether the skip pattern for validations selects the step.", "validation"_arg)
                 .def("_should_enforce_optimization(self, optimization: Step) -> bool", should_enforce_optimization,
                      "Whether the enforce pattern selects the optimisation step.", "optimization"_arg)
                 .def_static("_infer_behavior(step: Step, pattern: str | None) -> bool", infer_behavior,
                             "Whether a pattern (None, \"all\" or a regular expression) selects the step's name.",
                             "step"_arg, "pattern"_arg)
                 .def("__call__(self, program: Program) -> Program", phase_call,
                      "Runs the steps in order on the program and returns the last result.", "program"_arg)
                 .def("_run_optimization(self, current_program: Program, optimization: Step) -> Program",
                      run_optimization, "Runs one optimisation step under the skip and enforce patterns.",
                      "current_program"_arg, "optimization"_arg)
                 .def("_run_validation(self, current_program: Program, validation: Step) -> None", run_validation,
                      "Runs one validation step under the skip pattern.", "current_program"_arg,
                      "validation"_arg)
                 .build());
}
