// Folds constant expressions: every binary expression, unary expression and
// math-function call whose operands are all literals becomes one literal of
// the computed value, leaves first. Where an operand is no literal, binary
// expressions are simplified by the shortcut table and `-(-x)` becomes `x`.
#include <algorithm>
#include <cmath>
#include <optional>

#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// The four hooks of the modifier template, in the order `run` uses them.
enum Hook { literal_arguments_hook, func_hook, heuristics_hook, expression_string_hook, hook_count };

nb::handle hook_name(Hook hook) {
    switch (hook) {
        case literal_arguments_hook: return "_get_literal_arguments"_id;
        case func_hook: return "_get_func_to_calculate"_id;
        case heuristics_hook: return "_calculate_heuristics"_id;
        default: return "_create_expression_string"_id;
    }
}

// The C++ bodies of one kind's hooks. The status results stand for the two
// internal signals, so the common case raises no Python error at all.
struct KindNatives {
    nb::handle installed[hook_count];  // the class attributes made for them
    bool (*literal_arguments)(nb::handle node, nb::object& arguments);
    bool (*func)(nb::handle cls, nb::handle node, nb::object& func);
    nb::object (*heuristics)(nb::handle cls, nb::handle node);
    nb::object (*expression_string)(nb::handle node, nb::handle arguments);
};

enum Kind { binary_kind, unary_kind, call_kind, kind_count };

// A function of the computation tables and the evaluator's operation it is the face of.
struct Face {
    nb::handle function;
    language::Operation operation;
};

struct ModuleState {
    nb::handle create_literal, calculate_binary_shortcuts;
    nb::handle binary_expression, unary_expression, function_call, bitstring_literal, cast, float_type;
    nb::handle not_all_literals, unresolvable_function, illegal_math_expression;
    nb::handle kinds[kind_count];
    KindNatives natives[kind_count];
    std::vector<Face> faces;
    nb::handle transformer;
    nb::handle folding_stage;
    nb::handle run_installed, modify_installed, minus_minus_installed;
    nb::handle minus;
    Logger logger;
} state;

// What a run of the transformer keeps: the names in scope (see below), the
// operations of the machine that calls standing as statements run, and the
// first failure of folding, raised once the walk is done.
struct FoldingState {
    static constexpr const char* capsule_name = "corvane.folding";
    language::Scopes scopes;
    nb::object operation_names;
    nb::object failure;
};

// ==== the computations =======================================================
// The tables' functions are faces of the evaluator's computations (see
// language/evaluation.h); the run below computes through the evaluator
// directly where a table still holds one of them.

template <language::BinaryOp Op>
nb::object binary_face(nb::handle x, nb::handle y) {
    return language::compute(Op, x, y);
}

template <language::UnaryOp Op>
nb::object unary_face(nb::handle x) {
    return language::compute(Op, x);
}

template <language::MathFunction F>
nb::object function_face(nb::handle x) {
    return language::compute(F, nb::make_tuple(x));
}

nb::object log_face(nb::args arguments) { return language::compute(language::MathFunction::log, arguments); }

// The evaluator's operation of a table's function: the language's own where
// the function is one of its faces, else the function itself.
language::Operation operation_of(nb::handle func) {
    for (const Face& face : state.faces)
        if (func.is(face.function)) return face.operation;
    return language::Operation::calling(func);
}

// ==== hooks of the three kinds ================================================

bool is_literal(nb::handle node) { return language::is_literal(node); }

nb::object symbol_of(nb::handle node) { return get_attr(get_attr(node, "op"_id), "name"_id); }

// Looks the key up in the kind's computation table, read from the class.
bool table_function(nb::handle cls, nb::handle table_name, nb::handle key, nb::object& func) {
    func = find_item(get_attr(cls, table_name), key);
    return func.is_valid();
}

// The values of the operands, or false at the first that is no literal.
bool literal_values(std::initializer_list<nb::handle> fields, nb::handle node, nb::object& arguments) {
    nb::object values = steal_or_throw(PyList_New(0));
    for (nb::handle field : fields) {
        nb::object operand = get_attr(node, field);
        if (!is_literal(operand)) return false;
        append_item(values, get_attr(operand, "value"_id));
    }
    arguments = std::move(values);
    return true;
}

template <language::Operation::Kind Written>
nb::object expression_string(nb::handle node, nb::handle arguments) {
    require_list(arguments, "arguments");
    return language::operation_text(Written, node, arguments);
}

// --- BinaryExpressionModifier ---

bool binary_literal_arguments(nb::handle node, nb::object& arguments) {
    return literal_values({"lhs"_id, "rhs"_id}, node, arguments);
}

bool binary_func(nb::handle cls, nb::handle node, nb::object& func) {
    return table_function(cls, "BINARY_OPERATOR_TO_FUNCTION"_id, get_attr(node, "op"_id), func);
}

nb::object binary_heuristics(nb::handle, nb::handle node) { return call(state.calculate_binary_shortcuts, node); }

// --- UnaryExpressionModifier ---

bool unary_literal_arguments(nb::handle node, nb::object& arguments) {
    return literal_values({"expression"_id}, node, arguments);
}

bool unary_func(nb::handle cls, nb::handle node, nb::object& func) {
    return table_function(cls, "UNARY_OPERATOR_TO_FUNCTION"_id, get_attr(node, "op"_id), func);
}

bool is_minus(nb::handle node) { return compare(symbol_of(node), state.minus, Py_EQ); }

