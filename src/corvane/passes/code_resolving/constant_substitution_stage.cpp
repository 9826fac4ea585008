// Takes every `const` declaration out of the tree and puts its value in place
// of every identifier that names the constant, predefined ones included. A
// constant is a value of its block: it is seen from its declaration to the end
// of the block that declares it, and a name declared in an inner block (a
// constant too) hides it there. Folding needs literal operands and code
// generation literal sizes, so this runs before both. A constant whose value
// reads anything but constants, a constant where the program needs a variable
// to assign, a qubit, a gate or a function, and a declaration that takes a
// name already declared in its block, are refused here: the substitution
// would leave a literal in their place, or a value the program does not mean.
//
// A constant stands for its value as its declared type makes it, computed
// once where it is declared: a real constant for a real literal (so that it
// divides truly), an unsigned or bit-register constant of width n for the
// bit-string literal of its n low bits (so that `~` and `<<` keep to its
// width), a bool constant for a boolean. A constant whose value is of
// another type is refused where it is declared: an integer or a bool whose
// value is real, since its fraction would be lost or kept unseen, a number
// whose value is a duration and a duration whose value is a number.
//
// The names are the language model's scopes (language/scopes.h), kept in the
// resolver's state: a constant is a symbol of its kind with its value and its
// declared type, any other declaration a symbol of its kind, which hides a
// constant of its name. The predefined constants stand below every block, in
// the resolver's `_constants`.
#include <cmath>

#include "corvane/native/source_text.h"
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;
using language::Symbol;
using language::SymbolKind;
using language::Type;

