// Inlines user gate definitions: definitions are collected into a bank and
// leave the tree, calls of built-in gates stay, and every call of a user gate
// becomes a fresh copy of the gate's body with the formal parameters and
// qubits replaced by the call's own argument and qubit nodes. The arguments
// of parameters that the body never reads stand before it, in a statement of
// their own, so that they are checked where the call stands as the others
// are. Code generation resolves gate calls by name against the machine
// profile only.
//
// The bodies of switch cases are left as written (the library's walk does not
// enter them), so a call of a user gate or a gate definition there is
// refused by name once the bank holds every definition.
//
// A gate shares no name with a classical variable or a qubit, whichever is
// declared first, and a call of a user gate names no qubit twice: once the
// body replaces the call, nothing would show either.
#include "corvane/native/language/checks.h"
#include "corvane/native/language/system_nodes.h"
#include "corvane/native/source_text.h"
#include "corvane/native/support.h"
#include "corvane/native/tree_copy.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;
using language::FrameKind;
using language::Symbol;
using language::SymbolKind;

namespace {

struct ModuleState {
    nb::handle quantum_gate, quantum_gate_definition, expression_statement;
    nb::handle gate_signature;
    nb::handle unresolvable_gate, signature_not_found, arguments_mismatch, multiple_definitions,
        missing_definition;
    nb::handle identifier_transformer, gate_resolver_transformer;
    nb::handle integer_literal, float_literal, boolean_literal, cast, float_type, statement, classical_declaration,
        for_in_loop, function_call, unseen_name, quantum_barrier;
    nb::handle identifier, indexed_identifier, expanded_gate_call, unread_gate_arguments, misused_formal,
        formals_checker, name_collector;
    OwnMethod add_gate, resolve_gate_definition, is_built_in, find_signature, get_gate_definition,
        validate_calling_arguments, log_found_definition, get_gate_transformation, transform_statements;
    nb::handle stage;
    nb::handle redeclaration, gate_without_qubits;
    nb::handle hardware_qubit;
    Logger logger;
} state;

// What one run of the expansion knows besides its bank of gates: the names in
// scope, and what it learnt of each gate's body where it was defined.
//
// A classical declaration, a loop's variable and a gate's parameters and
// qubits are symbols of the scopes, with their types: a call of the program's
// own gate passes no duration, and a gate call under a variable's name is
// refused. A symbol of the program's own scope also keeps, as its data, what
// the latest declaration of its name there made of it ("a classical variable"
// or "a qubit"), which a gate of that name is refused for. A qubit declared
// under a classical variable's name leaves the variable in place: the
// variable still hides a gate of its name until the register mapping
// refuses the pair.
struct GateExpansionState {
    static constexpr const char* capsule_name = "corvane.macro_expansion_stage";
    language::Scopes scopes;
    // The names of the gates whose body leaves a formal qubit unused.
    nb::object dropping = steal_or_throw(PySet_New(nullptr));
    // Gate name -> the positions of the parameters that its body never reads.
    nb::object unread_parameters = steal_or_throw(PyDict_New());
    // The switches met, whose case bodies are checked once the bank is whole.
    std::vector<nb::object> switches;
};

GateExpansionState& model(nb::handle self) { return language::state_of<GateExpansionState>(self); }

nb::object length_object(nb::handle value) { return steal_or_throw(PyLong_FromSsize_t(size_of(value))); }

// The text of a node's name identifier (`node.name.name`).
nb::object name_of(nb::handle node) { return get_attr(get_attr(node, "name"_id), "name"_id); }

// `self.<method>(*arguments)` through Python, for an override.
nb::object call_override(nb::handle self, const OwnMethod& method, std::initializer_list<nb::handle> arguments) {
    nb::object bound = get_attr(self, method.name);
    PyObject* args[4];
    size_t count = 0;
    for (nb::handle argument : arguments) args[count++] = argument.ptr();
    return steal_or_throw(PyObject_Vectorcall(bound.ptr(), args, count, nullptr));
}

// ==== GateSignature ==========================================================

nb::object signature_from_definition(nb::handle cls, nb::handle node) { return cls(name_of(node)); }

nb::object signature_of(nb::handle definition) { return call(state.gate_signature, name_of(definition)); }

// ==== errors ======================================================================

nb::object signature_not_found_str(nb::handle self) {
    return compose({nb::str("Didn't find a signature for "), get_attr(self, "node"_id), nb::str(".")});
}

// The counts are those of the list that the argument type names: "argument"
// reads `arguments`, "qubit" reads `qubits`.
nb::object arguments_mismatch_str(nb::handle self) {
    nb::object node = get_attr(self, "node"_id);
    if (assertions_enabled()) check_assertion(is_instance(node, state.quantum_gate));
    nb::object definition = get_attr(self, "gate_definition"_id);
    nb::object kind = get_attr(self, "argument_type"_id);
    nb::object list_name = compose({kind, nb::str("s")});
    return compose({nb::str("The gate definition of '"), name_of(definition), nb::str("' requires "),
                    length_object(get_attr(definition, list_name)), nb::str(" "), kind,
                    nb::str("s, but "), length_object(get_attr(node, list_name)),
                    nb::str(" were provided.")});
}

nb::object multiple_definitions_init(nb::handle self, nb::handle node, nb::handle definition_signature,
                                     nb::handle built_in) {
    set_attr(self, "node"_id, node);
    set_attr(self, "definition_signature"_id, definition_signature);
    set_attr(self, "built_in"_id, nb::bool_(truth(built_in)));
    return nb::none();
}

// The other definition is the program's own earlier one, or the machine
// profile's operation of the name, which no definition of the program replaces.
nb::object multiple_definitions_str(nb::handle self) {
    if (truth(nb::getattr(self, "built_in"_id, nb::bool_(false))))
        return compose({nb::str("Two definitions of the same signature: "),
                        get_attr(self, "definition_signature"_id), nb::str(": the machine profile's operation '"),
                        nb::getattr(get_attr(self, "definition_signature"_id), "name"_id, nb::none()),
                        nb::str("' and the program's definition at "), get_attr(self, "node"_id),
                        nb::str("; a gate of the program may not take the name of an operation of the machine.")});
    return compose({nb::str("Two definitions of the same signature: "),
                    get_attr(self, "definition_signature"_id), nb::str(", second signature found at "),
                    get_attr(self, "node"_id), nb::str(".")});
}

nb::object missing_definition_str(nb::handle self) {
    return compose({nb::str("Error at "), get_attr(self, "definition_signature"_id),
                    nb::str(": Unresolved gate call: "), get_attr(self, "node"_id)});
}

nb::object misused_formal_str(nb::handle self) {
    nb::object gate = get_attr(get_attr(self, "definition_signature"_id), "name"_id);
    return compose({nb::str("In the definition of gate '"), gate, nb::str("', the "),
                    get_attr(self, "formal_kind"_id), nb::str(" '"), get_attr(self, "formal"_id),
                    nb::str("' is used as "), get_attr(self, "used_as"_id), nb::str(".")});
}

nb::object unseen_name_str(nb::handle self) {
    nb::object gate = get_attr(get_attr(self, "definition_signature"_id), "name"_id);
    return compose({nb::str("In the definition of gate '"), gate, nb::str("', '"), get_attr(self, "name"_id),
                    nb::str("' is neither a parameter nor a qubit of the gate nor a global constant; a gate's body "
                            "sees only these, not the variables and qubits of the program.")});
}

// ==== _FormalsChecker ============================================================

// The formals of the definition that a checker reads.
struct FormalsState {
    static constexpr const char* capsule_name = "corvane.macro_expansion_stage.formals";
    nb::object qubits = steal_or_throw(PySet_New(nullptr));      // their names
    nb::object parameters = steal_or_throw(PySet_New(nullptr));  // their names
    nb::object signature = nb::none();                           // the definition's GateSignature
};

FormalsState& formals(nb::handle self) { return language::state_of<FormalsState>(self); }

// Refuses a body that uses a formal in a role it cannot take: a parameter is
// a number, so it can be neither the called gate nor an operand, and a formal
// qubit is one qubit, so it is neither a gate nor indexed. Substituted, such a
// formal would put a number where the call's name or a qubit stands.
// The names of a definition's formals in `field`. Two formals of one name
// would leave the call's operand or argument for the first unused.
nb::object formal_names(nb::handle definition, nb::handle field, const char* kind) {
    nb::object names = steal_or_throw(PySet_New(nullptr));
    for_each(get_attr(definition, field), [&](nb::handle formal) {
        nb::object name = get_attr(formal, "name"_id);
        if (contains(names, name))
            raise_error(call(state.misused_formal, definition, signature_of(definition), name, nb::str(kind),
                             nb::str("the name of two formals")));
        check_status(PySet_Add(names.ptr(), name.ptr()));
    });
    return names;
}

nb::object formals_checker_init(nb::handle self, nb::handle definition) {
    nb::object qubits = formal_names(definition, "qubits"_id, "qubit");
    nb::object parameters = formal_names(definition, "arguments"_id, "parameter");
    // A parameter and a qubit of one name: the body could use only one of them.
    for_each(get_attr(definition, "arguments"_id), [&](nb::handle formal) {
        nb::object name = get_attr(formal, "name"_id);
        if (contains(qubits, name))
            raise_error(call(state.misused_formal, definition, signature_of(definition), name, nb::str("parameter"),
                             nb::str("the name of a qubit too")));
    });
    FormalsState& checked = language::fresh_state_of<FormalsState>(self);
    checked.qubits = std::move(qubits);
    checked.parameters = std::move(parameters);
    checked.signature = signature_of(definition);
    return nb::none();
}

[[noreturn]] void raise_misused(nb::handle self, nb::handle statement, nb::handle formal, const char* kind,
                                const char* used_as) {
    raise_error(call(state.misused_formal, statement, formals(self).signature, formal,
                     nb::str(kind), nb::str(used_as)));
}

void check_operand(nb::handle self, nb::handle statement, nb::handle operand) {
    if (is_exact(operand, state.identifier)) {
        nb::object name = get_attr(operand, "name"_id);
        if (contains(formals(self).parameters, name)) raise_misused(self, statement, name, "parameter", "a qubit");
        return;
    }
    if (!is_exact(operand, state.indexed_identifier)) return;
    nb::object register_name = get_attr(operand, "name"_id);
    if (!is_exact(register_name, state.identifier)) return;
    nb::object name = get_attr(register_name, "name"_id);
    if (contains(formals(self).parameters, name)) raise_misused(self, statement, name, "parameter", "a qubit");
    if (contains(formals(self).qubits, name)) raise_misused(self, statement, name, "qubit", "an indexed register");
}

nb::object check_operands(nb::handle self, nb::handle node) {
    nb::object operands = get_attr(node, "qubits"_id);
    if (tree::is_node(operands)) {
        check_operand(self, node, operands);
        return nb::none();
    }
    nb::object items = steal_or_throw(PySequence_List(operands.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
        check_operand(self, node, PyList_GET_ITEM(items.ptr(), i));
    return nb::none();
}

nb::object check_gate_call(nb::handle self, nb::handle node) {
    nb::object called = get_attr(node, "name"_id);
    if (is_exact(called, state.identifier)) {
        nb::object name = get_attr(called, "name"_id);
        if (contains(formals(self).parameters, name)) raise_misused(self, node, name, "parameter", "a gate");
        if (contains(formals(self).qubits, name)) raise_misused(self, node, name, "qubit", "a gate");
    }
    check_operands(self, node);
    return tree::generic_visit(self, node);
}

nb::object check_statement_operands(nb::handle self, nb::handle node) {
    check_operands(self, node);
    return tree::generic_visit(self, node);
}

// A name that the walk reaches stands where a value does (operands are not
// walked): a formal qubit there would put the call's qubit where a number stands.
nb::object check_value_name(nb::handle self, nb::handle node) {
    nb::object name = get_attr(node, "name"_id);
    if (contains(formals(self).qubits, name)) raise_misused(self, node, name, "qubit", "a value");
    return nb::none();
}

bool is_operand_field(nb::handle field) {
    return text_is(field, "qubits") || text_is(field, "qubit");
}

// The walk over every field but the qubit operands, which the handlers check.
nb::object checker_generic_visit(nb::handle self, nb::handle node, nb::handle context) {
    RecursionLimitGuard guard(" while checking a gate's body");
    tree::any_child(node, [&](nb::handle field, nb::handle child) {
        if (!is_operand_field(field)) tree::call_visit(self, child, context);
        return false;
    });
    return nb::none();
}

nb::object check_measurement(nb::handle self, nb::handle node) {
    check_operand(self, node, get_attr(node, "qubit"_id));
    return nb::none();
}

// ==== the names a body may use ====================================================

// The first name in `node` that the gate's body cannot see, with the statement
// that uses it, or empty objects. The walk runs in the gate's frame of the
// scopes, which sees the gate's parameters and qubits and what its own body
// declares (global constants are in place as their values already); the
// gates and functions it calls are named by their calls. Any other name is a
// variable or a qubit of the program, a hardware qubit included, which the
// gate would capture where it is called.
struct UnseenName {
    nb::object name, statement;
};

void find_unseen_name(language::Scopes& scopes, nb::handle node, nb::handle statement, UnseenName& found) {
    RecursionLimitGuard guard(" while reading a gate's body");
    if (is_exact(node, state.identifier)) {
        nb::object name = get_attr(node, "name"_id);
        if (!scopes.find(name)) found = {name, nb::borrow(statement)};
        return;
    }
    // A hardware qubit is the program's, never the gate's own.
    if (is_exact(node, state.hardware_qubit)) {
        found = {get_attr(node, "name"_id), nb::borrow(statement)};
        return;
    }
    if (is_instance(node, state.statement)) statement = node;
    // A declaration or a loop variable of the body is its own from here on.
    if (is_instance(node, state.classical_declaration) || is_instance(node, state.for_in_loop)) {
        nb::object declared = get_attr(node, "identifier"_id);
        if (is_exact(declared, state.identifier)) {
            nb::object name = get_attr(declared, "name"_id);
            if (PyUnicode_Check(name.ptr())) scopes.declare(Symbol{std::move(name), SymbolKind::variable, {}, {}, {}});
        }
    }
    const bool names_a_callee = is_instance(node, state.quantum_gate) || is_instance(node, state.function_call);
    tree::any_child(node, [&](nb::handle field, nb::handle child) {
        if (names_a_callee && text_is(field, "name")) return false;
        find_unseen_name(scopes, child, statement, found);
        return found.name.is_valid();
    });
}

// Each statement of the body is held while it is read: reading a node's
// attribute runs the node's own code, which may take it out of the body.
void refuse_unseen_names(nb::handle self, nb::handle definition) {
    language::Scopes& scopes = model(self).scopes;
    UnseenName found;
    language::in_frame(scopes, FrameKind::gate_body, [&] {
        for (Symbol& formal : language::block_symbols(definition)) scopes.declare(std::move(formal));
        for_each(get_attr(definition, "body"_id), [&](nb::handle statement) {
            find_unseen_name(scopes, statement, definition, found);
            return found.name.is_valid();
        });
    });
    if (found.name.is_valid())
        raise_error(call(state.unseen_name, found.statement, signature_of(definition), found.name));
}

// ==== _NameCollector ================================================================

// The names that a collector met.
struct CollectedNames {
    static constexpr const char* capsule_name = "corvane.macro_expansion_stage.names";
    nb::object names = steal_or_throw(PySet_New(nullptr));
};

nb::object name_collector_init(nb::handle self) {
    language::fresh_state_of<CollectedNames>(self);
    return nb::none();
}

nb::object collect_name(nb::handle self, nb::handle node) {
    check_status(PySet_Add(language::state_of<CollectedNames>(self).names.ptr(), get_attr(node, "name"_id).ptr()));
    return nb::none();
}

// The names that the statements of a resolved definition's body use.
nb::object names_in_body(nb::handle definition) {
    nb::object collector = call(state.name_collector);
    for_each(get_attr(definition, "body"_id), [&](nb::handle statement) { tree::visit(collector, statement); });
    return language::state_of<CollectedNames>(collector).names;
}

// Whether some formal qubit of the resolved definition stands nowhere in its body:
// the operand given for it would leave the expansion with no trace.
bool leaves_a_qubit_unused(nb::handle definition, nb::handle names) {
    return for_each(get_attr(definition, "qubits"_id),
                    [&](nb::handle formal) { return !contains(names, get_attr(formal, "name"_id)); });
}

// The positions of the parameters that the resolved definition's body never
// reads, or an empty object when it reads them all.
nb::object unread_parameters(nb::handle definition, nb::handle names) {
    nb::object positions;
    Py_ssize_t position = 0;
    for_each(get_attr(definition, "arguments"_id), [&](nb::handle formal) {
        const Py_ssize_t i = position++;
        if (contains(names, get_attr(formal, "name"_id))) return;
        if (!positions.is_valid()) positions = steal_or_throw(PyList_New(0));
        append_item(positions, steal_or_throw(PyLong_FromSsize_t(i)));
    });
    return positions;
}

// ==== _IdentifierTransformer ===================================================

nb::object identifier_transformer_init(nb::handle self, nb::handle args_transformation) {
    require_dict(args_transformation, "args_transformation");
    set_attr(self, "args_transformation"_id, args_transformation);
    return nb::none();
}

// Whether `node` is one of the call's nodes that the substitution puts in
// place. The copy keeps the body's sharing, so the walk can come back to a
// node whose formals it has already replaced; what stands there now is the
// call's own, its names are those of the call's scope, and entering it could
// even make a node its own descendant.
bool is_substituted(nb::handle self, nb::handle node) {
    nb::object mapping = get_attr(self, "args_transformation"_id);
    if (PyDict_CheckExact(mapping.ptr())) {
        Py_ssize_t position = 0;
        PyObject* value;
        while (PyDict_Next(mapping.ptr(), &position, nullptr, &value))
            if (value == node.ptr()) return true;
        return false;
    }
    return for_each(call_method(mapping, "values"_id), [&](nb::handle value) { return value.is(node); });
}

nb::object visit_identifier(nb::handle self, nb::handle node) {
    if (is_substituted(self, node)) return nb::borrow(node);
    return item_or(get_attr(self, "args_transformation"_id), get_attr(node, "name"_id), node);
}

// Each formal of the body is replaced once: a substituted node is never entered.
nb::object identifier_transformer_generic_visit(nb::handle self, nb::handle node, nb::handle context) {
    if (is_substituted(self, node)) return nb::borrow(node);
    return tree::transformer_generic_visit(self, node, context);
}

// Every expansion works on fresh copies, so no two share body nodes.
nb::object transform_statements_of_gate_definition(nb::handle self, nb::handle gate_def) {
    nb::object statements = steal_or_throw(PyList_New(0));
    for_each(get_attr(gate_def, "body"_id), [&](nb::handle statement) {
        tree::append_result(statements, tree::visit(self, tree::deep_copy(statement)));
    });
    return statements;
}

// ==== _GateResolverTransformer ===================================================

nb::object resolver_init(nb::handle self, nb::handle built_in_gates) {
    require_set(built_in_gates, "built_in_gates");
    set_attr(self, "_built_in_gates"_id, built_in_gates);
    set_attr(self, "_signature_to_definition"_id, nb::dict());
    language::fresh_state_of<GateExpansionState>(self);
    return nb::none();
}

// The signature of the call's name when `collection` holds it, else empty.
nb::object matching_signature(nb::handle node, nb::handle collection) {
    nb::object signature = call(state.gate_signature, name_of(node));
    if (contains(collection, signature)) return signature;
    return nb::object();
}

nb::object find_best_matching_signature(nb::handle node, nb::handle collection) {
    nb::object signature = matching_signature(node, collection);
    if (!signature) raise_error(call(state.signature_not_found, node));
    return signature;
}

nb::object is_built_in(nb::handle self, nb::handle node) {
    nb::object built_in = get_attr(self, "_built_in_gates"_id);
    if (state.find_signature.reached_by(self)) return nb::bool_(static_cast<bool>(matching_signature(node, built_in)));
    try {
        call_override(self, state.find_signature, {node, built_in});
        return nb::bool_(true);
    } catch (nb::python_error& error) {
        if (!error.matches(state.unresolvable_gate)) throw;
        return nb::bool_(false);
    }
}

nb::object validate_calling_arguments(nb::handle gate_def, nb::handle node) {
    if (size_of(get_attr(gate_def, "arguments"_id)) != size_of(get_attr(node, "arguments"_id)))
        raise_error(call(state.arguments_mismatch, node, gate_def, nb::str("argument")));
    if (size_of(get_attr(gate_def, "qubits"_id)) != size_of(get_attr(node, "qubits"_id)))
        raise_error(call(state.arguments_mismatch, node, gate_def, nb::str("qubit")));
    return nb::none();
}

nb::object get_gate_definition(nb::handle self, nb::handle node) {
    nb::object bank = get_attr(self, "_signature_to_definition"_id);
    nb::object signature;
    if (state.find_signature.reached_by(self)) signature = find_best_matching_signature(node, bank);
    else signature = call_override(self, state.find_signature, {node, bank});
    nb::object definition = get_item(bank, signature);
    if (state.validate_calling_arguments.reached_by(self)) validate_calling_arguments(definition, node);
    else call_override(self, state.validate_calling_arguments, {definition, node});
    return definition;
}

// "x0, x1" for a count of two.
nb::object numbered(const char* letter, Py_ssize_t count) {
    nb::object names = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object name = steal_or_throw(PyUnicode_FromFormat("%s%zd", letter, i));
        check_status(PyList_Append(names.ptr(), name.ptr()));
    }
    return steal_or_throw(PyUnicode_Join(nb::str(", ").ptr(), names.ptr()));
}

nb::object log_found_definition(nb::handle self, nb::handle node, nb::handle gate_definition) {
    (void)self;
    Py_ssize_t parameters = size_of(get_attr(gate_definition, "arguments"_id));
    Py_ssize_t qubits = size_of(get_attr(gate_definition, "qubits"_id));
    nb::object form = name_of(gate_definition);
    if (parameters >= 1) form = compose({form, nb::str("("), numbered("x", parameters), nb::str(")")});
    form = compose({form, nb::str(" "), numbered("q", qubits)});
    state.logger.debug(compose({nb::str("Transforming gate call \""), name_of(node), nb::str("\" to \""), form,
                                nb::str("\"")}));
    return nb::none();
}

// Whether the name means, here, a symbol whose values are durations.
bool holds_duration_here(nb::handle self, nb::handle name) {
    const Symbol* symbol = model(self).scopes.find(name);
    return symbol && symbol->type.holds_durations();
}

// A gate's parameters are angles, real numbers whatever the call's argument.
// Whether an argument is real by its own form, as typing reads it: a
// parameter of the gate whose body makes the call is real in turn. Other
// names count for what they are only where they hold durations: a variable's
// argument is read as a float all the same. A call is not counted: folding
// computes `ceiling` and `floor` as integers, which the parameter would then
// hold.
bool is_real(nb::handle self, nb::handle argument) {
    const language::Scopes& scopes = model(self).scopes;
    return language::is_real_valued(
        argument,
        [&](nb::handle name) {
            const Symbol* symbol = scopes.find(name);
            if (!symbol) return language::Type{};
            if (symbol->kind == SymbolKind::gate_parameter) return language::Type::scalar(language::Base::real);
            if (symbol->type.holds_durations()) return language::Type::scalar(language::Base::duration);
            return language::Type{};
        },
        language::Calls::untyped);
}

// The argument as the parameter takes it: an integer literal becomes the real
// literal of its value, and any other argument that is not real already is
// read as a float, so that a division in the body stays a real division once
// the argument stands in the parameter's place.
nb::object real_argument(nb::handle self, nb::handle argument) {
    if (is_real(self, argument)) return nb::borrow(argument);
    nb::object real;
    if (is_exact(argument, state.integer_literal) || is_exact(argument, state.boolean_literal)) {
        real = call(state.float_literal, steal_or_throw(PyNumber_Float(get_attr(argument, "value"_id).ptr())));
    } else {
        real = call(state.cast, call(state.float_type, nb::none()), argument);
    }
    set_attr(real, "span"_id, get_attr(argument, "span"_id));
    return real;
}

// Puts the real form of each argument in the transformer's map, where the
// transformer is this module's own. A qubit of a parameter's name keeps its
// operand.
void realise_parameters(nb::handle self, nb::handle definition, nb::handle transformer) {
    if (!is_exact(transformer, state.identifier_transformer)) return;
    nb::object mapping = get_attr(transformer, "args_transformation"_id);
    if (!PyDict_CheckExact(mapping.ptr())) return;
    nb::object qubits = steal_or_throw(PySet_New(nullptr));
    for_each(get_attr(definition, "qubits"_id),
             [&](nb::handle formal) { check_status(PySet_Add(qubits.ptr(), get_attr(formal, "name"_id).ptr())); });
    for_each(get_attr(definition, "arguments"_id), [&](nb::handle formal) {
        nb::object name = get_attr(formal, "name"_id);
        if (contains(qubits, name)) return;
        nb::object argument = find_item(mapping, name);
        if (argument.is_valid())
            check_status(PyDict_SetItem(mapping.ptr(), name.ptr(), real_argument(self, argument).ptr()));
    });
}

// Qubit entries come second, so a qubit wins over a parameter of the same name.
nb::object get_gate_transformation(nb::handle gate_def, nb::handle node) {
    nb::dict mapping;
    auto pair_up = [&](nb::handle field) {
        for_each_pair(get_attr(gate_def, field), get_attr(node, field), [&](nb::handle formal, nb::handle actual) {
            check_status(PyDict_SetItem(mapping.ptr(), get_attr(formal, "name"_id).ptr(), actual.ptr()));
        });
    };
    pair_up("arguments"_id);
    pair_up("qubits"_id);
    return call(state.identifier_transformer, mapping);
}

nb::object resolve_gate_definition(nb::handle self, nb::handle node) {
    bool built_in = state.is_built_in.reached_by(self) ? truth(is_built_in(self, node))
                                                       : truth(call_override(self, state.is_built_in, {node}));
    if (built_in) {
        state.logger.debug(compose({nb::str("Node "), name_of(node), nb::str(" is built-in, and will stay as is.")}));
        return nb::borrow(node);
    }
    nb::object definition = state.get_gate_definition.reached_by(self)
                                ? get_gate_definition(self, node)
                                : call_override(self, state.get_gate_definition, {node});
    if (state.log_found_definition.reached_by(self)) log_found_definition(self, node, definition);
    else call_override(self, state.log_found_definition, {node, definition});
    nb::object transformer = state.get_gate_transformation.reached_by(self)
                                 ? get_gate_transformation(definition, node)
                                 : call_override(self, state.get_gate_transformation, {definition, node});
    realise_parameters(self, definition, transformer);
    if (state.transform_statements.reached_by(transformer))
        return transform_statements_of_gate_definition(transformer, definition);
    return call_override(transformer, state.transform_statements, {definition});
}

bool has_bare_operand(nb::handle call) {
    return for_each(get_attr(call, "qubits"_id), [](nb::handle operand) { return is_exact(operand, state.identifier); });
}

// A register's cell whose index is a non-negative integer literal, as `q[1]`:
// the register's name and the index, else empty objects.
std::pair<nb::object, nb::object> literal_cell(nb::handle operand) {
    if (!is_exact(operand, state.indexed_identifier)) return {};
    nb::object indices = get_attr(operand, "indices"_id);
    if (!PyList_CheckExact(indices.ptr()) || PyList_GET_SIZE(indices.ptr()) != 1) return {};
    nb::object group = nb::borrow(PyList_GET_ITEM(indices.ptr(), 0));
    if (!PyList_CheckExact(group.ptr()) || PyList_GET_SIZE(group.ptr()) != 1) return {};
    nb::object index = nb::borrow(PyList_GET_ITEM(group.ptr(), 0));
    if (!is_exact(index, state.integer_literal)) return {};
    nb::object value = get_attr(index, "value"_id);
    if (!PyLong_CheckExact(value.ptr()) || compare(value, nb::int_(0), Py_LT)) return {};
    return {get_attr(get_attr(operand, "name"_id), "name"_id), value};
}

// Whether two of the call's operands may name one qubit in a way that only
// the register mapping tells: cells of one register whose indices are not
// both plain (`q[0]` and `q[-2]`, `q[i + 1]`). The mapping sees the qubits of
// the call only while its body's statements stay together.
bool may_name_one_qubit_twice(nb::handle node) {
    nb::object operands = items_of(get_attr(node, "qubits"_id));
    const Py_ssize_t count = PyList_GET_SIZE(operands.ptr());
    for (Py_ssize_t i = 1; i < count; ++i) {
        nb::handle later = PyList_GET_ITEM(operands.ptr(), i);
        if (!is_exact(later, state.indexed_identifier)) continue;
        for (Py_ssize_t j = 0; j < i; ++j) {
            nb::handle earlier = PyList_GET_ITEM(operands.ptr(), j);
            if (!is_exact(earlier, state.indexed_identifier)) continue;
            nb::object first = get_attr(earlier, "name"_id), second = get_attr(later, "name"_id);
            if (!is_exact(first, state.identifier) || !is_exact(second, state.identifier)) continue;
            if (!compare(get_attr(first, "name"_id), get_attr(second, "name"_id), Py_EQ)) continue;
            if (!literal_cell(earlier).first.is_valid() || !literal_cell(later).first.is_valid()) return true;
        }
    }
    return false;
}

// Whether the expansion of `node` must stay together with the call's operands.
// A bare name among them may be a register, over which the call runs once per
// qubit: the register mapping then repeats the body as a whole, which it can
// tell only while the body's statements stay together. One gate call alone
// runs over the same registers as the call would, since it names every formal
// (a gate that leaves one unused is grouped anyway), so it stands by itself.
// An operand whose formal the body never names is kept for the mapping to
// check and to count the call's runs by.
bool keeps_together(nb::handle self, nb::handle node, nb::handle expansion) {
    if (!PyList_CheckExact(expansion.ptr()) || PyList_GET_SIZE(expansion.ptr()) == 0) return false;
    if (contains(model(self).dropping, name_of(node))) return true;
    if (PyList_GET_SIZE(expansion.ptr()) == 1 && is_exact(PyList_GET_ITEM(expansion.ptr(), 0), state.quantum_gate))
        return false;
    return has_bare_operand(node) || may_name_one_qubit_twice(node);
}

// The arguments that a call of a user gate passes for the parameters its body
// never reads, each as the parameter would take it, kept in a statement of
// their own ahead of the body's; an empty object when the body reads every one.
// Substituted, they would vanish with their parameters, unchecked: the later
// steps read and check them where the call stands, as they do the ones the
// body reads, and emit nothing for them.
nb::object unread_arguments(nb::handle self, nb::handle node) {
    nb::object positions = find_item(model(self).unread_parameters, name_of(node));
    if (!positions.is_valid()) return nb::object();
    nb::object arguments = items_of(get_attr(node, "arguments"_id));
    nb::object kept = steal_or_throw(PyList_New(0));
    for_each(positions, [&](nb::handle item) {
        const Py_ssize_t position = PyNumber_AsSsize_t(item.ptr(), nullptr);
        if (position == -1 && PyErr_Occurred()) throw nb::python_error();
        if (position >= PyList_GET_SIZE(arguments.ptr())) return;
        append_item(kept, real_argument(self, PyList_GET_ITEM(arguments.ptr(), position)));
    });
    if (PyList_GET_SIZE(kept.ptr()) == 0) return nb::object();
    return call(state.unread_gate_arguments, name_of(node), kept);
}

// `first` followed by the statements of an expansion (a list, a node or None).
nb::object led_by(nb::handle first, nb::handle expansion) {
    nb::object statements = steal_or_throw(PyList_New(0));
    append_item(statements, first);
    if (tree::is_node(expansion)) append_item(statements, expansion);
    else if (!expansion.is_none())
        check_status(PyList_SetSlice(statements.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items_of(expansion).ptr()));
    return statements;
}

// A call of the program's own gate that passes a duration: the body would
// take it as a number, or drop it where it does not use the parameter.
void refuse_duration_arguments(nb::handle self, nb::handle node) {
    nb::object arguments = items_of(get_attr(node, "arguments"_id));
    auto holds_durations = [&](nb::handle name) {
        return holds_duration_here(self, name) ? language::Type::scalar(language::Base::duration) : language::Type{};
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arguments.ptr()); ++i) {
        nb::handle argument = PyList_GET_ITEM(arguments.ptr(), i);
        if (!language::is_duration_valued(argument, holds_durations)) continue;
        // The parameter it is passed for, as the gate's definition names it.
        nb::object parameter = nb::str(" as an argument");
        nb::object definition =
            find_item(get_attr(self, "_signature_to_definition"_id), call(state.gate_signature, name_of(node)));
        if (definition.is_valid()) {
            nb::object formals = items_of(get_attr(definition, "arguments"_id));
            if (i < PyList_GET_SIZE(formals.ptr()))
                parameter = compose({nb::str(" for its parameter "),
                                     get_attr(PyList_GET_ITEM(formals.ptr(), i), "name"_id)});
        }
        raise_text(language::shared_error(language::SharedError::duration_type).ptr(),
                   compose({nb::str("The call of the gate "), name_of(node), nb::str(" passes the duration "),
                            node_source(argument), parameter,
                            nb::str("; a gate's parameters are numbers, and OpenQASM converts no duration into a "
                                    "number (a duration divided by a duration is one).")}));
    }
}

nb::object visit_quantum_gate(nb::handle self, nb::handle node) {
    if (truth(get_attr(node, "modifiers"_id)))
        raise_text(PyExc_NotImplementedError, nb::str("Modifiers are not yet implemented"));
    language::refuse_variable_as_gate(model(self).scopes, node);
    nb::object expansion = state.resolve_gate_definition.reached_by(self)
                               ? resolve_gate_definition(self, node)
                               : call_override(self, state.resolve_gate_definition, {node});
    nb::object unread;
    if (!expansion.is(node)) {
        refuse_duration_arguments(self, node);
        // Once the body replaces the call, no single statement shows a qubit
        // that the call names twice: it is refused here, as the call writes
        // it. Operands that differ as written but name one qubit are left to
        // the register mapping, which sees the qubits.
        language::refuse_repeated_qubits(name_of(node), get_attr(node, "qubits"_id));
        unread = unread_arguments(self, node);
    }
    // The unread arguments stand first among the body's statements, in the
    // group too, where the body's statements are read once per run.
    if (!keeps_together(self, node, expansion)) return unread.is_valid() ? led_by(unread, expansion) : expansion;
    nb::object operands = items_of(get_attr(node, "qubits"_id));
    return call(state.expanded_gate_call, name_of(node), operands,
                unread.is_valid() ? led_by(unread, expansion) : expansion);
}

// Within a definition the operands are the gate's own single qubits, so its
// stored body holds the statements of the calls it makes, not their grouping.
void ungroup_expansions(nb::handle definition) {
    nb::object body = get_attr(definition, "body"_id);
    nb::object items = items_of(body);
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    bool grouped = false;
    for (Py_ssize_t i = 0; i < count && !grouped; ++i)
        grouped = language::is_expanded_gate_call(PyList_GET_ITEM(items.ptr(), i));
    if (!grouped) return;
    nb::object statements = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle item = PyList_GET_ITEM(items.ptr(), i);
        if (!language::is_expanded_gate_call(item)) {
            check_status(PyList_Append(statements.ptr(), item.ptr()));
            continue;
        }
        nb::object inner = language::expanded_call_body(item);
        check_status(PyList_SetSlice(statements.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, inner.ptr()));
    }
    nb::object everything = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    check_status(PyObject_SetItem(body.ptr(), everything.ptr(), statements.ptr()));
}