// `-(-x)` gives `x` itself; every other node stays.
nb::object resolve_minus_minus_heuristic(nb::handle node) {
    if (!is_minus(node)) return nb::borrow(node);
    nb::object operand = get_attr(node, "expression"_id);
    if (!is_instance(operand, state.unary_expression) || !is_minus(operand)) return nb::borrow(node);
    return get_attr(operand, "expression"_id);
}

nb::object unary_heuristics(nb::handle cls, nb::handle node) {
    if (type_attribute(cls, "resolve_minus_minus_heuristic"_id) == state.minus_minus_installed.ptr())
        return resolve_minus_minus_heuristic(node);
    return call(get_attr(cls, "resolve_minus_minus_heuristic"_id), node);
}

// --- FunctionCallModifier ---

bool call_literal_arguments(nb::handle node, nb::object& arguments) {
    nb::object values = steal_or_throw(PyList_New(0));
    const bool stopped = for_each(get_attr(node, "arguments"_id), [&](nb::handle argument) {
        if (!is_literal(argument)) return true;
        append_item(values, get_attr(argument, "value"_id));
        return false;
    });
    if (stopped) return false;
    arguments = std::move(values);
    return true;
}

nb::object called_name(nb::handle node) { return get_attr(get_attr(node, "name"_id), "name"_id); }

bool call_func(nb::handle cls, nb::handle node, nb::object& func) {
    return table_function(cls, "NAME_TO_MATH_FUNCTION"_id, called_name(node), func);
}

nb::object call_heuristics(nb::handle, nb::handle node) { return nb::borrow(node); }

// --- the Python faces of the hooks ---

// The faces count against the recursion limit: a hook that a caller points at
// another hook would otherwise call back and forth in C++ for ever.
template <bool (*Native)(nb::handle, nb::object&)>
nb::object literal_arguments_face(nb::handle, nb::handle node) {
    RecursionLimitGuard guard;
    nb::object arguments;
    if (!Native(node, arguments)) raise_error(call(state.not_all_literals));
    return arguments;
}

template <bool (*Native)(nb::handle, nb::handle, nb::object&)>
nb::object func_face(nb::handle cls, nb::handle node) {
    RecursionLimitGuard guard;
    nb::object func;
    if (!Native(cls, node, func)) raise_error(call(state.unresolvable_function));
    return func;
}

template <nb::object (*Native)(nb::handle, nb::handle)>
nb::object heuristics_face(nb::handle cls, nb::handle node) {
    RecursionLimitGuard guard;
    return Native(cls, node);
}

template <nb::object (*Native)(nb::handle, nb::handle)>
nb::object expression_string_face(nb::handle, nb::handle node, nb::handle arguments) {
    RecursionLimitGuard guard;
    return Native(node, arguments);
}

// The abstract hooks of the template have empty bodies.
nb::object abstract_hook(nb::handle, nb::handle) { return nb::none(); }
nb::object abstract_string_hook(nb::handle, nb::handle, nb::handle) { return nb::none(); }

// ==== the template ===========================================================

// The kind whose C++ hook the class still resolves `hook` to, if any.
const KindNatives* natives_for(nb::handle cls, Hook hook) {
    PyObject* descriptor = type_attribute(cls, hook_name(hook));
    if (!descriptor) return nullptr;
    for (const KindNatives& natives : state.natives)
        if (natives.installed[hook].ptr() == descriptor) return &natives;
    return nullptr;
}

nb::object call_hook(nb::handle cls, Hook hook, nb::handle node) { return call(get_attr(cls, hook_name(hook)), node); }

// One of the first two hooks; false, with the signal kept, when it signals.
template <typename NativeCall>
bool fetch(nb::handle cls, Hook hook, nb::handle node, nb::object& result, nb::object& signal,
           NativeCall native_call) {
    if (const KindNatives* natives = natives_for(cls, hook)) return native_call(*natives, result);
    try {
        result = call_hook(cls, hook, node);
        return true;
    } catch (nb::python_error& error) {
        if (!error.matches(state.not_all_literals) && !error.matches(state.unresolvable_function)) throw;
        signal = nb::borrow(error.value());
        return false;
    }
}

// --- the rule of the shortcuts ---
// A shortcut (a row of the shortcut table, or `-(-x)`) puts one operand of
// an operation, or a literal, in the operation's place. It stands only where
// that is the operation's value for every value that the kept operand's type
// takes, and where what it drops would not be refused on its own:
// - the operation and what is kept are numbers of known types, and what is
//   kept is of the operation's type: where the operation is real (OpenQASM
//   casts the lesser operand to the greater) an integer kept is converted to
//   a real (`1.0 * c` is `float(c)`); a value that keeps a width (a bit
//   register, a `uint[n]`) stands only for an operation that keeps that
//   width (`c * 1` is no register, and `(c * 1) << 1` is not cut), and the
//   negation of one is no register either, so `-(-c)` stays;
// - a duration is no number: nothing is dropped from or kept of an
//   operation that holds a duration anywhere (`d * 0` is no number 0, and
//   `(d > 5) * 0` takes a refusal with it);
// - `true` decides `&` and `|` only against a truth value (a bool or a bit):
//   on an integer `true & c` is `c & 1` and `c | true` is `c | 1`;
// - `0 ** x` is 1 where x is 0 when the program runs, so it stays;
// - what is dropped is a literal, or what translation lowers as it stands:
//   a name of a classical number in scope, a cell of an array or a bit of a
//   register in scope at an index within its size, and negations, casts to
//   numbers, arithmetic, comparisons, bitwise operations and shifts of these.
//   An undeclared name, a qubit, a whole array, a call, an operation on
//   literals that did not fold, `%`, `**`, `&&`, `||`, `~` and a division by
//   a literal zero each keep their operation, to be refused where it stands
//   (`zz * 0` for an undeclared `zz`).
// The transformer's walk keeps the names in scope in the language model's
// scopes, each declared with its type where the walk meets its declaration,
// so that a name means the declaration it names there; a name that no
// declaration gave (the step run on a tree without its declarations) is of
// no known type, and no shortcut keeps or drops it.