namespace {

struct ModuleState {
    nb::handle constants;  // corvane.passes.constants.CONSTANTS
    nb::handle redeclaration_exception, constant_misuse_exception, unknown_value_exception;
    nb::handle constant_type_exception, constant_range_exception;
    nb::handle indexed_identifier;
    nb::handle folder;  // the folding step's transformer of constant expressions
    nb::handle gatherer, resolver;
} state;

// The resolver's state for one run: the names in scope.
struct SubstitutionState {
    static constexpr const char* capsule_name = "corvane.constant_substitution";
    language::Scopes scopes;
};

language::Scopes& scopes_of(nb::handle self) { return language::state_of<SubstitutionState>(self).scopes; }

nb::handle cls(PyTypeObject* type) { return nb::handle(reinterpret_cast<PyObject*>(type)); }

// The base constructor, as `super().__init__()` in the class `owner` would run it.
void init_base(nb::handle owner, nb::handle self) {
    nb::handle super_type(reinterpret_cast<PyObject*>(&PySuper_Type));
    call_method(call(super_type, owner, self), "__init__"_id);
}

nb::object table_of(nb::handle self) { return get_attr(self, "_constants"_id); }

// What a declaration other than a constant's makes of its name, as the
// refusals tell it.
const char* what_it_declares(SymbolKind kind) {
    switch (kind) {
        case SymbolKind::input: return "input";
        case SymbolKind::output: return "output";
        case SymbolKind::loop_variable: return "loop variable";
        case SymbolKind::qubit_register: return "qubit";
        case SymbolKind::gate: return "gate";
        case SymbolKind::gate_parameter: return "gate parameter";
        case SymbolKind::gate_qubit: return "gate qubit";
        case SymbolKind::constant: return "constant";
        default: return "variable";
    }
}

// --- the value of a constant, as its type makes it ---

bool is_plain_literal(nb::handle node) {
    const language::Ast& a = language::ast();
    return language::is_exactly(node, a.integer_literal) || language::is_exactly(node, a.boolean_literal) ||
           language::is_exactly(node, a.bitstring_literal) || language::is_exactly(node, a.float_literal);
}

// A new literal of class `literal_class` holding `value`, where `like` stood in the source.
nb::object literal_like(PyTypeObject* literal_class, nb::handle value, nb::handle like) {
    nb::object literal = call(cls(literal_class), value);
    set_attr(literal, "span"_id, nb::getattr(like, "span"_id, nb::none()));
    return literal;
}

// What a declared type makes of a constant's value: a real, an integer as
// computed, the n low bits of an integer, or a truth value. Durations, arrays
// and types the program cannot compute with keep the value as it is.
bool is_real(const Type& type) { return type.is_real(); }
bool is_bits(const Type& type) {
    return !type.is_array() && (type.base == language::Base::unsigned_integer || type.base == language::Base::bit) &&
           type.width > 0;
}
bool is_integer(const Type& type) {
    return !type.is_array() && !is_bits(type) &&
           (type.base == language::Base::integer || type.base == language::Base::unsigned_integer ||
            type.base == language::Base::bit);
}
bool is_boolean(const Type& type) { return !type.is_array() && type.base == language::Base::boolean; }
bool is_computed(const Type& type) { return is_real(type) || is_bits(type) || is_integer(type) || is_boolean(type); }

nb::object visible_constant(nb::handle self, nb::handle name);

// The declared type of the constant that a name names here, for the form of
// an expression; a predefined constant is of its value's type.
language::NameTypes constant_types(nb::handle self) {
    if (!self.is_valid()) return {};
    return [self](nb::handle name) {
        if (const Symbol* symbol = scopes_of(self).find(name))
            return symbol->kind == SymbolKind::constant ? symbol->type : Type{};
        nb::object predefined = find_item(table_of(self), name);
        return predefined.is_valid() ? language::type_of(predefined, {}) : Type{};
    };
}

// The plain value of the constant that a name names here, where it is a literal.
language::NameValues constant_values(nb::handle self) {
    if (!self.is_valid()) return {};
    return [self](nb::handle name, nb::object& value, Py_ssize_t& width) {
        nb::object constant = visible_constant(self, name);
        if (!constant.is_valid() || !is_plain_literal(constant)) return false;
        value = get_attr(constant, "value"_id);
        width = language::is_exactly(constant, language::ast().bitstring_literal)
                    ? language::type_of(constant, {}).width
                    : 0;
        return true;
    };
}

// The type of a value that the evaluator computed.
Type type_of_value(const language::Outcome& computed) {
    PyObject* value = computed.value.ptr();
    if (computed.width > 0) return Type::scalar(language::Base::bit, computed.width);
    if (PyBool_Check(value)) return Type::scalar(language::Base::boolean);
    if (PyLong_Check(value)) return Type::scalar(language::Base::integer);
    if (PyFloat_Check(value)) return Type::scalar(language::Base::real);
    return Type{};
}

// The kind of value ("real", "duration", "number") that a constant of the
// declared type cannot take, where a value of type `value` is one; null
// where it takes it. A number (int, uint, bit, float, bool) takes no duration
// and a duration or stretch no number, since OpenQASM converts neither into
// the other, and an integer or a bool takes no real unless the program casts
// it.
const char* refused_kind(const Type& declared, const Type& value) {
    if (declared.is_duration()) return value.holds_durations() ? nullptr : "number";
    if (!is_computed(declared)) return nullptr;
    if (value.holds_durations()) return "duration";
    if (!is_real(declared) && value.is_real()) return "real";
    return nullptr;
}

// The one check of a constant's type, made where the constant is declared,
// before anything in its value is substituted: the value's type is that of
// the value that the evaluator computes from the expression as written (so
// `2 ** -1` is real), and that of its form (names of constants typed by
// their declarations) where it computes none (a duration, a cast, an
// operation that fails). `self` is the resolver that sees the constants its
// names read, or empty where they are substituted already. The refusal
// shows the value as the program wrote it; where only its computation shows
// the type, as folding leaves it (`2 ** -1`): the check then answers true,
// and the constant is refused once its value is computed.
bool check_value_type(nb::handle self, nb::handle node, nb::handle name, nb::handle value) {
    if (!tree::is_node(value)) return false;
    nb::object type = nb::getattr(node, "type"_id, nb::none());
    const Type declared = Type::declared(type);
    if (!declared.is_duration() && !is_computed(declared)) return false;
    auto form = [&] { return language::type_of(value, constant_types(self), language::Calls::typed); };
    const language::Outcome outcome = language::evaluate_expression(value, constant_values(self));
    // A value that no literal holds (the complex `(-8.0) ** 0.5`) is none computed.
    const Type computed = outcome.computed() ? type_of_value(outcome) : Type{};
    const char* kind = refused_kind(declared, computed.known() ? computed : form());
    if (!kind) return false;
    if (computed.known() && !refused_kind(declared, form())) return true;
    raise_error(call(state.constant_type_exception, node, name, node_source(type), node_source(value), nb::str(kind)));
}

// `type(literal)` for the cast targets that convert, as the shared conversion
// converts a value (integers truncate toward zero, as a cast does when the
// program runs). Empty where the cast fails on an infinite or undefined real,
// which translation then reports; a real whose integer part no machine
// integer holds is refused here, used or not, as such an integer is.
nb::object cast_literal(nb::handle cast) {
    const language::Ast& a = language::ast();
    nb::object argument = get_attr(cast, "argument"_id);
    if (!is_plain_literal(argument)) return nb::object();
    nb::object value = get_attr(argument, "value"_id);
    nb::object target = get_attr(cast, "type"_id);
    language::Conversion conversion;
    PyTypeObject* literal_class;
    if (language::is_exactly(target, a.int_type) || language::is_exactly(target, a.uint_type)) {
        conversion = language::Conversion::integer;
        literal_class = a.integer_literal;
    } else if (language::is_exactly(target, a.float_type)) {
        conversion = language::Conversion::real;
        literal_class = a.float_literal;
    } else if (language::is_exactly(target, a.bool_type)) {
        conversion = language::Conversion::boolean;
        literal_class = a.boolean_literal;
    } else {
        return nb::object();
    }
    nb::object result;
    try {
        result = language::converted(value, conversion);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OverflowError) && !error.matches(PyExc_ValueError)) throw;
        if (!PyFloat_Check(value.ptr()) || !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return nb::object();
        HandlingError handling(error.value());
        nb::object refusal = call(language::shared_error(language::SharedError::value_out_of_range),
                                  compose({text_of(error.value()), nb::str(" in "), node_source(cast)}));
        raise_in_context(refusal, error.value());
    }
    return literal_like(literal_class, result, cast);
}