nb::object add_gate(nb::handle self, nb::handle node) {
    nb::object signature = signature_of(node);
    nb::object bank = get_attr(self, "_signature_to_definition"_id);
    bool in_bank = contains(bank, signature);
    if (!in_bank && !contains(get_attr(self, "_built_in_gates"_id), signature)) {
        state.logger.debug(compose({nb::str("Added the definition of \""), get_attr(signature, "name"_id),
                                    nb::str("\" to the bank.")}));
        check_status(PyObject_SetItem(bank.ptr(), signature.ptr(), node.ptr()));
        return nb::none();
    }
    if (in_bank) {
        nb::object stored = get_item(bank, signature);
        if (compare(stored, node, Py_EQ)) {
            state.logger.debug(nb::str("Ignoring duplicated definition"));
            return nb::none();
        }
    }
    raise_error(call(state.multiple_definitions, node, signature, nb::bool_(!in_bank)));
}

// --- names that a gate cannot share --------------------------------------------------

// Refuses a declaration of a name that a gate defined before it holds.
void refuse_gate_name(nb::handle self, nb::handle node, nb::handle name, const char* kind) {
    if (contains(get_attr(self, "_signature_to_definition"_id), call(state.gate_signature, name)))
        raise_error(call(state.redeclaration, node, name, nb::str("a gate"), nb::str(kind)));
}

