// The compiler driver: builds the three phases of a compilation, runs them in
// order, times and logs each one, wraps a failed phase and assembles the result.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Handles filled once by the module init below and read by every function here; until that init
// has run, global(), now(), the UUID calls and the logger have nothing to work on.
struct ModuleState {
    // The module itself, so global() looks each name up again on every call, and a replacement
    // assigned to the module attribute is seen by the next compilation.
    nb::handle module;
    nb::handle uuid4;
    nb::handle datetime;  // datetime.datetime
    Logger logger;
} state;

// The names that the driver uses at run time are read from its module, as the
// globals of a module are, so a caller may replace one (a phase, say) there.
nb::object global(nb::handle name) { return get_attr(state.module, name); }

// Calls datetime.datetime.now() with no time zone, so every timestamp here is naive local time,
// and the difference of two of them is the timedelta that the logs and the result report.
nb::object now() { return call_method(state.datetime, "now"_id); }

// The name is checked before the profile, so a call with both wrong reports the name. The profile
// test uses whatever MachineProfile the module holds at call time and accepts subclasses.
nb::object compiler_init(nb::handle self, nb::handle machine_profile, nb::handle name) {
    require_str(name, "name");
    nb::object profile_class = global("MachineProfile"_id);
    if (!is_instance(machine_profile, profile_class)) {
        raise_text(PyExc_TypeError,
                   compose({nb::str("machine_profile should be an instance of "), class_name(profile_class),
                            nb::str(", got "), machine_profile.type()}));
    }
    // One UUID is shared by the attribute, the log line and the metadata, so all three name the
    // same compiler.
    nb::object uuid = state.uuid4();
    set_attr(self, "uuid"_id, uuid);
    set_attr(self, "name"_id, name);
    // Read once for the same reason: the attribute and the metadata carry the same creation time.
    nb::object creation_time = now();
    set_attr(self, "creation_time"_id, creation_time);
    state.logger.info(compose({nb::str("Compiler '"), name, nb::str("' initialized, with uuid "), uuid}));
    set_attr(self, "_machine_profile"_id, machine_profile);
    // A frozen record built from the values just stored; reassigning self.uuid or self.name later
    // leaves it as it was, and every CompilationResult of this compiler carries it.
    set_attr(self, "_metadata"_id, global("CompilerMetadata"_id)("uuid"_arg = uuid, "name"_arg = name,
                                                                  "creation_time"_arg = creation_time,
                                                                  "machine_profile"_arg = machine_profile));
    return nb::none();
}

// Runs the three phases in two steps: parsing and code resolving through _build_passes and
// _run_passes, then generation through _embed. Each step is a method call on self, so a subclass
// that overrides one of them is used here.
nb::object compile(nb::handle self, nb::handle code, nb::handle compilation_name, nb::handle inputs,
                   nb::handle build_options) {
    require_str(code, "code");
    require_str(compilation_name, "compilation_name");
    // A new UUID for each call, distinct from the compiler's own, so two compilations with the
    // same name still differ by it.
    nb::object uuid = state.uuid4();
    state.logger.info(compose({nb::str("Compilation '"), compilation_name, nb::str("' started, with uuid "), uuid}));
    nb::object start_time = now();
    // None (the default) and any other false value give a fresh BuildOptions() with its defaults;
    // that one options object then reaches every phase and the result's flags.
    nb::object options = truth(build_options) ? nb::borrow(build_options) : global("BuildOptions"_id)();
    nb::object textual = global("TextualProgram"_id)(code);
    // The tuple is (parsing, code resolving); _run_passes feeds the TextualProgram to the first
    // and the first's output to the second.
    nb::object passes = call_method(self, "_build_passes"_id, options);
    nb::object tree = call_method(self, "_run_passes"_id, textual, passes);
    // These type checks run only when assertions_enabled() is true; otherwise a phase result of
    // another type is passed on unchecked.
    if (assertions_enabled()) check_assertion(is_instance(tree, global("OpenQasmProgram"_id)));
    // Only the generation phase receives inputs.
    nb::object target = call_method(self, "_embed"_id, tree, options, inputs);
    if (assertions_enabled()) check_assertion(is_instance(target, global("Vyr1Program"_id)));
    state.logger.info(compose({nb::str("Compilation '"), compilation_name, nb::str("' ended")}));

    nb::object metadata = get_attr(self, "_metadata"_id);
    // to_dict goes through dataclasses.asdict, so flags is a new dict that shares no mutable value
    // with options.
    nb::object flags = call_method(options, "to_dict"_id);
    // Taken after the end log line and after to_dict, so the duration spans all three phases plus
    // that tail; datetime minus datetime gives the timedelta the result field expects.
    nb::object running_duration = now() - start_time;
    // Read from self, so this is the class attribute set at module init unless a subclass or the
    // instance replaces it.
    return global("CompilationResult"_id)("compiler_metadata"_arg = metadata, "uuid"_arg = uuid,
                                          "name"_arg = compilation_name, "start_time"_arg = start_time,
                                          "flags"_arg = flags, "running_duration"_arg = running_duration,
                                          "source_code"_arg = code, "result_program"_arg = target,
                                          "version"_arg = get_attr(self, "version"_id));
}