// The constant's value computed now, as folding computes it (folding's walk
// is where its rules live: leaves first, a register's value kept a bit string
// of its width, its literals made, what fails left as written), so that every
// use reads one literal. A value that does not fold (a division by zero, a
// function outside its domain) stays as written: folding and translation
// report it where the constant is used. An integer that no machine integer
// holds is refused here, used or not, as folding refuses it.
nb::object computed(nb::handle value) {
    if (is_plain_literal(value) || !tree::is_node(value)) return nb::borrow(value);
    nb::object result;
    try {
        result = tree::visit(call(state.folder), value);
    } catch (nb::python_error& error) {
        if (!is_ordinary(error)) throw;
        return nb::borrow(value);
    }
    // What folding could not compute stays in the result; its first failure,
    // in folding's order, is the evaluator's.
    if (!is_plain_literal(result)) {
        nb::object failure = language::first_failure(result);
        if (failure.is_valid() &&
            is_instance(failure, language::shared_error(language::SharedError::value_out_of_range)))
            raise_error(failure);
    }
    if (language::is_exactly(result, language::ast().cast)) {
        nb::object literal = cast_literal(result);
        if (literal.is_valid()) return literal;
    }
    return result;
}

// The value that the constant declared by `node` stands for: its
// initialiser `value` (constants substituted) computed and made a value of
// the declared type. `refused`: the check found it real, as computed.
nb::object value_of_its_type(nb::handle node, nb::handle name, nb::handle value, bool refused) {
    const language::Ast& a = language::ast();
    nb::object type = nb::getattr(node, "type"_id, nb::none());
    const Type declared = Type::declared(type);
    if (!is_computed(declared) || !tree::is_node(value)) return nb::borrow(value);
    nb::object result = computed(value);
    if (refused)
        raise_error(call(state.constant_type_exception, node, name, node_source(type), node_source(value), nb::str("real")));
    const bool literal = is_plain_literal(result);
    if (is_real(declared)) {
        if (literal && !language::is_exactly(result, a.float_literal)) {
            PyObject* real = PyNumber_Float(get_attr(result, "value"_id).ptr());
            if (real) return literal_like(a.float_literal, nb::steal(real), result);
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            PyErr_Clear();
            raise_error(call(state.constant_range_exception, node, name, node_source(type), node_source(value)));
        }
        if (literal ? language::is_exactly(result, a.float_literal) : language::is_real_valued(result, {}, language::Calls::typed))
            return result;
        // Not computed now, but real wherever it is used.
        return cls(a.cast)("type"_arg = call(cls(a.float_type), nb::none()), "argument"_arg = result);
    }
    if (is_integer(declared)) {
        if (language::is_exactly(result, a.boolean_literal) || language::is_exactly(result, a.bitstring_literal)) {
            if (language::is_exactly(type, a.bit_type)) return result;  // a single bit stays as written
            nb::object number = steal_or_throw(PyNumber_Index(get_attr(result, "value"_id).ptr()));
            return literal_like(a.integer_literal, number, result);
        }
        return result;
    }
    if (is_bits(declared)) {
        if (!literal) return result;
        nb::object number = steal_or_throw(PyNumber_Index(get_attr(result, "value"_id).ptr()));
        nb::object bits = steal_or_throw(PyNumber_And(number.ptr(), register_mask(declared.width).ptr()));
        nb::object literal_bits = call(cls(a.bitstring_literal), bits, nb::int_(declared.width));
        set_attr(literal_bits, "span"_id, nb::getattr(result, "span"_id, nb::none()));
        return literal_bits;
    }
    // A truth value.
    if (!literal || language::is_exactly(result, a.boolean_literal)) return result;
    return literal_like(a.boolean_literal, nb::bool_(truth(get_attr(result, "value"_id))), result);
}

// A bit string that a constant stands for is marked with the constant's
// name, so that a refusal of it names what the program wrote: the constant,
// not bits it never wrote (`const uint[4] k = 5;` stands for "0101"). A
// literal that another constant's name marks already is copied, not renamed.
nb::object marked_bits(nb::handle name, nb::object value) {
    const language::Ast& a = language::ast();
    if (!language::is_exactly(value, a.bitstring_literal)) return value;
    if (language::constant_of(value).is_valid()) {
        nb::object copy = call(cls(a.bitstring_literal), get_attr(value, "value"_id), get_attr(value, "width"_id));
        set_attr(copy, "span"_id, nb::getattr(value, "span"_id, nb::none()));
        value = std::move(copy);
    }
    language::mark_constant(value, name);
    return value;
}