// The name of the gate of `bank` that an expression statement's `expression`
// is alone (`g;`), or empty. A user gate named without qubits would be
// dropped: it is no value, and without qubits it is no call either.
nb::object gate_named_alone(nb::handle expression, nb::handle bank) {
    if (!is_exact(expression, state.identifier)) return nb::object();
    nb::object name = get_attr(expression, "name"_id);
    if (!contains(bank, call(state.gate_signature, name))) return nb::object();
    return name;
}

nb::object visit_expression_statement(nb::handle self, nb::handle node) {
    nb::object gate = gate_named_alone(get_attr(node, "expression"_id), get_attr(self, "_signature_to_definition"_id));
    if (gate.is_valid()) raise_error(call(state.gate_without_qubits, gate));
    return tree::generic_visit(self, node);
}

// A classical declaration or an input or output: a symbol of its block.
nb::object visit_classical_declaration(nb::handle self, nb::handle node) {
    language::Scopes& scopes = model(self).scopes;
    Symbol symbol;
    const bool declares = language::declared_symbol(node, symbol);
    refuse_gate_name(self, node, get_attr(get_attr(node, "identifier"_id), "name"_id), "a classical variable");
    if (declares) {
        if (scopes.at_program_level()) symbol.data = nb::str("a classical variable");
        scopes.declare(std::move(symbol));
    }
    return tree::generic_visit(self, node);
}