// Both phases get the same options, and the gate set is read from the profile afresh on each
// compilation.
nb::object build_passes(nb::handle self, nb::handle build_options) {
    nb::object parsing = global("ParsingPass"_id)(build_options);
    nb::object built_in_gates = call_method(self, "_infer_built_in_gates"_id);
    nb::object resolving = global("CodeResolvingPass"_id)(build_options, built_in_gates);
    return nb::make_tuple(parsing, resolving);
}

// One GateSignature per identifier that the profile's registry lists, made from the identifier's
// name alone. Names that repeat collapse into one member as far as GateSignature's equality and
// hashing make them equal; an unhashable signature makes PySet_Add fail and throw.
nb::object infer_built_in_gates(nb::handle self) {
    nb::object registry = get_attr(get_attr(self, "_machine_profile"_id), "quantum_instruction_registry"_id);
    nb::object gate_signature = global("GateSignature"_id);
    nb::object gates = steal_or_throw(PySet_New(nullptr));
    for_each(get_attr(registry, "available_identifiers"_id), [&](nb::handle key) {
        check_status(PySet_Add(gates.ptr(), call(gate_signature, get_attr(key, "name"_id)).ptr()));
    });
    return gates;
}

// The generation phase is built anew on each call and run as a one-phase tuple, so it shares the
// timing, logging and failure wrapping of _run_passes.
nb::object embed(nb::handle self, nb::handle program, nb::handle build_options, nb::handle inputs) {
    nb::object phase = global("Vyr1GenerationPass"_id)(get_attr(self, "_machine_profile"_id), build_options, inputs);
    return call_method(self, "_run_passes"_id, program, nb::make_tuple(phase));
}

// passes must be a real tuple; require_tuple refuses a list. An empty tuple returns program
// unchanged; for (a, b) the result is b(a(program)).
nb::object run_passes(nb::handle /*self*/, nb::handle program, nb::handle passes) {
    require_tuple(passes, "passes");
    // An owned reference, since current is reassigned after each phase.
    nb::object current = nb::borrow(program);
    for_each(passes, [&](nb::handle phase) {
        nb::object start = now();
        state.logger.debug(compose({nb::str("Running pass '"), get_attr(phase, "name"_id),
                                    nb::str("', started at "), start}));
        try {
            current = phase(current);
        } catch (nb::python_error& error) {
            // Errors that is_ordinary rejects leave unchanged, without the wrapper.
            if (!is_ordinary(error)) throw;
            HandlingError handling(error.value());
            // Example: a phase named parsing raises ValueError; the caller sees
            // CompilationException('Pass "parsing" failed.') with that ValueError as its cause,
            // and the later phases do not run.
            nb::object failure = global("CompilationException"_id)(
                compose({nb::str("Pass \""), get_attr(phase, "name"_id), nb::str("\" failed.")}));
            raise_from(failure, error.value());
        }
        // Reached only on success, so a failing phase leaves a start line in the debug log and no
        // finish line.
        nb::object duration = now() - start;
        state.logger.debug(compose({nb::str("Finished pass successfully '"), get_attr(phase, "name"_id),
                                    nb::str("', took "), duration}));
    });
    return current;
}

}  // namespace