// Where a number is read when the program is compiled (a size, an index), a
// bit-string literal, which an unsigned or bit-register constant stands for,
// is the integer it holds. A size written as an expression is computed now.
nb::object integer_read(nb::handle value, bool compute) {
    const language::Ast& a = language::ast();
    if (language::is_exactly(value, a.integer_literal) || !tree::is_node(value)) return nb::borrow(value);
    nb::object result = compute ? computed(value) : nb::borrow(value);
    if (!language::is_exactly(result, a.bitstring_literal)) return result;
    return literal_like(a.integer_literal, get_attr(result, "value"_id), result);
}

// `node.field`, read as an integer (see integer_read).
void read_as_integer(nb::handle node, nb::handle field) {
    nb::object value = nb::getattr(node, field, nb::none());
    nb::object read = integer_read(value, true);
    if (!read.is(value)) set_attr(node, field, read);
}

// Each item of a list read as an integer, in place. The read may run Python
// code that changes the list: each item is held while it is read, and what
// it reads as goes where the item still stands.
void read_items_as_integers(nb::handle values, bool compute) {
    if (!PyList_CheckExact(values.ptr())) return;
    Py_ssize_t position = 0;
    for_each(values, [&](nb::handle item) {
        const Py_ssize_t at = position++;
        nb::object read = integer_read(item, compute);
        if (read.is(item)) return;
        if (at < PyList_GET_SIZE(values.ptr()) && PyList_GET_ITEM(values.ptr(), at) == item.ptr())
            check_status(PyList_SetItem(values.ptr(), at, read.release().ptr()));
    });
}

// --- ConstantsGatherer ----------------------------------------------------
//
// Gathers every constant declaration of a tree into one table, blocks not
// regarded. The step itself does not use it: it resolves constants block by
// block in one walk (ConstantsResolver).

nb::object gatherer_init(nb::handle self) {
    init_base(state.gatherer, self);
    // A new map holding the very nodes of CONSTANTS: declared constants never enter CONSTANTS.
    nb::object table = call(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), state.constants);
    set_attr(self, "_constants"_id, table);
    return nb::none();
}

void store_constant(nb::handle table, nb::handle node, nb::handle name, nb::handle value, bool refused) {
    nb::object stored = marked_bits(name, value_of_its_type(node, name, value, refused));
    check_status(PyObject_SetItem(table.ptr(), name.ptr(), stored.ptr()));
}

nb::object gather_constant_declaration(nb::handle self, nb::handle node) {
    nb::object name = get_attr(get_attr(node, "identifier"_id), "name"_id);
    nb::object table = table_of(self);
    if (contains(table, name)) raise_error(call(state.redeclaration_exception, node, name));
    // Resolved against the constants gathered before it, so that a constant
    // defined from another (`const float t = 2 * pi;`) stands for its value
    // wherever it is used, where the other's declaration is gone.
    nb::object value = get_attr(node, "init_expression"_id);
    if (PyDict_CheckExact(table.ptr())) value = tree::visit(call(state.resolver, table), value);
    const bool refused = check_value_type(nb::handle(), node, name, value);
    store_constant(table, node, name, value, refused);
    return nb::none();
}

nb::object gatherer_constants(nb::handle self) { return table_of(self); }

// --- ConstantsResolver ----------------------------------------------------
//
// A name means the innermost declaration of it that the scopes see (a gate's
// body sees the top level's constants and its own names only); one that no
// open block declared is a constant of `_constants` (the predefined ones,
// for the step) or nothing.

// The value of the constant that `name` names here, or empty.
nb::object visible_constant(nb::handle self, nb::handle name) {
    if (!name.is_valid()) return nb::object();
    if (const Symbol* symbol = scopes_of(self).find(name))
        return symbol->kind == SymbolKind::constant ? symbol->value : nb::object();
    return find_item(table_of(self), name);
}

// An earlier declaration of a name in the innermost open block: at the top
// level the constants the resolver was given count as declared there.
struct Earlier {
    bool found = false;
    bool constant = false;
    const char* what = nullptr;  // what a declaration other than a constant's made of the name
};

Earlier declared_here(nb::handle self, nb::handle name) {
    language::Scopes& scopes = scopes_of(self);
    if (const Symbol* symbol = scopes.find_here(name)) {
        if (symbol->kind == SymbolKind::constant) return Earlier{true, true, nullptr};
        return Earlier{true, false, what_it_declares(symbol->kind)};
    }
    if (scopes.at_program_level() && find_item(table_of(self), name).is_valid()) return Earlier{true, true, nullptr};
    return Earlier{};
}

// The name of a plain identifier, else empty: hardware qubits and other
// derived nodes never stand for constants.
nb::object plain_name(nb::handle node) {
    if (!language::is_exactly(node, language::ast().identifier)) return nb::object();
    return get_attr(node, "name"_id);
}

// The name that an operand or a target refers to: `c` of `c` and of `c[0]`.
nb::object referred_name(nb::handle node) {
    if (is_exact(node, state.indexed_identifier)) return plain_name(get_attr(node, "name"_id));
    return plain_name(node);
}

bool names_visible_constant(nb::handle self, nb::handle name) { return visible_constant(self, name).is_valid(); }