// Qubits are declared in the program's own scope; one declared in a block is
// refused elsewhere, and names nothing here.
nb::object visit_qubit_declaration(nb::handle self, nb::handle node) {
    language::Scopes& scopes = model(self).scopes;
    nb::object name = get_attr(get_attr(node, "qubit"_id), "name"_id);
    refuse_gate_name(self, node, name, "a qubit");
    if (scopes.at_program_level() && PyUnicode_Check(name.ptr())) {
        Symbol* held = scopes.find_here(name);
        if (held && held->is_classical_variable()) held->data = nb::str("a qubit");
        else scopes.declare(Symbol{name, SymbolKind::qubit_register, {}, {}, nb::str("a qubit")});
    }
    return tree::generic_visit(self, node);
}

// The body is resolved first, against the bank as it stands, so a body calls
// only built-in gates and gates defined before it.
// A barrier without operands in a gate's body is one over the gate's qubits,
// all the qubits that the body sees, not over every qubit of the program
// where the gate is called.
void bound_bare_barriers(nb::handle definition) {
    for_each(items_of(get_attr(definition, "body"_id)), [&](nb::handle statement) {
        if (!is_exact(statement, state.quantum_barrier)) return;
        nb::object operands = get_attr(statement, "qubits"_id);
        if (!PyList_Check(operands.ptr()) || PyList_GET_SIZE(operands.ptr()) != 0) return;
        nb::object qubits = steal_or_throw(PyList_New(0));
        for_each(get_attr(definition, "qubits"_id),
                 [&](nb::handle formal) { append_item(qubits, call(state.identifier, get_attr(formal, "name"_id))); });
        set_attr(statement, "qubits"_id, qubits);
    });
}