language::NameTypes declared_types(language::Scopes* scopes) {
    return [scopes](nb::handle name) {
        const language::Symbol* symbol = scopes->find(name);
        return symbol ? symbol->type : language::Type{};
    };
}

// The width that a value of `type` keeps: a bit register's, a `uint[n]`'s.
Py_ssize_t kept_width(const language::Type& type) {
    if (type.is_bit_register()) return type.width;
    if (!type.is_array() && type.base == language::Base::unsigned_integer) return type.width;
    return 0;
}

bool is_true_literal(nb::handle node) {
    nb::handle boolean_literal(reinterpret_cast<PyObject*>(language::ast().boolean_literal));
    return is_instance(node, boolean_literal) && truth(get_attr(node, "value"_id));
}

bool is_zero_literal(nb::handle node) { return is_literal(node) && !truth(get_attr(node, "value"_id)); }

class ShortcutRule {
public:
    explicit ShortcutRule(nb::handle self) : self_(self) {}

    const language::NameTypes& names() const {
        if (!names_) names_ = declared_types(&language::state_of<FoldingState>(self_).scopes);
        return names_;
    }

    // Whether `answer`, which a shortcut gives for `node`, may stand in its place.
    bool allows(nb::handle node, nb::handle answer) const {
        const language::Ast& a = language::ast();
        if (language::is_exactly(node, a.binary_expression)) return allows_binary(node, answer);
        if (language::is_exactly(node, a.unary_expression)) return allows_double_negation(node, answer);
        return true;
    }

private:
    bool allows_binary(nb::handle node, nb::handle answer) const {
        nb::object lhs = get_attr(node, "lhs"_id), rhs = get_attr(node, "rhs"_id);
        if (is_literal(lhs) && is_literal(rhs)) return true;  // computed
        const language::BinaryOp op = language::binary_op_of(node);
        if (op == language::BinaryOp::count || language::mentions_duration(node, names())) return false;
        const language::Type whole = language::type_of(node, names());
        const language::Type kept = language::type_of(answer, names());
        if (!whole.is_number() || !kept.is_number()) return false;
        if (!whole.is_real()) {
            const Py_ssize_t width = language::register_width(op, kept_width(language::type_of(lhs, names())),
                                                              kept_width(language::type_of(rhs, names())));
            if (!kept.is_integral() || kept_width(kept) != width) return false;
        }
        if (op == language::BinaryOp::bit_and || op == language::BinaryOp::bit_or) {
            for (auto [one, other] : {std::pair{lhs, rhs}, std::pair{rhs, lhs}}) {
                if (!is_true_literal(one)) continue;
                const language::Type truth_value = language::type_of(other, names());
                if (truth_value.base != language::Base::boolean &&
                    !(truth_value.base == language::Base::bit && !truth_value.is_bit_register() && !truth_value.is_array()))
                    return false;
            }
        }
        if (op == language::BinaryOp::power && is_zero_literal(lhs)) return false;
        if (!answer.is(lhs) && !lowered_as_it_stands(lhs)) return false;
        if (!answer.is(rhs) && !lowered_as_it_stands(rhs)) return false;
        return true;
    }

    bool allows_double_negation(nb::handle node, nb::handle answer) const {
        if (answer.is(node)) return true;
        const language::Type kept = language::type_of(answer, names());
        return (kept.is_number() || kept.is_duration()) && kept_width(kept) == 0;
    }

    // Whether translation lowers `expression` as it stands, refusing nothing in it.
    bool lowered_as_it_stands(nb::handle expression) const {
        RecursionLimitGuard guard(" while folding");
        const language::Ast& a = language::ast();
        PyTypeObject* kind = Py_TYPE(expression.ptr());
        if (kind == a.integer_literal || kind == a.boolean_literal || kind == a.bitstring_literal) return true;
        if (kind == a.float_literal) {
            const double value = PyFloat_AsDouble(get_attr(expression, "value"_id).ptr());
            if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return std::isfinite(value);
        }
        if (kind == a.identifier) {
            const language::Symbol* symbol =
                language::state_of<FoldingState>(self_).scopes.find(get_attr(expression, "name"_id));
            if (!symbol || !symbol->type.is_number()) return false;
            switch (symbol->kind) {
                case language::SymbolKind::variable:
                case language::SymbolKind::input:
                case language::SymbolKind::output:
                case language::SymbolKind::loop_variable:
                case language::SymbolKind::bit_register:
                case language::SymbolKind::constant:
                case language::SymbolKind::gate_parameter: return true;
                default: return false;
            }
        }
        if (kind == a.unary_expression) {
            const language::UnaryOp op = language::unary_op_of(expression);
            nb::object operand = get_attr(expression, "expression"_id);
            return (op == language::UnaryOp::negate || op == language::UnaryOp::logical_not) && !is_literal(operand) &&
                   lowered_as_it_stands(operand) && language::type_of(expression, names()).is_number();
        }
        if (kind == a.cast) {
            const language::Type target = language::Type::declared(get_attr(expression, "type"_id));
            nb::object argument = get_attr(expression, "argument"_id);
            return target.is_number() && target.base != language::Base::bit && !is_literal(argument) &&
                   lowered_as_it_stands(argument);
        }
        if (kind == a.index_expression) return cell_lowered_as_it_stands(expression);
        if (kind != a.binary_expression) return false;
        switch (language::binary_op_of(expression)) {
            case language::BinaryOp::modulo:
            case language::BinaryOp::power:
            case language::BinaryOp::logical_and:
            case language::BinaryOp::logical_or:
            case language::BinaryOp::count: return false;
            case language::BinaryOp::divide:
                if (is_zero_literal(get_attr(expression, "rhs"_id))) return false;
                break;
            default: break;
        }
        nb::object lhs = get_attr(expression, "lhs"_id), rhs = get_attr(expression, "rhs"_id);
        if (is_literal(lhs) && is_literal(rhs)) return false;  // what folding left failed
        return lowered_as_it_stands(lhs) && lowered_as_it_stands(rhs) &&
               language::type_of(expression, names()).is_number();
    }