[[noreturn]] void misuse(nb::handle node, nb::handle name, const char* use) {
    raise_error(call(state.constant_misuse_exception, node, name, nb::str(use)));
}

// --- the walk ---

// The resolver's generic walk: each block in a frame of its own, and the
// names that a statement declares left as written, since they are no uses
// of a constant (`for int n in ...` under a constant `n`).
nb::object walk_uses(nb::handle self, nb::handle node, nb::handle context) {
    language::Scopes& scopes = scopes_of(self);
    if (!language::declares_names(node)) return language::scoped_generic_visit(scopes, self, node, context);
    return language::scoped_generic_visit(scopes, self, node, context,
                                          [&](nb::handle field) { return !language::names_declared(node, field); });
}

// A single-node field: visited and put back, or deleted for an absent result.
void transform_field(nb::handle self, nb::handle node, nb::handle field, nb::handle value) {
    if (!tree::is_node(value)) return;
    nb::object result = tree::call_visit(self, value);
    if (result.is_none()) check_status(PyObject_DelAttr(node.ptr(), field.ptr()));
    else if (!result.is(value)) set_attr(node, field, result);
}

nb::object resolver_init(nb::handle self, nb::handle constants) {
    require_dict(constants, "constants");
    init_base(state.resolver, self);
    set_attr(self, "_constants"_id, constants);
    language::fresh_state_of<SubstitutionState>(self);
    return nb::none();
}

nb::object visit_identifier(nb::handle self, nb::handle node) {
    nb::object constant = visible_constant(self, get_attr(node, "name"_id));
    return constant.is_valid() ? constant : nb::borrow(node);
}

// --- constants ---

// The first name that `expression` reads which is no constant seen from
// here, or empty, with what a declaration made of it (empty when none did):
// a constant's value must be known when the program is compiled. A gate's
// body names what the top level declared, which it does not see, as the
// top level declared it. A called function's name is no value read.
nb::object first_unknown_name(nb::handle self, nb::handle expression, const char*& what) {
    RecursionLimitGuard guard(" while substituting constants");
    const language::Ast& a = language::ast();
    if (is_instance(expression, cls(a.identifier))) {
        nb::object name = plain_name(expression);
        if (!name.is_valid()) {  // a hardware qubit
            what = "qubit";
            return get_attr(expression, "name"_id);
        }
        language::Scopes& scopes = scopes_of(self);
        const Symbol* symbol = scopes.find(name);
        if (!symbol && find_item(table_of(self), name).is_valid()) return nb::object();
        if (!symbol && scopes.in_gate_body()) symbol = scopes.find_global(name);
        if (symbol && symbol->kind == SymbolKind::constant) return nb::object();
        what = symbol ? what_it_declares(symbol->kind) : nullptr;
        return name;
    }
    const bool call = is_instance(expression, cls(a.function_call));
    nb::object found;
    tree::any_child(expression, [&](nb::handle field, nb::handle child) {
        if (call && compare(field, "name"_id, Py_EQ)) return false;
        found = first_unknown_name(self, child, what);
        return found.is_valid();
    });
    return found;
}

// A constant is declared once in its block and hides what an outer block
// declared under its name; its value is read where it is declared, from the
// constants seen there, and the declaration leaves the tree.
nb::object visit_constant_declaration(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    nb::object name = get_attr(get_attr(node, "identifier"_id), "name"_id);
    if (contains(state.constants, name)) raise_error(call(state.redeclaration_exception, node, name));
    const Earlier earlier = declared_here(self, name);
    if (earlier.found) {
        if (earlier.constant) raise_error(call(state.redeclaration_exception, node, name));
        raise_error(call(state.redeclaration_exception, node, name, nb::str(earlier.what)));
    }
    nb::object value = get_attr(node, "init_expression"_id);
    bool refused = false;
    if (tree::is_node(value)) {
        const char* what = nullptr;
        nb::object unknown = first_unknown_name(self, value, what);
        if (unknown.is_valid())
            raise_error(call(state.unknown_value_exception, node, name, unknown,
                             what ? nb::object(nb::str(what)) : nb::object(nb::none())));
        refused = check_value_type(self, node, name, value);
        value = tree::call_visit(self, value);
    }
    // The type's width may be written with constants too.
    transform_field(self, node, "type"_id, get_attr(node, "type"_id));
    nb::object stored = marked_bits(name, value_of_its_type(node, name, value, refused));
    scopes_of(self).declare(
        Symbol{std::move(name), SymbolKind::constant, Type::declared(get_attr(node, "type"_id)), std::move(stored), {}});
    return nb::none();
}

// --- declarations ---

// A declaration under a predefined constant's name, anywhere, or under the
// name of a constant of its own block takes a name that is not free; one in
// an inner block hides the outer constant from the declaration on. Its other
// fields are resolved first, so an initialiser still reads the constant.
nb::object declare(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    Symbol symbol;
    if (!language::declared_symbol(node, symbol)) return tree::generic_visit(self, node);
    if (contains(state.constants, symbol.name)) raise_error(call(state.redeclaration_exception, node, symbol.name));
    if (declared_here(self, symbol.name).constant) raise_error(call(state.redeclaration_exception, node, symbol.name));
    walk_uses(self, node, nb::handle());
    scopes_of(self).declare(std::move(symbol));
    return nb::borrow(node);
}