// The gate's body is walked in a frame of its own (see the scoped walk), which
// sees its parameters and qubits and no variable of the scopes around it.
nb::object visit_quantum_gate_definition(nb::handle self, nb::handle node) {
    bound_bare_barriers(node);
    const Symbol* held = model(self).scopes.find_global(name_of(node));
    if (held && held->data.is_valid())
        raise_error(call(state.redeclaration, node, name_of(node), held->data, nb::str("a gate")));
    nb::object checker = call(state.formals_checker, node);
    for_each(get_attr(node, "body"_id), [&](nb::handle statement) { tree::visit(checker, statement); });
    refuse_unseen_names(self, node);
    nb::object resolved;
    try {
        resolved = tree::generic_visit(self, node);
    } catch (nb::python_error& error) {
        if (!error.matches(state.signature_not_found)) throw;
        HandlingError handling(error.value());
        nb::object inner_call = get_attr(error.value(), "node"_id);
        raise_from(call(state.missing_definition, inner_call, signature_of(node)), error.value());
    }
    if (assertions_enabled()) check_assertion(is_instance(resolved, state.quantum_gate_definition));
    ungroup_expansions(resolved);
    nb::object names = names_in_body(resolved);
    const bool drops = leaves_a_qubit_unused(resolved, names);
    nb::object unread = unread_parameters(resolved, names);
    if (state.add_gate.reached_by(self)) add_gate(self, resolved);
    else call_override(self, state.add_gate, {resolved});
    GateExpansionState& run = model(self);
    if (drops) check_status(PySet_Add(run.dropping.ptr(), name_of(resolved).ptr()));
    if (unread.is_valid()) check_status(PyObject_SetItem(run.unread_parameters.ptr(), name_of(resolved).ptr(), unread.ptr()));
    return nb::none();
}