    // A cell of an array or a bit of a register in scope, at one index: a
    // literal within its size, or an integer computed when the program runs.
    bool cell_lowered_as_it_stands(nb::handle expression) const {
        const language::Ast& a = language::ast();
        nb::object collection = get_attr(expression, "collection"_id);
        if (!language::is_exactly(collection, a.identifier)) return false;
        const language::Symbol* symbol =
            language::state_of<FoldingState>(self_).scopes.find(get_attr(collection, "name"_id));
        if (!symbol || (symbol->kind != language::SymbolKind::array && symbol->kind != language::SymbolKind::bit_register))
            return false;
        if (!language::type_of(expression, names()).is_number()) return false;
        nb::object index = get_attr(expression, "index"_id);
        if (!PyList_CheckExact(index.ptr()) || PyList_GET_SIZE(index.ptr()) != 1) return false;
        nb::object position = nb::borrow(PyList_GET_ITEM(index.ptr(), 0));
        if (!language::is_exactly(position, a.integer_literal))
            return !is_literal(position) && lowered_as_it_stands(position) &&
                   language::type_of(position, names()).is_integral();
        const Py_ssize_t size = symbol->type.is_array() ? symbol->type.cells : symbol->type.width;
        int overflow = 0;
        const long long at = PyLong_AsLongLongAndOverflow(get_attr(position, "value"_id).ptr(), &overflow);
        if (at == -1 && PyErr_Occurred()) throw nb::python_error();
        return overflow == 0 && size > 0 && at >= -size && at < size;
    }

    nb::handle self_;
    mutable language::NameTypes names_;
};

nb::object heuristic_replacement(nb::handle cls, nb::handle node, nb::handle signal, const ShortcutRule* rule) {
    std::optional<HandlingError> handling;
    if (signal) handling.emplace(signal);
    nb::object new_node;
    if (const KindNatives* natives = natives_for(cls, heuristics_hook)) new_node = natives->heuristics(cls, node);
    else new_node = call_hook(cls, heuristics_hook, node);
    if (new_node.is(node)) return new_node;
    if (rule && !rule->allows(node, new_node)) return nb::borrow(node);
    if (compare(new_node, node, Py_NE))
        state.logger.debug(compose({nb::str("Replaced "), node, nb::str(" by "), new_node, nb::str(".")}));
    return new_node;
}

// `value` as a real: a literal of the same number, anything else under a cast to float.
nb::object as_real(nb::handle value, nb::handle span) {
    if (is_literal(value)) {
        nb::object real = call(state.create_literal, steal_or_throw(PyNumber_Float(get_attr(value, "value"_id).ptr())));
        set_attr(real, "span"_id, span);
        return real;
    }
    nb::object cast = call(state.cast, call(state.float_type, nb::none()), value);
    set_attr(cast, "span"_id, span);
    return cast;
}

// What the shortcut table answered for `node`, held to the rule: an answer
// of the type of the whole operation stands; where the operation is real
// (OpenQASM casts the lesser operand to the greater) and the answer an
// integer, the answer is converted to a real.
nb::object of_its_type(const language::NameTypes& names, nb::handle node, nb::object answer) {
    if (is_literal(get_attr(node, "lhs"_id)) && is_literal(get_attr(node, "rhs"_id))) return answer;  // computed
    const language::Type whole = language::type_of(node, names);
    if (!whole.is_real()) return answer;
    if (language::type_of(answer, names).is_integral()) return as_real(answer, get_attr(node, "span"_id));
    return answer;
}

// A declaration of a variable, an input or an output: its initialiser is
// read first, where the name still means what it meant before.
nb::object visit_declaration(nb::handle self, nb::handle node) {
    nb::object result = tree::generic_visit(self, node);
    language::Symbol symbol;
    if (language::declared_symbol(node, symbol))
        language::state_of<FoldingState>(self).scopes.declare(std::move(symbol));
    return result;
}

// The literal operands of the node and the computation of its operator or
// function, by the hooks of the kind `cls`; false, with the hook's signal
// kept, where the node has none of them.
bool computation_of(nb::handle cls, nb::handle node, nb::object& arguments, nb::object& func, nb::object& signal) {
    return fetch(cls, literal_arguments_hook, node, arguments, signal,
                 [&](const KindNatives& natives, nb::object& out) { return natives.literal_arguments(node, out); }) &&
           fetch(cls, func_hook, node, func, signal,
                 [&](const KindNatives& natives, nb::object& out) { return natives.func(cls, node, out); });
}