nb::object visit_declaration(nb::handle self, nb::handle node) { return declare(self, node); }

nb::object visit_qubit_declaration(nb::handle self, nb::handle node) {
    nb::object result = declare(self, node);
    read_as_integer(node, "size"_id);
    return result;
}

// `bit[N]`, `uint[N]`, `array[int, N]`: a size is a number read now.
nb::object visit_sized_type(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    nb::object result = tree::generic_visit(self, node);
    read_as_integer(node, "size"_id);
    return result;
}

nb::object visit_array_type(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    nb::object result = tree::generic_visit(self, node);
    read_items_as_integers(get_attr(node, "dimensions"_id), true);
    return result;
}

// --- blocks ---

// The loop's type and value set are read outside the loop, its variable and
// body inside it. A loop variable cannot take a predefined constant's name.
nb::object visit_for_in_loop(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    nb::object name = plain_name(get_attr(node, "identifier"_id));
    if (name.is_valid() && contains(state.constants, name)) raise_error(call(state.redeclaration_exception, node, name));
    return walk_uses(self, node, nb::handle());
}

// A gate's body sees the constants of the top level declared before the gate,
// and its parameters and qubits, which are its own names there whatever
// constant shares them. The gate's name is no use of a constant, but it
// cannot be a constant's, whichever is declared first: a call of it would
// read as the constant, and a constant declared after it would leave the
// program with two meanings of one name.
nb::object visit_quantum_gate_definition(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    nb::object gate = plain_name(get_attr(node, "name"_id));
    if (names_visible_constant(self, gate)) raise_error(call(state.redeclaration_exception, node, gate));
    nb::object result = walk_uses(self, node, nb::handle());
    if (gate.is_valid()) scopes_of(self).declare(Symbol{std::move(gate), SymbolKind::gate, Type{}, {}, {}});
    return result;
}

// The target and the values of the cases are read where the switch stands,
// constants included; each case body, a braced block, is a block of its own,
// and so is the default block.
nb::object visit_switch_statement(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    transform_field(self, node, "target"_id, get_attr(node, "target"_id));
    nb::object cases = get_attr(node, "cases"_id);
    tree::for_each_case(node, [&](Py_ssize_t position, nb::handle values, nb::handle body) {
        if (PyList_Check(values.ptr())) tree::transform_list(self, values);
        if (!tree::is_node(body)) return false;
        nb::object result = tree::call_visit(self, body);
        if (result.is(body) || !tree::is_node(result)) return false;
        // A handler that replaced the body: the pair holds the new one.
        nb::object replaced = steal_or_throw(PyTuple_Pack(2, values.ptr(), result.ptr()));
        check_status(PySequence_SetItem(cases.ptr(), position, replaced.ptr()));
        return false;
    });
    return language::scoped_generic_visit(scopes_of(self), self, node, nb::handle(), [](nb::handle field) {
        return !compare(field, "target"_id, Py_EQ) && !compare(field, "cases"_id, Py_EQ);
    });
}

// --- uses of a name that a constant cannot stand in ---

void refuse_assigned_constant(nb::handle self, nb::handle node, nb::handle target) {
    if (!target.is_valid() || target.is_none()) return;
    nb::object name = referred_name(target);
    if (names_visible_constant(self, name)) misuse(node, name, "assigned");
}

nb::object visit_classical_assignment(nb::handle self, nb::handle node) {
    refuse_assigned_constant(self, node, get_attr(node, "lvalue"_id));
    return tree::generic_visit(self, node);
}

nb::object visit_quantum_measurement_statement(nb::handle self, nb::handle node) {
    refuse_assigned_constant(self, node, get_attr(node, "target"_id));
    return tree::generic_visit(self, node);
}

// Qubit operands: one operand or a list of them.
void refuse_constant_qubits(nb::handle self, nb::handle node, nb::handle field) {
    nb::object operands = get_attr(node, field);
    auto check = [&](nb::handle operand) {
        nb::object name = referred_name(operand);
        if (names_visible_constant(self, name)) misuse(node, name, "qubit");
    };
    if (!PyList_Check(operands.ptr()) && !PyTuple_Check(operands.ptr())) check(operands);
    else for_each(operands, check);
}

nb::object visit_quantum_gate(nb::handle self, nb::handle node) {
    nb::object name = plain_name(get_attr(node, "name"_id));
    if (names_visible_constant(self, name)) misuse(node, name, "gate");
    refuse_constant_qubits(self, node, "qubits"_id);
    return tree::generic_visit(self, node);
}

nb::object visit_quantum_operation(nb::handle self, nb::handle node) {
    refuse_constant_qubits(self, node, "qubits"_id);
    return tree::generic_visit(self, node);
}