// --- switch case bodies ---------------------------------------------------------------

// Switches are walked as the library walks them, their target and default
// block; the switch is kept for the check of its case bodies.
nb::object visit_switch_statement(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while expanding gates");
    nb::object result = tree::generic_visit(self, node);
    model(self).switches.push_back(nb::borrow(node));
    return result;
}

// Whether a case body cannot hold `node`: a gate definition, a call of a
// gate of the bank, or such a gate named alone.
bool foreign_to_case_body(nb::handle node, nb::handle bank) {
    if (is_exact(node, state.quantum_gate_definition)) return true;
    if (is_exact(node, state.quantum_gate)) {
        nb::object name = nb::getattr(get_attr(node, "name"_id), "name"_id, nb::none());
        return PyUnicode_Check(name.ptr()) && contains(bank, call(state.gate_signature, name));
    }
    return is_exact(node, state.expression_statement) &&
           gate_named_alone(get_attr(node, "expression"_id), bank).is_valid();
}

void refuse_in_case_bodies(nb::handle transformer) {
    nb::object bank = get_attr(transformer, "_signature_to_definition"_id);
    auto foreign = [&](nb::handle node) { return foreign_to_case_body(node, bank); };
    std::vector<nb::object>& switches = model(transformer).switches;
    for (std::size_t i = 0; i < switches.size(); ++i) {
        nb::object switch_node = switches[i];
        tree::for_each_case(switch_node, [&](Py_ssize_t, nb::handle, nb::handle body) {
            nb::object found = tree::find_first(body, foreign, " while expanding gates");
            if (!found.is_valid()) return false;
            if (is_exact(found, state.expression_statement))
                raise_error(call(state.gate_without_qubits, get_attr(get_attr(found, "expression"_id), "name"_id)));
            nb::object name = nb::getattr(get_attr(found, "name"_id), "name"_id, nb::none());
            if (is_exact(found, state.quantum_gate_definition))
                raise_text(PyExc_NotImplementedError,
                           compose({nb::str("The definition of the gate '"), name,
                                    nb::str("' stands in a switch case body, which does not take gate definitions; "
                                            "define the gate at the program's top level.")}));
            nb::object operands = steal_or_throw(PyList_New(0));
            for_each(items_of(get_attr(found, "qubits"_id)), [&](nb::handle operand) {
                check_status(PyList_Append(operands.ptr(), text_of(language::written_operand(operand)).ptr()));
            });
            nb::object on = steal_or_throw(PyUnicode_Join(nb::str(", ").ptr(), operands.ptr()));
            raise_text(PyExc_NotImplementedError,
                       compose({nb::str("The call of the program's gate '"), name, nb::str("' on "), on,
                                nb::str(" stands in a switch case body, which does not take calls of the program's "
                                        "own gates; a case body calls the machine's gates only.")}));
        });
    }
}