// --- computing ---

// The node's value computed from its literal operands by the evaluator,
// `width` that of a register's value (0 for none); a computation that fails
// raises IllegalMathExpression, with the computation's error as its context,
// and an integer that no machine integer holds ValueOutOfRangeException, each
// naming the operation by the kind's text of it.
// `logged`: the value computed is logged as the replacement of the expression.
nb::object computed_value(nb::handle cls, nb::handle node, nb::handle arguments, nb::handle func, Py_ssize_t width,
                          bool logged) {
    nb::object expression_string;
    if (const KindNatives* natives = natives_for(cls, expression_string_hook))
        expression_string = natives->expression_string(node, arguments);
    else
        expression_string = call(get_attr(cls, hook_name(expression_string_hook)), node, arguments);
    language::Outcome outcome;
    try {
        outcome = language::evaluate(operation_of(func), steal_or_throw(PySequence_Tuple(arguments.ptr())), width);
    } catch (nb::python_error& error) {
        if (!is_ordinary(error)) throw;
        outcome.failure = language::Failure::illegal;  // arguments that are no values
        outcome.cause = nb::borrow(error.value());
    }
    if (!outcome.computed()) raise_error(language::failure_error(outcome, expression_string));
    if (logged) state.logger.debug(compose({nb::str("Replaced "), expression_string, nb::str(" by "), outcome.value}));
    return outcome.value;
}

// A failure of folding that leaves the expression as it is, for the walk to go on.
bool is_failure_of_folding(nb::python_error& error) {
    return error.matches(state.illegal_math_expression) ||
           error.matches(language::shared_error(language::SharedError::value_out_of_range));
}

// `rule`: the shortcuts' rule of the transformer that folds, where one does.
nb::object run(nb::handle cls, nb::handle node, const ShortcutRule* rule = nullptr) {
    nb::object arguments, func, signal;
    if (!computation_of(cls, node, arguments, func, signal)) return heuristic_replacement(cls, node, signal, rule);
    const Py_ssize_t width = language::literal_width(node);
    nb::object new_value = computed_value(cls, node, arguments, func, width, true);
    // A register's value stays one, of its width, for the operations around it.
    if (width > 0) return call(state.bitstring_literal, new_value, nb::int_(width));
    return call(state.create_literal, new_value);
}

// Folding's own reason for an operation that it left: the evaluator's.
nb::object failed_fold(nb::handle node) {
    nb::object failure = language::failure_of(node);
    return failure.is_valid() ? failure : nb::none();
}

nb::object run_face(nb::handle cls, nb::handle node) { return run(cls, node); }

// `kind.run(node)`, in C++ unless the kind's class has another `run`, whose
// answer is held to the shortcuts' rule too.
nb::object run_on(Kind kind, nb::handle node, const ShortcutRule& rule) {
    nb::handle cls = state.kinds[kind];
    if (type_attribute(cls, "run"_id) == state.run_installed.ptr()) return run(cls, node, &rule);
    nb::object result = call(get_attr(cls, "run"_id), node);
    return result.is(node) || rule.allows(node, result) ? result : nb::borrow(node);
}

// ==== the transformer and the step ================================================

nb::object generic_modify_node(nb::handle self, nb::handle node) {
    nb::object walked = tree::generic_visit(self, node);
    check_assertion(walked.type().is(node.type()), "Node was modified during the generic visit, aborting.");
    const ShortcutRule rule(self);
    if (is_instance(walked, state.function_call)) return run_on(call_kind, walked, rule);
    if (is_instance(walked, state.unary_expression)) return run_on(unary_kind, walked, rule);
    if (is_instance(walked, state.binary_expression)) {
        nb::object result = run_on(binary_kind, walked, rule);
        if (result.is(walked)) return result;
        return of_its_type(rule.names(), walked, std::move(result));
    }
    raise_text(PyExc_NotImplementedError, compose({nb::str("Unsupported visit node: "), walked.type()}));
}

// An expression that folding cannot compute (`sqrt(-1)`, `1 / 0`) or may not
// (`2 ** 100`, beyond the machine's integers) stays as it is, and the walk
// goes on: the rest of the program is folded as it would be without it. The
// first such failure is kept, for the step to raise once the walk is done.
nb::object visit_expression(nb::handle self, nb::handle node) {
    try {
        if (type_attribute(self.type(), "generic_modify_node"_id) == state.modify_installed.ptr())
            return generic_modify_node(self, node);
        return call(get_attr(self, "generic_modify_node"_id), node);
    } catch (nb::python_error& error) {
        if (!is_failure_of_folding(error)) throw;
        FoldingState& run = language::state_of<FoldingState>(self);
        if (!run.failure.is_valid()) run.failure = nb::borrow(error.value());
        return nb::borrow(node);
    }
}

// `b[i + 1]`: the index groups are lists inside a list, which the generic
// walk does not enter; their expressions are folded too, so that an index
// computed from literals reaches the register mapping as one literal.
nb::object visit_indexed_identifier(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while folding");
    nb::object result = tree::generic_visit(self, node);
    tree::transform_index_groups(self, node);
    return result;
}

