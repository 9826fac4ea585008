// The lowering step, one module built from the files of this folder, one
// concern to a file:
//
//   module.cpp      the module's classes, and the visitor's operations that a
//                   subclass may override, reached in C++ unless it does
//   scope.cpp       block scope: which variable a name means, declarations
//   values.cpp      values and conversions: what a target takes of a value
//   durations.cpp   numbers and durations: what each place takes, delays, boxes
//   statements.cpp  operations, assignments, measurements, branches
//   loops.cpp       while and for loops
//   switch.cpp      switch statements, and the checks of their case bodies
//
// The lowering walks the prepared syntax tree inside a vk program scope and
// emits every statement through the vk SDK. Operations become calls of the
// machine profile's implementations between alignments of the elements they
// involve; declarations, assignments and control flow become their vyr forms.
//
// This is the hot path of a compilation (one handler call per statement), so
// the handlers call one another in C++ and reach Python only for the profile's
// resolution, the implementations, the translation of expressions, the SDK and
// the Vyr1Program's operations.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <vector>

#include "corvane/native/language/values.h"
#include "corvane/native/source_text.h"
#include "corvane/native/support.h"

namespace corvane::lowering {

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

struct ModuleState {
    nb::handle vyr1_program;
    nb::handle vyr_declaration;
    nb::handle hardware_qubit;
    nb::handle translate_expression, extract_single_index;
    nb::handle input_value, check_input_value;  // input binding's
    nb::handle is_inside_scope;
    nb::handle is_qasm_literal;
    nb::handle step_init;
    nb::handle visitor_class;
    nb::handle missing_input_exception, shape_mismatch_exception, type_mismatch_exception;
    nb::handle negative_duration_exception, switch_case_exception, redeclaration_exception;
    nb::handle gate_without_qubits_exception;
    nb::handle duration_type_error, out_of_range, invalid_operand;
    nb::handle classical_function_mapping;
    nb::handle variable_signature;
    nb::handle vyr_arr, vyr_bit_register;
    // openqasm3 classes and the plain assignment operator.
    nb::handle identifier, indexed_identifier, discrete_set, range_definition, expression, classical_assignment,
        measurement_statement, bitstring_literal, function_call, duration_literal;
    nb::handle plain_assignment;
    // The vk SDK.
    nb::handle program, align, if_, else_, while_, for_, for_each_, switch_, case_, default_, declare, assign, to_int;
    nb::handle counted_loop;
    nb::handle vyr_variable;
    nb::handle vyr_scalar_expression;
    nb::handle declare_kwnames;  // ("is_input", "is_output", "is_stream"), for declare_variable
    // The operations as this module installs them on the visitor class.
    OwnMethod translate_expression_method, run_operation_method, declare_variable_method, assign_to_target_method,
        run_block_in_context_method;
};

extern ModuleState state;

// --- module.cpp: the visitor's operations ------------------------------------------
// Each runs its C++ body directly unless a subclass overrides it, and then
// calls the override, as a handler written in Python would.

nb::object translate(nb::handle self, nb::handle expression);
nb::object run_operation(nb::handle self, nb::handle name, nb::handle qubits, nb::handle params);
nb::object declare_variable(nb::handle self, nb::handle node);
nb::object assign_to_target(nb::handle self, nb::handle target, nb::handle value);
void run_block(nb::handle self, nb::handle context_creator, nb::handle block, nb::handle args);
// `self.name(*leading, *rest)` through Python, for an override.
nb::object call_override(nb::handle self, nb::handle name, std::initializer_list<nb::handle> leading,
                         nb::handle rest = nb::handle());

nb::object translate_own(nb::handle self, nb::handle expression);
// One operation, its parameters translated: `arguments` holds three free
// places, for the profile, the name and the indices, and then the parameters.
nb::object run_translated(nb::handle self, nb::handle name, nb::handle qubits, std::vector<nb::object>& arguments);

// `function(*values)`, with the host's unpacking of any iterable.
nb::object call_unpacked(nb::handle function, nb::handle values);

// `self.visit(node)`: straight into the C++ dispatch unless the visitor has a
// `visit` of its own.
inline void visit_child(nb::handle self, nb::handle node) { tree::call_visit(self, node); }

// --- scope.cpp: block scope -------------------------------------------------------------

// The lowering's state for one run, kept on the visitor (`_model`).
struct LoweringState {
    static constexpr const char* capsule_name = "corvane.target_lowering";
    LoweringState();
    // The names in scope, each symbol with its variable's type and its
    // wrapper as `data`. The variables database, which translation and the
    // assignments look names up in, holds the names in scope only: a frame
    // that closes puts back what its names hid and removes the names that
    // hid nothing.
    language::Scopes scopes;
    // By name, what the database would hold if no name had left it, in the
    // order of the first declarations: once the lowering is done, the
    // database holds that again, so that it keeps every variable.
    nb::object every_variable;
    // How many switch case bodies the lowering is in; the register mapping
    // has prepared none of their statements.
    long case_bodies = 0;
    // The visitor whose database the closing frames restore.
    nb::handle visitor;
};

LoweringState& lowering_state(nb::handle self);

nb::object database_key(nb::handle name);
nb::object variables_db_of(nb::handle self);

// The types of the names, for language::type_of: a name in scope by its
// symbol, any other by the wrapper that the database holds under it.
language::NameTypes name_types(nb::handle self);

// `body()` as the statements of one block: its declarations are visible in
// it and in the blocks it holds, and hide the outer variables of their names
// until it ends. A failing body leaves the block without restoring: the
// lowering has no rollback, and the compilation fails.
template <typename Body>
void in_block(nb::handle self, Body&& body) {
    language::in_frame(lowering_state(self).scopes, language::FrameKind::block, std::forward<Body>(body));
}

nb::object declare_variable_own(nb::handle self, nb::handle node);

// After the lowering: the database holds every variable again, as if no name
// had left it.
void restore_every_variable(nb::handle self);

// --- values.cpp: values and conversions ----------------------------------------------------

[[noreturn]] void refuse_shape(nb::handle name, std::initializer_list<nb::handle> text);
[[noreturn]] void refuse_type(nb::handle name, std::initializer_list<nb::handle> text);

// What a translated right-hand side becomes for its target.
nb::object fit_to_target(nb::handle self, nb::handle target, nb::handle source, nb::handle value);

// Whether `value` is a number that a whole bit register takes bit by bit
// while it reads that register.
bool reads_the_register_it_spreads_over(nb::handle self, nb::handle target, nb::handle source, nb::handle value);

// A value the program reads once: a plain value as it is, an expression
// through a variable of the compiler's own, assigned now.
nb::object read_once(nb::handle value);

// --- durations.cpp: numbers and durations ----------------------------------------------------
// OpenQASM converts no duration into a number nor a number into a duration:
// each place that takes a value says which of the two it takes.

enum class Takes { NUMBER, DURATION, EITHER };

struct Typed {
    nb::object value;
    bool duration = false;
};

// What names a place in a refusal ("gate call rx"): a callable that composes
// the words only for the refusal. It refers to the caller's function, which
// outlives the call it is passed to.
class Describe {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Describe>>>
    Describe(const F& f)
        : function_(&f), call_([](const void* function) -> nb::object { return (*static_cast<const F*>(function))(); }) {}
    nb::object operator()() const { return call_(function_); }

private:
    const void* function_;
    nb::object (*call_)(const void*);
};

// An expression translated, and whether it is a duration. `for_value`: the
// value is used; where the visitor translates expressions itself, its
// translation runs only then, so that each expression is translated once.
Typed translate_typed(nb::handle self, nb::handle expression, bool for_value = true);

// Refuses a value of the other kind than the place takes.
void require(const Typed& typed, Takes takes, nb::handle expression, Describe describe);

// A translated expression that the SDK takes as a scalar (a condition, a
// switch target, a case value, a loop bound, an index).
nb::object translate_scalar(nb::handle self, nb::handle expression, bool as_truth, Takes takes, Describe describe);

// An operation's parameters as it takes them. `for_value`: the translations
// are passed on, else only checked.
std::vector<nb::object> translate_parameters(nb::handle self, nb::handle params, Takes takes, Describe describe,
                                             bool for_value);

// One operation of the program's own, its parameters checked for what it takes.
nb::object run_operation_taking(nb::handle self, nb::handle name, nb::handle qubits, nb::handle params, Takes takes,
                                Describe describe);

// Whether the variable an assignment or a measurement names holds durations;
// `look_up`: the database is asked for a name that is not in scope.
bool target_holds_durations(nb::handle self, nb::handle name, bool look_up);

nb::object visit_delay_instruction(nb::handle self, nb::handle node);
nb::object visit_box(nb::handle self, nb::handle node);

// --- statements.cpp ------------------------------------------------------------------------

nb::object single_qubit(nb::handle qubit);
// The variable's name that an assignment's or a measurement's target names.
nb::object target_name(nb::handle target);
nb::object assign_to_target_own(nb::handle self, nb::handle target, nb::handle value);
void run_block_own(nb::handle self, nb::handle context_creator, nb::handle block, nb::handle args);
void visit_all(nb::handle self, nb::handle statements);

nb::object visit_quantum_gate(nb::handle self, nb::handle node);
nb::object visit_unread_gate_arguments(nb::handle self, nb::handle node);
nb::object visit_quantum_phase(nb::handle self, nb::handle node);
nb::object visit_quantum_reset(nb::handle self, nb::handle node);
nb::object visit_quantum_barrier(nb::handle self, nb::handle node);
nb::object visit_function_call(nb::handle self, nb::handle node);
nb::object visit_expression_statement(nb::handle self, nb::handle node);
nb::object visit_quantum_measurement_statement(nb::handle self, nb::handle node);
nb::object visit_vyr_declaration(nb::handle self, nb::handle node);
nb::object visit_classical_assignment(nb::handle self, nb::handle node);
nb::object visit_branching_statement(nb::handle self, nb::handle node);
nb::object visit_compound_statement(nb::handle self, nb::handle node);

// --- loops.cpp -----------------------------------------------------------------------------

// The names that an expression reads: every plain identifier in it, into the set `names`.
void collect_read_names(nb::handle node, nb::handle names);

nb::object visit_while_loop(nb::handle self, nb::handle node);
nb::object visit_for_in_loop(nb::handle self, nb::handle node);
nb::object counted_loop_init(nb::handle self, nb::handle variable, nb::handle counter, nb::handle start,
                             nb::handle condition, nb::handle update);
nb::object counted_loop_enter(nb::handle self);
nb::object counted_loop_exit(nb::handle self, nb::handle type, nb::handle value, nb::handle traceback);

// --- switch.cpp ----------------------------------------------------------------------------
// Switch case bodies reach the lowering as the parser built them: the
// register mapping and the gate expansion do not enter them, so the checks
// that those steps make of statements elsewhere are made here as well, in the
// terms of the qubits the case body names.

nb::object visit_switch_statement(nb::handle self, nb::handle node);
// The checks of a gate call and of a barrier in a case body; outside one they
// pass, as the steps before the lowering have made them.
void check_gate_call_in_case_body(nb::handle self, nb::handle node);
void check_barrier_in_case_body(nb::handle self, nb::handle node);
// The target of a measurement of one qubit, by the rule that the register
// mapping applies outside case bodies.
void check_measurement_target(nb::handle self, nb::handle qubit, nb::handle target);
nb::object visit_unbound_declaration(nb::handle self, nb::handle node);

}  // namespace corvane::lowering