nb::object visit_quantum_measurement(nb::handle self, nb::handle node) {
    refuse_constant_qubits(self, node, "qubit"_id);
    return tree::generic_visit(self, node);
}

nb::object visit_function_call(nb::handle self, nb::handle node) {
    nb::object name = plain_name(get_attr(node, "name"_id));
    if (names_visible_constant(self, name)) misuse(node, name, "function");
    return tree::generic_visit(self, node);
}

// `b[i]`: the index groups are lists inside a list, which the generic walk
// does not enter; a constant index is substituted there too, so that a
// register or array index written with a constant is as good as a literal.
nb::object visit_indexed_identifier(nb::handle self, nb::handle node) {
    RecursionLimitGuard guard(" while substituting constants");
    nb::object result = tree::generic_visit(self, node);
    tree::transform_index_groups(self, node);
    // An index is a number (`q[N]` for a constant `uint[n] N`).
    nb::object groups = get_attr(node, "indices"_id);
    if (PyList_CheckExact(groups.ptr())) for_each(groups, [](nb::handle group) { read_items_as_integers(group, false); });
    return result;
}

// `c[0]` of an integer constant is one of its bits, which nothing lowers.
nb::object visit_index_expression(nb::handle self, nb::handle node) {
    nb::object name = plain_name(get_attr(node, "collection"_id));
    if (names_visible_constant(self, name)) {
        raise_text(PyExc_NotImplementedError, compose({nb::str("Indexing the constant "), name,
                                                       nb::str(" is not supported: "), node_source(node)}));
    }
    return tree::generic_visit(self, node);
}

// --- ConstantSubstitutionStage -------------------------------------------

nb::object stage_call(nb::handle, nb::handle program) {
    // A new map holding the very nodes of CONSTANTS, so that no run changes it.
    nb::object predefined = call(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), state.constants);
    return run_transformer(program, call(state.resolver, predefined));
}

}  // namespace