// Order matters: state.module is set first for global(), the imports bind the names that the
// signatures and global() look up, and state is filled before any method can run.
CORVANE_MODULE(compiler, m) {
    state.module = keep(nb::borrow(m));
    // The names the module imports, bound as its attributes.
    nb::object version = import_from(m, "corvane.version", {"__version__"}).attr("__version__");
    import_from(m, "corvane.configurations.build_options", {"BuildOptions"});
    import_from(m, "corvane.configurations.machine_profile", {"MachineProfile"});
    import_from(m, "corvane.programs", {"Program", "TextualProgram", "Vyr1Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"PipelinePhase"});
    import_from(m, "corvane.passes.parsing", {"ParsingPass"});
    import_from(m, "corvane.passes.code_resolving", {"CodeResolvingPass"});
    import_from(m, "corvane.passes.code_generation", {"Vyr1GenerationPass", "Inputs"});
    import_from(m, "corvane.passes.code_resolving.macro_expansion_stage", {"GateSignature"});
    import_from(m, "vk.vyr.type_hints", {"ScalarOfAnyType"});
    import_from(m, "datetime", {"datetime", "timedelta"});

    // Bound once rather than read through global(), so replacing datetime or uuid4 on the module
    // changes neither the timestamps nor the UUIDs.
    state.uuid4 = keep_attr("uuid", "uuid4");
    state.datetime = keep_attr("datetime", "datetime");
    state.logger = Logger::create(m, "corvane.compiler");

    nb::object typing = import_module("typing");
    // Dict[str, Any], the type named by the flags field of CompilationResult.
    m.attr("Flags") = typing.attr("Dict")[nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                                        typing.attr("Any"))];

    // Frozen: assigning to a field after construction raises.
    ClassBuilder(m, "CompilerMetadata")
        .doc("The identity of a compiler: its UUID, name, creation time and machine profile.")
        .field("uuid", "UUID")
        .field("name", "str")
        .field("creation_time", "datetime")
        .field("machine_profile", "MachineProfile")
        .build_dataclass(/*frozen=*/true);
    ClassBuilder(m, "CompilationResult")
        .doc("What a compilation returns: the vyr program with the compilation's metadata.")
        .field("compiler_metadata", "CompilerMetadata")
        .field("uuid", "UUID")
        .field("name", "str")
        .field("flags", "Flags")
        .field("start_time", "datetime")
        .field("running_duration", "timedelta")
        .field("source_code", "str")
        .field("result_program", "Vyr1Program")
        .field("version", "str")
        .build_dataclass(/*frozen=*/true);
    // Raised by _run_passes with the failing phase's error chained as its cause.
    build_error_class(m, {PyExc_Exception}, {
        .name = "CompilationException",
        .doc = "A phase of a compilation failed; the phase's error is its cause.",
    });

    // The underscored methods are the steps compile calls through self. _machine_profile and
    // _metadata are set by __init__ and are not among the declared fields.
    ClassBuilder(m, "Compiler")
        .doc("Compiles OpenQASM 3 source texts into vyr programs for one machine profile.")
        .attr("version", version)
        .field("uuid", "UUID")
        .field("name", "str")
        .field("creation_time", "datetime")
        .def("__init__(self, machine_profile: MachineProfile, name: str = 'Compiler') -> None", compiler_init,
             "Makes a compiler for the machine that the profile describes.", "machine_profile"_arg,
             "name"_arg = nb::str("Compiler"))
        .def("compile(self, code: str, compilation_name: str = 'compilation', inputs: Inputs | None = None,"
             " build_options: BuildOptions | None = None) -> CompilationResult",
             compile, "Compiles one OpenQASM 3 source text into a vyr program.", "code"_arg,
             "compilation_name"_arg = nb::str("compilation"), "inputs"_arg = nb::none(),
             "build_options"_arg = nb::none())
        .def("_embed(self, program: OpenQasmProgram, build_options: BuildOptions, inputs: Inputs | None = None)"
             " -> Vyr1Program",
             embed, "Runs the generation phase on the resolved program.", "program"_arg, "build_options"_arg,
             "inputs"_arg = nb::none())
        .def("_run_passes(self, program: Program, passes: tuple[PipelinePhase, ...]) -> Program", run_passes,
             "Runs the phases in order, each on what the one before returned.", "program"_arg, "passes"_arg)
        .def("_build_passes(self, build_options: BuildOptions) -> tuple[ParsingPass, CodeResolvingPass]",
             build_passes, "Makes the parsing and code-resolving phases of a compilation.", "build_options"_arg)
        .def("_infer_built_in_gates(self) -> set[GateSignature]", infer_built_in_gates,
             "The signatures of the gates that the machine profile implements.")
        .build();
}