// ==== MacroExpansionStage ========================================================

nb::object stage_init(nb::handle self, nb::handle built_in_gates) {
    require_set(built_in_gates, "built_in_gates");
    call_super(state.stage, self, "__init__"_id);
    set_attr(self, "built_in_gates"_id, built_in_gates);
    return nb::none();
}

// The walk over the tree, then the check of the case bodies that it did not
// enter, against the whole bank.
nb::object stage_call(nb::handle self, nb::handle program) {
    check_program(program);
    nb::object transformer = call(state.gate_resolver_transformer, get_attr(self, "built_in_gates"_id));
    nb::object result = tree::visit(transformer, program_tree(program));
    refuse_in_case_bodies(transformer);
    return program_of(result);
}

}  // namespace

CORVANE_MODULE(macro_expansion_stage, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMVisitor", "QASMTransformer"});
    nb::handle step = keep_attr("corvane.passes.pipeline_phase", "Step");
    nb::object ast = import_module("openqasm3.ast");
    state.quantum_gate = keep(ast.attr("QuantumGate"));
    state.quantum_gate_definition = keep(ast.attr("QuantumGateDefinition"));
    state.expression_statement = keep(ast.attr("ExpressionStatement"));
    state.identifier = keep(ast.attr("Identifier"));
    state.indexed_identifier = keep(ast.attr("IndexedIdentifier"));
    state.integer_literal = keep(ast.attr("IntegerLiteral"));
    state.float_literal = keep(ast.attr("FloatLiteral"));
    state.boolean_literal = keep(ast.attr("BooleanLiteral"));
    state.cast = keep(ast.attr("Cast"));
    state.float_type = keep(ast.attr("FloatType"));
    state.statement = keep(ast.attr("Statement"));
    state.quantum_barrier = keep(ast.attr("QuantumBarrier"));
    state.classical_declaration = keep(ast.attr("ClassicalDeclaration"));
    state.for_in_loop = keep(ast.attr("ForInLoop"));
    state.function_call = keep(ast.attr("FunctionCall"));
    state.logger = Logger::create(m, "corvane.passes.code_resolving.macro_expansion_stage");

    state.redeclaration = keep_attr("corvane.passes.parsing.validators", "RedeclarationException");
    state.gate_without_qubits = keep_attr("corvane.passes.parsing.validators", "GateWithoutQubitsException");
    state.hardware_qubit = keep_attr("corvane.configurations.hardware_qubit", "HardwareQubit");

    state.gate_signature = keep(ClassBuilder(m, "GateSignature")
                                    .doc("The identity of a gate: its name.")
                                    .field("name", "str")
                                    .def_classmethod("from_quantum_gate_definition(cls,"
                                                     " node: ast.QuantumGateDefinition) -> GateSignature",
                                                     signature_from_definition, "The signature of a gate definition.",
                                                     "cls"_arg, "node"_arg)
                                    .build_dataclass(/*frozen=*/true));

    nb::handle resolver_exception = keep(build_error_class(m, {PyExc_Exception}, {
        .name = "GateResolverException",
        .doc = "The base of the errors of gate-definition expansion.",
        .init = "__init__(self, node: ast.QASMNode) -> None",
        .init_doc = "Holds the node at fault.",
    }));
    state.unresolvable_gate = keep(build_error_class(m, {resolver_exception}, {
        .name = "UnresolvableGateException",
        .doc = "A gate call that no definition resolves.",
    }));
    state.signature_not_found = keep(build_error_class(m, {state.unresolvable_gate}, {
        .name = "SignatureNotFoundException",
        .doc = "A call of a gate that is neither built in nor defined.",
        .text = signature_not_found_str,
    }));
    state.arguments_mismatch = keep(build_error_class(m, {state.unresolvable_gate}, {
        .name = "ArgumentsMismatchException",
        .doc = "A call with another number of arguments or qubits than its gate definition.",
        .init = "__init__(self, node: ast.QuantumGate, gate_definition: ast.QuantumGateDefinition,"
                " argument_type: str) -> None",
        .init_doc = "Holds the call, the definition and which list differs.",
        .text = arguments_mismatch_str,
        .exact_texts = true,
    }));
    nb::handle definition_exception = keep(build_error_class(m, {resolver_exception}, {
        .name = "GateDefinitionException",
        .doc = "A gate definition that cannot be taken into the gate bank.",
        .init = "__init__(self, node: ast.QASMNode, definition_signature: GateSignature) -> None",
        .init_doc = "Holds the node and the signature of the definition.",
    }));
    state.multiple_definitions = keep(ClassBuilder(m, "MultipleDefinitionsException", {definition_exception})
                                          .doc("A second, different definition of a gate, or one of a built-in gate.")
                                          .def("__init__(self, node: ast.QASMNode, definition_signature: "
                                               "GateSignature, built_in: bool = False) -> None",
                                               multiple_definitions_init,
                                               "Holds the node and the signature of the definition, and whether "
                                               "the other definition is the machine profile's operation.",
                                               "node"_arg, "definition_signature"_arg, "built_in"_arg = false)
                                          .def("__str__(self) -> str", multiple_definitions_str, "The error's text.")
                                          .build());
    state.missing_definition = keep(build_error_class(m, {definition_exception}, {
        .name = "MissingDefinitionException",
        .doc = "A definition's body calls a gate that is not defined before it.",
        .text = missing_definition_str,
    }));
    state.misused_formal = keep(build_error_class(m, {definition_exception}, {
        .name = "MisusedFormalException",
        .doc = "A definition's body uses a parameter as a gate or a qubit, or a qubit as a gate or a register.",
        .init = "__init__(self, node: ast.QASMNode, definition_signature: GateSignature, formal: str,"
                " formal_kind: str, used_as: str) -> None",
        .init_doc = "Holds the statement, the definition's signature and the misused formal.",
        .text = misused_formal_str,
        .exact_texts = true,
    }));
    state.unseen_name = keep(build_error_class(m, {definition_exception}, {
        .name = "UnseenNameException",
        .doc = "A definition's body names what a gate cannot see: a variable, a qubit or an undeclared name.",
        .init = "__init__(self, node: ast.QASMNode, definition_signature: GateSignature, name: str) -> None",
        .init_doc = "Holds the statement, the definition's signature and the name.",
        .text = unseen_name_str,
        .exact_texts = true,
    }));

    // The system's own statements that the later steps read (see
    // language/system_nodes.h for their fields).
    state.expanded_gate_call = keep(ClassBuilder(m, "ExpandedGateCall", {ast.attr("Statement")})
                                        .doc("The statements of one expanded call of a user gate, kept together.")
                                        .field("name", "str")
                                        .field("qubits", "List[Union[IndexedIdentifier, Identifier]]")
                                        .field("body", "List[QuantumStatement]")
                                        .build_dataclass());
    state.unread_gate_arguments =
        keep(ClassBuilder(m, "UnreadGateArguments", {ast.attr("Statement")})
                 .doc("The arguments of one call of a user gate whose parameters its body does not read, read and "
                      "checked where the call stands.")
                 .field("name", "str")
                 .field("arguments", "List[Expression]")
                 .build_dataclass());

    nb::object visitor_base = import_attr("openqasm3.visitor", "QASMVisitor")[nb::none()];
    state.formals_checker = keep(ClassBuilder(m, "_FormalsChecker", {visitor_base})
                                     .def("__init__", formals_checker_init, "definition"_arg)
                                     .visitor_walk()
                                     .def_generic_visit(checker_generic_visit)
                                     .def_handler("visit_QuantumGate", check_gate_call)
                                     .def_handler("visit_QuantumPhase", check_statement_operands)
                                     .def_handler("visit_QuantumBarrier", check_statement_operands)
                                     .def_handler("visit_QuantumReset", check_statement_operands)
                                     .def_handler("visit_DelayInstruction", check_statement_operands)
                                     .def_handler("visit_QuantumMeasurement", check_measurement)
                                     .def_handler("visit_Identifier", check_value_name)
                                     .build());
    state.name_collector = keep(ClassBuilder(m, "_NameCollector", {visitor_base})
                                    .def("__init__", name_collector_init)
                                    .visitor_walk()
                                    .def_handler("visit_Identifier", collect_name)
                                    .build());

    nb::object transformer_base = import_attr("openqasm3.visitor", "QASMTransformer")[nb::none()];
    state.identifier_transformer =
        keep(ClassBuilder(m, "_IdentifierTransformer", {transformer_base})
                 .def("__init__", identifier_transformer_init, "args_transformation"_arg)
                 .transformer_walk()
                 .def_generic_visit(identifier_transformer_generic_visit)
                 .def_handler("visit_Identifier", visit_identifier)
                 .def("transform_statements_of_gate_definition", transform_statements_of_gate_definition,
                      "gate_def"_arg)
                 .build());
    state.transform_statements = OwnMethod::of(state.identifier_transformer, "transform_statements_of_gate_definition");

    // Each block of the tree is walked in a frame of the run's scopes, a
    // gate's body in one that sees no variable of the program.
    nb::handle resolver =
        keep(ClassBuilder(m, "_GateResolverTransformer", {transformer_base})
                 .def("__init__", resolver_init, "built_in_gates"_arg)
                 .transformer_walk()
                 .def_generic_visit(language::scoped_walk<GateExpansionState>, language::SCOPED_WALK_DEFINITION,
                                    language::SCOPED_WALK_DOC)
                 .def_handler("visit_QuantumGateDefinition", visit_quantum_gate_definition)
                 .def_handler("visit_ExpressionStatement", visit_expression_statement)
                 .def_handler("visit_ClassicalDeclaration", visit_classical_declaration)
                 .def_handler("visit_IODeclaration", visit_classical_declaration)
                 .def_handler("visit_QubitDeclaration", visit_qubit_declaration)
                 .def("_add_gate", add_gate, "node"_arg)
                 .def_handler("visit_QuantumGate", visit_quantum_gate)
                 .def_handler("visit_SwitchStatement", visit_switch_statement)
                 .def("resolve_gate_definition", resolve_gate_definition, "node"_arg)
                 .def("_is_built_in", is_built_in, "node"_arg)
                 .def_static("_find_best_matching_signature", find_best_matching_signature, "node"_arg,
                             "collection"_arg)
                 .def("_get_gate_definition", get_gate_definition, "node"_arg)
                 .def_static("_validate_calling_arguments", validate_calling_arguments, "gate_def"_arg, "node"_arg)
                 .def("_log_found_definition", log_found_definition, "node"_arg, "gate_definition"_arg)
                 .def_static("_get_gate_transformation", get_gate_transformation, "gate_def"_arg, "node"_arg)
                 .build());
    state.gate_resolver_transformer = resolver;
    state.add_gate = OwnMethod::of(resolver, "_add_gate");
    state.resolve_gate_definition = OwnMethod::of(resolver, "resolve_gate_definition");
    state.is_built_in = OwnMethod::of(resolver, "_is_built_in");
    state.find_signature = OwnMethod::of(resolver, "_find_best_matching_signature");
    state.get_gate_definition = OwnMethod::of(resolver, "_get_gate_definition");
    state.validate_calling_arguments = OwnMethod::of(resolver, "_validate_calling_arguments");
    state.log_found_definition = OwnMethod::of(resolver, "_log_found_definition");
    state.get_gate_transformation = OwnMethod::of(resolver, "_get_gate_transformation");

    state.stage = keep(ClassBuilder(m, "MacroExpansionStage", {step})
                           .doc("The code-resolving step that expands calls of user gates into the gates' bodies.")
                           .def("__init__(self, built_in_gates: set[GateSignature]) -> None", stage_init,
                                "Expands every gate that is not among the built-in ones.", "built_in_gates"_arg)
                           .def("__call__(self, program: Program) -> OpenQasmProgram", stage_call,
                                "Expands the gate definitions of the program's tree.", "program"_arg)
                           .build());
}