// A call that stands as a statement of its own runs the machine profile's
// operation of its name when the profile has one: only its arguments fold,
// so that the operation runs whether they are literals or not. Any other
// statement call folds as a whole, its value unused.
nb::object visit_expression_statement(nb::handle self, nb::handle node) {
    nb::object expression = get_attr(node, "expression"_id);
    if (is_instance(expression, state.function_call)) {
        nb::handle operations = language::state_of<FoldingState>(self).operation_names;
        nb::object name = nb::getattr(get_attr(expression, "name"_id), "name"_id, nb::none());
        if (operations.is_valid() && !operations.is_none() && PyUnicode_Check(name.ptr()) &&
            contains(operations, name)) {
            tree::generic_visit(self, expression);
            return nb::borrow(node);
        }
    }
    return tree::generic_visit(self, node);
}

nb::object folding_init(nb::handle self, nb::handle operation_names) {
    nb::handle super_type(reinterpret_cast<PyObject*>(&PySuper_Type));
    call_method(call(super_type, state.folding_stage, self), "__init__"_id);
    set_attr(self, "_operation_names"_id, steal_or_throw(PyFrozenSet_New(operation_names.ptr())));
    return nb::none();
}

nb::object folding_call(nb::handle self, nb::handle program) {
    nb::object transformer = call(state.transformer);
    FoldingState& run = language::state_of<FoldingState>(transformer);
    run.operation_names = nb::getattr(self, "_operation_names"_id, nb::frozenset());
    nb::object result = run_transformer(program, transformer);
    // The tree is folded in place, all but what could not be computed; the
    // first such failure is the step's, which the phase tolerates unless the
    // step is enforced.
    if (run.failure.is_valid()) raise_error(run.failure);
    return result;
}

// ==== building the module ======================================================

template <typename Func, typename... Extra>
nb::object computation(const char* name, Func&& f, const Extra&... extra) {
    return nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
}

// The face of a computation, registered so that a run reaches the evaluator directly.
nb::object registered(nb::object face, language::Operation operation) {
    state.faces.push_back(Face{keep(nb::borrow(face)), operation});
    return face;
}

template <language::BinaryOp Op>
nb::object binary_computation(const char* name) {
    return registered(computation(name, binary_face<Op>, "x"_arg, "y"_arg), language::Operation::of(Op));
}

template <language::MathFunction F>
nb::object function_computation(const char* name) {
    return registered(computation(name, function_face<F>, "x"_arg), language::Operation::of(F));
}

nb::object binary_table(nb::handle binary_operator, nb::handle divide_function, nb::handle power_function) {
    using language::BinaryOp;
    struct Row {
        const char* symbol;
        nb::object func;
    };
    const Row rows[] = {
        {">", binary_computation<BinaryOp::greater>("greater")},
        {"<", binary_computation<BinaryOp::less>("less")},
        {">=", binary_computation<BinaryOp::greater_equal>("greater_equal")},
        {"<=", binary_computation<BinaryOp::less_equal>("less_equal")},
        {"==", binary_computation<BinaryOp::equal>("equal")},
        {"!=", binary_computation<BinaryOp::not_equal>("not_equal")},
        {"&&", binary_computation<BinaryOp::logical_and>("logical_and")},
        {"||", binary_computation<BinaryOp::logical_or>("logical_or")},
        {"|", binary_computation<BinaryOp::bit_or>("bit_or")},
        {"^", binary_computation<BinaryOp::bit_xor>("bit_xor")},
        {"&", binary_computation<BinaryOp::bit_and>("bit_and")},
        {"<<", binary_computation<BinaryOp::left_shift>("left_shift")},
        {">>", binary_computation<BinaryOp::right_shift>("right_shift")},
        {"+", binary_computation<BinaryOp::add>("add")},
        {"-", binary_computation<BinaryOp::subtract>("subtract")},
        {"*", binary_computation<BinaryOp::multiply>("multiply")},
        {"/", nb::borrow(divide_function)},
        {"%", binary_computation<BinaryOp::modulo>("remainder")},
        {"**", nb::borrow(power_function)},
    };
    nb::dict table;
    for (const Row& row : rows) table[binary_operator[row.symbol]] = row.func;
    return table;
}

void install_natives(Kind kind, nb::handle cls, KindNatives natives) {
    for (int hook = 0; hook < hook_count; ++hook)
        natives.installed[hook] = keep(nb::borrow(type_attribute(cls, hook_name(static_cast<Hook>(hook)))));
    state.kinds[kind] = keep(nb::borrow(cls));
    state.natives[kind] = natives;
}

}  // namespace