CORVANE_MODULE(constant_substitution_stage, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "corvane.passes.constants", {"CONSTANTS"});
    import_from(m, "corvane.passes.parsing.validators", {"RedeclarationException"});
    import_from(m, "corvane.passes.code_resolving.folding_stage", {"ConstantExpressionsTransformer"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMTransformer"});
    nb::handle step = keep_attr("corvane.passes.pipeline_phase", "Step");
    state.constants = keep_attr("corvane.passes.constants", "CONSTANTS");
    state.redeclaration_exception = keep_attr("corvane.passes.parsing.validators", "RedeclarationException");
    state.constant_misuse_exception = keep_attr("corvane.passes.parsing.validators", "ConstantMisuseException");
    state.unknown_value_exception =
        keep_attr("corvane.passes.parsing.validators", "UnknownConstantValueException");
    state.constant_type_exception = keep_attr("corvane.passes.parsing.validators", "ConstantTypeException");
    state.constant_range_exception = keep_attr("corvane.passes.parsing.validators", "ConstantRangeException");
    state.indexed_identifier = keep_attr("openqasm3.ast", "IndexedIdentifier");
    state.folder = keep_attr("corvane.passes.code_resolving.folding_stage", "ConstantExpressionsTransformer");

    nb::object transformer_base = import_attr("openqasm3.visitor", "QASMTransformer")[nb::none()];
    state.resolver = keep(ClassBuilder(m, "ConstantsResolver", {transformer_base})
                              .doc("Takes the constant declarations out of the tree and puts the value of a "
                                   "constant in place of every identifier that names it, each constant a value "
                                   "of its block.")
                              .def("__init__(self, constants: dict[str, ast.Expression]) -> None", resolver_init,
                                   "Substitutes the constants of the map.", "constants"_arg)
                              .transformer_walk()
                              .def_generic_visit(walk_uses, language::SCOPED_WALK_DEFINITION,
                                                 "Walks the children of a node, each block in a scope of its own, "
                                                 "leaving the names that a statement declares as written.")
                              .def_handler("visit_Identifier(self, node: ast.Identifier) -> ast.Expression",
                                           visit_identifier,
                                           "The constant's expression, or the identifier where no visible "
                                           "constant has its name.")
                              .def_handler("visit_ConstantDeclaration(self, node: ast.ConstantDeclaration) -> None",
                                           visit_constant_declaration,
                                           "Records the constant in its block and removes its declaration.")
                              .def_handler("visit_ClassicalDeclaration(self, node: ast.ClassicalDeclaration)"
                                           " -> ast.ClassicalDeclaration",
                                           visit_declaration,
                                           "Resolves the declaration; in a block its name hides a constant.")
                              .def_handler("visit_IODeclaration(self, node: ast.IODeclaration) -> ast.IODeclaration",
                                           visit_declaration,
                                           "Resolves the declaration; in a block its name hides a constant.")
                              .def_handler("visit_QubitDeclaration(self, node: ast.QubitDeclaration)"
                                           " -> ast.QubitDeclaration",
                                           visit_qubit_declaration,
                                           "Resolves the declaration; in a block its name hides a constant.")
                              .def_handler("visit_BitType(self, node: ast.BitType) -> ast.BitType", visit_sized_type,
                                           "Resolves the type; its size is a number.")
                              .def_handler("visit_IntType(self, node: ast.IntType) -> ast.IntType", visit_sized_type,
                                           "Resolves the type; its size is a number.")
                              .def_handler("visit_UintType(self, node: ast.UintType) -> ast.UintType",
                                           visit_sized_type, "Resolves the type; its size is a number.")
                              .def_handler("visit_FloatType(self, node: ast.FloatType) -> ast.FloatType",
                                           visit_sized_type, "Resolves the type; its size is a number.")
                              .def_handler("visit_ArrayType(self, node: ast.ArrayType) -> ast.ArrayType",
                                           visit_array_type, "Resolves the type; its dimensions are numbers.")
                              .def_handler("visit_ForInLoop(self, node: ast.ForInLoop) -> ast.ForInLoop",
                                           visit_for_in_loop,
                                           "Resolves the loop; its variable hides a constant within the body.")
                              .def_handler("visit_QuantumGateDefinition(self, node: ast.QuantumGateDefinition)"
                                           " -> ast.QuantumGateDefinition",
                                           visit_quantum_gate_definition,
                                           "Resolves the gate's body, where its parameters and qubits hide constants.")
                              .def_handler("visit_SwitchStatement(self, node: ast.SwitchStatement)"
                                           " -> ast.SwitchStatement",
                                           visit_switch_statement,
                                           "Resolves the target and the case values, and each case body and the "
                                           "default block as a block.")
                              .def_handler("visit_ClassicalAssignment(self, node: ast.ClassicalAssignment)"
                                           " -> ast.ClassicalAssignment",
                                           visit_classical_assignment,
                                           "Resolves the assignment, whose target cannot be a constant.")
                              .def_handler("visit_QuantumMeasurementStatement(self, node:"
                                           " ast.QuantumMeasurementStatement) -> ast.QuantumMeasurementStatement",
                                           visit_quantum_measurement_statement,
                                           "Resolves the measurement, whose target cannot be a constant.")
                              .def_handler("visit_QuantumGate(self, node: ast.QuantumGate) -> ast.QuantumGate",
                                           visit_quantum_gate,
                                           "Resolves the call, whose gate and qubits cannot be constants.")
                              .def_handler("visit_QuantumMeasurement(self, node: ast.QuantumMeasurement)"
                                           " -> ast.QuantumMeasurement",
                                           visit_quantum_measurement, "Resolves the measurement of a qubit.")
                              .def_handler("visit_QuantumReset(self, node: ast.QuantumReset) -> ast.QuantumReset",
                                           visit_quantum_operation, "Resolves the reset of qubits.")
                              .def_handler("visit_QuantumBarrier(self, node: ast.QuantumBarrier) -> ast.QuantumBarrier",
                                           visit_quantum_operation, "Resolves the barrier over qubits.")
                              .def_handler("visit_DelayInstruction(self, node: ast.DelayInstruction)"
                                           " -> ast.DelayInstruction",
                                           visit_quantum_operation, "Resolves the delay of qubits.")
                              .def_handler("visit_QuantumPhase(self, node: ast.QuantumPhase) -> ast.QuantumPhase",
                                           visit_quantum_operation, "Resolves the global phase on qubits.")
                              .def_handler("visit_FunctionCall(self, node: ast.FunctionCall) -> ast.FunctionCall",
                                           visit_function_call, "Resolves the call, whose function cannot be a constant.")
                              .def_handler("visit_IndexedIdentifier(self, node: ast.IndexedIdentifier)"
                                           " -> ast.IndexedIdentifier",
                                           visit_indexed_identifier,
                                           "Resolves the indexed name and the expressions of its indices.")
                              .def_handler("visit_IndexExpression(self, node: ast.IndexExpression)"
                                           " -> ast.IndexExpression",
                                           visit_index_expression, "Resolves the index expression of a variable.")
                              .build());
    state.gatherer = keep(ClassBuilder(m, "ConstantsGatherer", {transformer_base})
                              .doc("Collects the constant declarations of a tree into one table, blocks not regarded, "
                                   "and takes them out of the tree.")
                              .def("__init__(self) -> None", gatherer_init,
                                   "Starts from a copy of the predefined constants.")
                              .transformer_walk()
                              .def_handler("visit_ConstantDeclaration(self, node: ast.ConstantDeclaration) -> None",
                                           gather_constant_declaration,
                                           "Records the constant and removes its declaration.")
                              .def_property("constants(self) -> dict[str, ast.Expression]", gatherer_constants,
                                            "The constants by name.")
                              .build());
    ClassBuilder(m, "ConstantSubstitutionStage", {step})
        .doc("The code-resolving step that substitutes the program's and the predefined constants.")
        .def("__call__(self, program: Program) -> OpenQasmProgram", stage_call,
             "Substitutes the constants of the program's tree.", "program"_arg)
        .build();
}