CORVANE_MODULE(folding_stage, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"Optimization"});
    import_from(m, "corvane.passes.code_resolving.binary_shortcuts", {"calculate_binary_shortcuts"});
    import_from(m, "corvane.passes.utils",
                {"is_qasm_literal", "create_literal", "PythonLiterals", "SupportedLiteralTypes"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMTransformer"});
    nb::handle optimization = keep_attr("corvane.passes.pipeline_phase", "Optimization");
    state.calculate_binary_shortcuts =
        keep_attr("corvane.passes.code_resolving.binary_shortcuts", "calculate_binary_shortcuts");
    state.create_literal = keep_attr("corvane.passes.utils", "create_literal");
    state.logger = Logger::create(m, "corvane.passes.code_resolving.folding_stage");

    nb::object ast = import_module("openqasm3.ast");
    state.binary_expression = keep(ast.attr("BinaryExpression"));
    state.unary_expression = keep(ast.attr("UnaryExpression"));
    state.function_call = keep(ast.attr("FunctionCall"));
    state.bitstring_literal = keep(ast.attr("BitstringLiteral"));
    state.cast = keep(ast.attr("Cast"));
    state.float_type = keep(ast.attr("FloatType"));
    nb::object binary_operator = ast.attr("BinaryOperator");
    nb::object unary_operator = ast.attr("UnaryOperator");
    state.minus = intern("-");
    state.faces.clear();  // a module loaded anew makes new faces

    // --- errors ---
    state.not_all_literals = keep(build_error_class(m, {PyExc_Exception},
                                                    {.name = "NotAllLiteralsException",
                                                     .doc = "An operand is not a literal."}));
    state.unresolvable_function =
        keep(build_error_class(m, {PyExc_Exception},
                               {.name = "UnresolvableFunctionException",
                                .doc = "No computation exists for the operator or the function."}));
    language::bind_shared_errors(m);
    state.illegal_math_expression = language::shared_error(language::SharedError::illegal_math_expression);

    using language::BinaryOp, language::MathFunction, language::Operation;
    nb::object divide_function = registered(def_function(m, "_div", binary_face<BinaryOp::divide>, "x"_arg, "y"_arg),
                                            Operation::of(BinaryOp::divide));
    nb::object power_function = binary_computation<BinaryOp::power>("power");
    def_function(m, "_failed_fold(node: ast.Expression) -> Exception | None", failed_fold,
                 "The error that folding the node raises where the computation of its literal operands fails "
                 "(IllegalMathExpression) or gives an integer beyond the machine's (ValueOutOfRangeException), "
                 "else None.",
                 "node"_arg);

    // --- the computation tables ---
    nb::dict binary = nb::borrow<nb::dict>(binary_table(binary_operator, divide_function, power_function));
    nb::dict unary;
    unary[unary_operator["!"]] = registered(computation("logical_not", unary_face<language::UnaryOp::logical_not>, "x"_arg),
                                            Operation::of(language::UnaryOp::logical_not));
    unary[unary_operator["-"]] = registered(computation("negate", unary_face<language::UnaryOp::negate>, "x"_arg),
                                            Operation::of(language::UnaryOp::negate));
    unary[unary_operator["~"]] = registered(computation("complement", unary_face<language::UnaryOp::complement>, "x"_arg),
                                            Operation::of(language::UnaryOp::complement));
    nb::dict functions;
    functions["exp"] = function_computation<MathFunction::exp>("exp");
    functions["log"] = registered(computation("log", log_face), Operation::of(MathFunction::log));
    functions["mod"] = binary[binary_operator["%"]];
    functions["pow"] = binary[binary_operator["**"]];
    functions["cos"] = function_computation<MathFunction::cos>("cos");
    functions["sin"] = function_computation<MathFunction::sin>("sin");
    functions["tan"] = function_computation<MathFunction::tan>("tan");
    functions["arccos"] = function_computation<MathFunction::arccos>("arccos");
    functions["arcsin"] = function_computation<MathFunction::arcsin>("arcsin");
    functions["arctan"] = function_computation<MathFunction::arctan>("arctan");
    functions["ceiling"] = function_computation<MathFunction::ceiling>("ceiling");
    functions["floor"] = function_computation<MathFunction::floor>("floor");
    functions["sqrt"] = function_computation<MathFunction::sqrt>("sqrt");

    // --- the modifier template and its kinds ---
    nb::object typing = import_module("typing");
    nb::object type_parameter =
        typing.attr("TypeVar")("OQGenericExpression", "bound"_arg = ast.attr("Expression"));
    m.attr("OQGenericExpression") = type_parameter;
    nb::handle abc = keep_attr("abc", "ABC");
    nb::object abstract_method = import_attr("abc", "abstractmethod");
    auto abstract_classmethod = [&](nb::handle function) {
        return steal_or_throw(PyClassMethod_New(abstract_method(make_method_object(function)).ptr()));
    };
    auto classmethod = [](nb::handle function) { return steal_or_throw(PyClassMethod_New(function.ptr())); };

    nb::object hook_function = nb::cpp_function(abstract_hook, nb::name("hook"), "cls"_arg, "node"_arg);
    nb::object string_function =
        nb::cpp_function(abstract_string_hook, nb::name("_create_expression_string"), "cls"_arg, "node"_arg,
                         "arguments"_arg);
    nb::object modifier = ClassBuilder(m, "ExpressionModifier", {abc, typing.attr("Generic")[type_parameter]})
                              .doc("Folds one kind of expression node; used through its kinds' classes.")
                              .def_classmethod("run(cls, node: OQGenericExpression) -> ast.Expression", run_face,
                                               "The node folded into a literal or simplified, or the node itself.",
                                               "cls"_arg, "node"_arg)
                              .attr("_get_literal_arguments", abstract_classmethod(hook_function))
                              .attr("_get_func_to_calculate", abstract_classmethod(hook_function))
                              .attr("_calculate_heuristics", abstract_classmethod(hook_function))
                              .attr("_create_expression_string", abstract_classmethod(string_function))
                              .build();
    state.run_installed = keep(nb::borrow(type_attribute(modifier, "run"_id)));

    auto kind_class = [&](const char* name, nb::handle node_class, const char* table_name, nb::handle table,
                          nb::object literal_face, nb::object func_face_fn, nb::object heuristics_fn,
                          nb::object string_fn) {
        return ClassBuilder(m, name, {modifier[node_class]})
            .attr(table_name, table)
            .attr("_get_literal_arguments", classmethod(literal_face))
            .attr("_get_func_to_calculate", classmethod(func_face_fn))
            .attr("_calculate_heuristics", classmethod(heuristics_fn))
            .attr("_create_expression_string", classmethod(string_fn));
    };
    auto hook = [](const char* name, auto f) { return nb::cpp_function(f, nb::name(name), "cls"_arg, "node"_arg); };
    auto string_hook = [](auto f) {
        return nb::cpp_function(f, nb::name("_create_expression_string"), "cls"_arg, "node"_arg, "arguments"_arg);
    };
    using Written = Operation::Kind;

    nb::object binary_kind_class =
        kind_class("BinaryExpressionModifier", state.binary_expression, "BINARY_OPERATOR_TO_FUNCTION", binary,
                   hook("_get_literal_arguments", literal_arguments_face<binary_literal_arguments>),
                   hook("_get_func_to_calculate", func_face<binary_func>),
                   hook("_calculate_heuristics", heuristics_face<binary_heuristics>),
                   string_hook(expression_string_face<expression_string<Written::binary>>))
            .doc("Folds binary expressions.")
            .build();
    nb::object unary_kind_class =
        kind_class("UnaryExpressionModifier", state.unary_expression, "UNARY_OPERATOR_TO_FUNCTION", unary,
                   hook("_get_literal_arguments", literal_arguments_face<unary_literal_arguments>),
                   hook("_get_func_to_calculate", func_face<unary_func>),
                   hook("_calculate_heuristics", heuristics_face<unary_heuristics>),
                   string_hook(expression_string_face<expression_string<Written::unary>>))
            .doc("Folds unary expressions.")
            .def_static("resolve_minus_minus_heuristic(node: ast.UnaryExpression) -> ast.Expression",
                        resolve_minus_minus_heuristic, "The operand of a double negation, or the node itself.",
                        "node"_arg)
            .build();
    state.minus_minus_installed = keep(nb::borrow(type_attribute(unary_kind_class, "resolve_minus_minus_heuristic"_id)));
    nb::object call_kind_class =
        kind_class("FunctionCallModifier", state.function_call, "NAME_TO_MATH_FUNCTION", functions,
                   hook("_get_literal_arguments", literal_arguments_face<call_literal_arguments>),
                   hook("_get_func_to_calculate", func_face<call_func>),
                   hook("_calculate_heuristics", heuristics_face<call_heuristics>),
                   string_hook(expression_string_face<expression_string<Written::function>>))
            .doc("Folds calls of the mathematical functions.")
            .build();

    install_natives(binary_kind, binary_kind_class,
                    {{}, binary_literal_arguments, binary_func, binary_heuristics, expression_string<Written::binary>});
    install_natives(unary_kind, unary_kind_class,
                    {{}, unary_literal_arguments, unary_func, unary_heuristics, expression_string<Written::unary>});
    install_natives(call_kind, call_kind_class,
                    {{}, call_literal_arguments, call_func, call_heuristics, expression_string<Written::function>});

    // --- the transformer and the step ---
    nb::object transformer_base = import_attr("openqasm3.visitor", "QASMTransformer")[nb::none()];
    state.transformer = keep(ClassBuilder(m, "ConstantExpressionsTransformer", {transformer_base})
                                 .transformer_walk()
                                 .doc("Folds the constant expressions of a tree, leaves first.")
                                 .def_handler("visit_BinaryExpression(self, node: ast.BinaryExpression)"
                                              " -> ast.Expression",
                                              visit_expression, "The folded binary expression.")
                                 .def_handler("visit_UnaryExpression(self, node: ast.UnaryExpression)"
                                              " -> ast.Expression",
                                              visit_expression, "The folded unary expression.")
                                 .def_handler("visit_FunctionCall(self, node: ast.FunctionCall) -> ast.Expression",
                                              visit_expression, "The folded function call.")
                                 .def_handler("visit_ExpressionStatement(self, node: ast.ExpressionStatement)"
                                              " -> ast.ExpressionStatement",
                                              visit_expression_statement,
                                              "Folds a statement, leaving a call of a profile operation a call.")
                                 .def_generic_visit(language::scoped_walk<FoldingState>,
                                                    language::SCOPED_WALK_DEFINITION, language::SCOPED_WALK_DOC)
                                 .def_handler("visit_ClassicalDeclaration(self, node: ast.ClassicalDeclaration)"
                                              " -> ast.ClassicalDeclaration",
                                              visit_declaration,
                                              "Folds a declaration, then declares its name in scope.")
                                 .def_handler("visit_IODeclaration(self, node: ast.IODeclaration) -> ast.IODeclaration",
                                              visit_declaration,
                                              "Folds an input or output declaration, then declares its name in scope.")
                                 .def_handler("visit_IndexedIdentifier(self, node: ast.IndexedIdentifier)"
                                              " -> ast.IndexedIdentifier",
                                              visit_indexed_identifier,
                                              "Folds the expressions of the indices of an indexed name.")
                                 .def("generic_modify_node(self, node: ast.Expression) -> ast.Expression",
                                      generic_modify_node, "Folds the node's operands, then the node.", "node"_arg)
                                 .build());
    state.modify_installed = keep(nb::borrow(type_attribute(state.transformer, "generic_modify_node"_id)));

    state.folding_stage = keep(ClassBuilder(m, "FoldingStage", {optimization})
        .doc("The code-resolving step that folds constant expressions into literals.")
        .def("__init__(self, operation_names: collections.abc.Iterable[str] = ()) -> None", folding_init,
             "Folds for a machine whose profile has operations of these names, which calls standing as "
             "statements run.",
             "operation_names"_arg = nb::tuple())
        .def("__call__(self, program: Program) -> OpenQasmProgram", folding_call,
             "Folds the constant expressions of the program's tree.", "program"_arg)
        .build());
}
