// Places the declared qubit registers on the machine's hardware qubits: the
// registers receive, in declaration order, the lowest hardware qubits that the
// program does not name explicitly, every reference to a register becomes a
// HardwareQubit node and the qubit declarations are dropped.
//
// A whole register as an operand means each of its qubits: an operation on
// registers of n qubits runs n times, the i-th time on qubit i of each, and a
// barrier, a delay or a global phase covers all of them at once. A register
// of one qubit is that qubit, except that a declared register of one qubit
// (`qubit[1] a`) is a register still: broadcast with a larger one, it is
// refused for its size.
//
// A gate call that names one qubit twice among its operands, once the
// registers are spread, is refused, and so is a measurement of one qubit
// into an array of another size, a qubit used before its declaration and a
// qubit that shares its name with a classical variable. A barrier without
// operands covers every qubit the program uses.
//
// The lowering takes only hardware qubits as operands, so every operand
// outside switch case bodies that names no qubit is refused here, by name,
// and so is a register's name where no operand stands.
#include <vector>

#include "corvane/native/language/checks.h"
#include "corvane/native/language/system_nodes.h"
#include "corvane/native/support.h"
#include "corvane/native/tree_copy.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;
using language::Symbol;
using language::SymbolKind;

namespace {

struct ModuleState {
    nb::handle create_hardware_qubit;
    nb::handle extract_single_index;
    nb::handle step_init;
    nb::handle collector;
    nb::handle resolver;
    nb::handle multiple_definition;
    nb::handle calling_unsupported;
    nb::handle too_many;
    nb::handle identifier;
    nb::handle indexed_identifier;
    nb::handle integer_literal;
    nb::handle bit_type;
    nb::handle classical_declaration, quantum_measurement, measurement_statement;
    nb::handle vyr_arr;
    nb::handle broadcast_instance;
    nb::handle hardware_qubit, not_a_qubit, misused_register;
    nb::handle register_size, used_before_declaration, redeclaration;
    nb::handle range_definition, discrete_set, unary_expression, minus, boolean_literal;
} state;

// What one run of the mapping knows besides the qubit mapping.
//
// The classical names in scope are symbols of the scopes: a register's name
// that a variable hides is no register there, and a measurement into a
// variable fills what it holds. A symbol's data is what a measurement into
// it may fill, as far as its declaration tells: None for one value, or the
// number of its cells (an empty object where the declaration does not tell).
// A loop's variable holds one value, whatever its type.
struct MapperState {
    static constexpr const char* capsule_name = "corvane.register_mapper";
    language::Scopes scopes;
    // The registers declared with a size, as the walk meets their declarations.
    nb::object sized_registers = steal_or_throw(PySet_New(nullptr));
    // The step fills these from the collection: the registers whose
    // declaration the walk has not met yet, and the hardware qubits that the
    // program names.
    nb::object undeclared_registers = steal_or_throw(PySet_New(nullptr));
    nb::object explicit_qubits = steal_or_throw(PySet_New(nullptr));
};

MapperState& model(nb::handle self) { return language::state_of<MapperState>(self); }

bool is_exact_identifier(nb::handle node) { return is_exact(node, state.identifier); }

// Whether `name` means a classical variable here.
bool is_classical(nb::handle self, nb::handle name) {
    const Symbol* symbol = model(self).scopes.find(name);
    return symbol && symbol->is_classical_variable();
}

// What a measurement into the classical name `name` may fill here: None for
// one value, the number of its cells, or an empty object where that is not
// known (or the name means no classical variable).
nb::object held_cells(nb::handle self, nb::handle name) {
    const Symbol* symbol = model(self).scopes.find(name);
    if (!symbol || !symbol->is_classical_variable()) return nb::object();
    if (symbol->kind == SymbolKind::loop_variable) return nb::none();
    return symbol->data;
}

// --- errors -------------------------------------------------------------------

nb::object multiple_definition_init(nb::handle self, nb::handle name) {
    require_str(name, "name");
    set_attr(self, "qubit_name"_id, name);
    return nb::none();
}

nb::object multiple_definition_str(nb::handle self) {
    return compose({nb::str("Multiple definition of same qubit: '"), get_attr(self, "qubit_name"_id), nb::str("'")});
}

nb::object calling_unsupported_init(nb::handle self, nb::handle unsupported_qubits) {
    require_set(unsupported_qubits, "unsupported_qubits");
    set_attr(self, "unsupported_qubits"_id, unsupported_qubits);
    return nb::none();
}

// The numbers ascending where they compare, else in the set's own order.
nb::object listed_in_order(nb::handle values) {
    nb::object list = steal_or_throw(PySequence_List(values.ptr()));
    if (PyList_Sort(list.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        list = steal_or_throw(PySequence_List(values.ptr()));
    }
    return list;
}

nb::object calling_unsupported_str(nb::handle self) {
    nb::object numbers = listed_in_order(get_attr(self, "unsupported_qubits"_id));
    nb::list entries;
    for (nb::handle number : numbers) entries.append(compose({nb::str("'$"), number, nb::str("'")}));
    nb::object joined = call_method(nb::str(", "), "join"_id, entries);
    return compose({nb::str("The explicitly called qubits ["), joined, nb::str("] are not supported by the system.")});
}

nb::object too_many_init(nb::handle self, nb::handle required_qubits, nb::handle supported_qubits) {
    nb::object required = int_argument(required_qubits, "required_qubits");
    nb::object supported = int_argument(supported_qubits, "supported_qubits");
    set_attr(self, "required_qubits"_id, required);
    set_attr(self, "supported_qubits"_id, supported);
    return nb::none();
}

nb::object too_many_str(nb::handle self) {
    return compose({nb::str("This code requires "), get_attr(self, "required_qubits"_id),
                    nb::str(", but the hardware support only "), get_attr(self, "supported_qubits"_id),
                    nb::str(" qubits.")});
}

// How the program writes an index or an operand, as far as a message needs it:
// literals and names as written, anything else by its node class.
nb::object written(nb::handle node);

nb::object written_index(nb::handle group) {
    if (is_instance(group, state.discrete_set)) {
        nb::list values;
        for (nb::handle value : get_attr(group, "values"_id)) values.append(written(value));
        return compose({nb::str("[{"), call_method(nb::str(", "), "join"_id, values), nb::str("}]")});
    }
    nb::list parts;
    for (nb::handle index : group) parts.append(written(index));
    return compose({nb::str("["), call_method(nb::str(", "), "join"_id, parts), nb::str("]")});
}

nb::object written(nb::handle node) {
    RecursionLimitGuard guard(" while writing a qubit operand");
    if (node.is_none()) return nb::str("");
    if (is_instance(node, state.integer_literal)) return text_of(get_attr(node, "value"_id));
    if (is_instance(node, state.boolean_literal)) return nb::str(truth(get_attr(node, "value"_id)) ? "true" : "false");
    if (is_instance(node, state.identifier)) return get_attr(node, "name"_id);
    if (is_instance(node, state.hardware_qubit)) return get_attr(node, "name"_id);
    if (is_instance(node, state.unary_expression) && get_attr(node, "op"_id).is(state.minus))
        return compose({nb::str("-"), written(get_attr(node, "expression"_id))});
    if (is_instance(node, state.range_definition)) {
        nb::object step = get_attr(node, "step"_id);
        nb::object start = written(get_attr(node, "start"_id));
        nb::object end = written(get_attr(node, "end"_id));
        if (step.is_none()) return compose({start, nb::str(":"), end});
        return compose({start, nb::str(":"), written(step), nb::str(":"), end});
    }
    if (is_instance(node, state.indexed_identifier)) {
        nb::object text = written(get_attr(node, "name"_id));
        for (nb::handle group : get_attr(node, "indices"_id)) text = compose({text, written_index(group)});
        return text;
    }
    nb::object value = find_item(steal_or_throw(PyObject_GenericGetDict(node.ptr(), nullptr)), "value"_id);
    if (value.is_valid()) return text_of(value);
    return compose({nb::str("<"), class_name(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr())))),
                    nb::str(">")});
}

// The register or variable name that an operand refers to, or an empty object.
nb::object referred_name(nb::handle operand) {
    if (is_exact_identifier(operand)) return get_attr(operand, "name"_id);
    if (!is_instance(operand, state.indexed_identifier)) return nb::object();
    nb::object name = get_attr(operand, "name"_id);
    if (!is_instance(name, state.identifier)) return nb::object();
    return get_attr(name, "name"_id);
}

nb::object not_a_qubit_init(nb::handle self, nb::handle node, nb::handle operation, nb::handle classical) {
    require_str(operation, "operation");
    set_attr(self, "node"_id, node);
    set_attr(self, "operation"_id, operation);
    set_attr(self, "classical"_id, nb::bool_(truth(classical)));
    return nb::none();
}

nb::object not_a_qubit_str(nb::handle self) {
    nb::object node = get_attr(self, "node"_id);
    nb::object operation = get_attr(self, "operation"_id);
    nb::object name = referred_name(node);
    if (!name.is_valid())
        return compose({nb::str("An operand of '"), operation, nb::str("' is not a qubit: "), written(node),
                        nb::str(".")});
    nb::object why = truth(get_attr(self, "classical"_id))
                         ? compose({nb::str("'"), name, nb::str("' is a classical variable.")})
                         : compose({nb::str("no qubit register '"), name, nb::str("' is declared.")});
    return compose({nb::str("'"), written(node), nb::str("', an operand of '"), operation,
                    nb::str("', is not a qubit: "), why});
}

nb::object misused_register_init(nb::handle self, nb::handle name, nb::handle used_as) {
    require_str(name, "name");
    require_str(used_as, "used_as");
    set_attr(self, "register_name"_id, name);
    set_attr(self, "used_as"_id, used_as);
    return nb::none();
}

nb::object misused_register_str(nb::handle self) {
    return compose({nb::str("The qubit register '"), get_attr(self, "register_name"_id), nb::str("' is used as "),
                    get_attr(self, "used_as"_id),
                    nb::str("; a qubit is only an operand of a gate, measure, reset, barrier, delay or gphase.")});
}

nb::object used_before_declaration_init(nb::handle self, nb::handle name) {
    require_str(name, "name");
    set_attr(self, "qubit_name"_id, name);
    return nb::none();
}

nb::object used_before_declaration_str(nb::handle self) {
    return compose({nb::str("The qubit '"), get_attr(self, "qubit_name"_id),
                    nb::str("' is used before its declaration; a qubit is declared before the statements that use "
                            "it.")});
}

// --- _QubitsCollector -------------------------------------------------------------

nb::object collector_init(nb::handle self) {
    set_attr(self, "declaration_to_size"_id, nb::dict());
    set_attr(self, "explicitly_stated_hardware_qubits"_id, steal_or_throw(PySet_New(nullptr)));
    return nb::none();
}

nb::object collect_qubit_declaration(nb::handle self, nb::handle node) {
    nb::object name = get_attr(get_attr(node, "qubit"_id), "name"_id);
    nb::object sizes = get_attr(self, "declaration_to_size"_id);
    int known = PySequence_Contains(sizes.ptr(), name.ptr());
    check_status(known);
    if (known) raise_error(steal_or_throw(PyObject_CallOneArg(state.multiple_definition.ptr(), name.ptr())));
    nb::object size = get_attr(node, "size"_id);
    nb::object recorded;
    if (size.is_none()) {
        recorded = nb::int_(1);
    } else {
        if (!is_instance(size, state.integer_literal))
            raise_text(PyExc_AssertionError,
                       compose({nb::str("No expression size is allowed: the size '"), written(size),
                                nb::str("' of the qubit register '"), name, nb::str("' is not a constant integer.")}));
        recorded = get_attr(size, "value"_id);
    }
    check_status(PyObject_SetItem(sizes.ptr(), name.ptr(), recorded.ptr()));
    return nb::none();
}

nb::object collect_hardware_qubit(nb::handle self, nb::handle node) {
    nb::object qubits = get_attr(self, "explicitly_stated_hardware_qubits"_id);
    nb::object index = get_attr(node, "index"_id);
    if (PySet_CheckExact(qubits.ptr())) check_status(PySet_Add(qubits.ptr(), index.ptr()));
    else steal_or_throw(PyObject_CallMethod(qubits.ptr(), "add", "O", index.ptr()));
    return nb::none();
}

// --- the mapping ---------------------------------------------------------------------

nb::object map_declared_qubits(nb::handle declaration_to_size, nb::handle explicitly_stated_hardware_qubits,
                               nb::handle machine_profile) {
    require_dict(declaration_to_size, "declaration_to_size");
    require_set(explicitly_stated_hardware_qubits, "explicitly_stated_hardware_qubits");
    nb::object keys = call_method(get_attr(machine_profile, "hardware_qubits"_id), "keys"_id);
    nb::object pool = steal_or_throw(PySet_New(keys.ptr()));

    // A register cannot hold fewer than no qubits; its size would shrink the
    // count and make the registers after it overlap the ones before.
    nb::object zero = nb::int_(0);
    nb::object required = nb::int_(PySet_GET_SIZE(explicitly_stated_hardware_qubits.ptr()));
    nb::object entries = steal_or_throw(PyDict_Items(declaration_to_size.ptr()));
    for (nb::handle entry : entries) {
        nb::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::handle size = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (compare(size, zero, Py_LT))
            raise_text(PyExc_ValueError, compose({nb::str("The qubit register '"), name,
                                                  nb::str("' is declared with the negative size "), size,
                                                  nb::str(".")}));
        required = steal_or_throw(PyNumber_Add(required.ptr(), size.ptr()));
    }
    nb::object available = nb::int_(PySet_GET_SIZE(pool.ptr()));
    if (compare(required, available, Py_GT)) raise_error(nb::handle(state.too_many)(required, available));

    nb::object unsupported = steal_or_throw(PyNumber_Subtract(explicitly_stated_hardware_qubits.ptr(), pool.ptr()));
    if (PySet_GET_SIZE(unsupported.ptr()) > 0) raise_error(nb::handle(state.calling_unsupported)(unsupported));

    nb::object remaining = steal_or_throw(PyNumber_Subtract(pool.ptr(), explicitly_stated_hardware_qubits.ptr()));
    nb::object free_list = steal_or_throw(PySequence_List(remaining.ptr()));
    check_status(PyList_Sort(free_list.ptr()));
    nb::object free_qubits = steal_or_throw(PyList_AsTuple(free_list.ptr()));

    nb::dict mapping;
    nb::object position = nb::int_(0);
    for (nb::handle entry : entries) {
        nb::handle name = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::handle size = PyTuple_GET_ITEM(entry.ptr(), 1);
        nb::object stop = steal_or_throw(PyNumber_Add(position.ptr(), size.ptr()));
        nb::object slice = steal_or_throw(PySlice_New(position.ptr(), stop.ptr(), nullptr));
        mapping[name] = get_item(free_qubits, slice);
        position = stop;
    }
    return mapping;
}

// --- _QubitsResolver -------------------------------------------------------------------

nb::object resolver_init(nb::handle self, nb::handle qubits_mapping) {
    require_dict(qubits_mapping, "qubits_mapping");
    set_attr(self, "_qubits_mapping"_id, qubits_mapping);
    language::fresh_state_of<MapperState>(self);
    return nb::none();
}

// The register's qubits when `name` names a register, else an empty object.
// A classical variable in scope is never the register of its name: qubits are
// declared in the program's own scope, so that register is declared after
// the variable's block ends, and one of the program's own scope cannot share
// the variable's name.
nb::object register_qubits(nb::handle self, nb::handle name) {
    nb::object qubits = find_item(get_attr(self, "_qubits_mapping"_id), name);
    if (qubits.is_valid() && is_classical(self, name)) return nb::object();
    return qubits;
}

// A register named as an operand before its declaration would take qubits
// that the program has not declared yet.
void refuse_undeclared(nb::handle self, nb::handle name) {
    if (contains(model(self).undeclared_registers, name)) raise_error(call(state.used_before_declaration, name));
}

// The qubits of the register that an operand names, or an empty object.
nb::object operand_register(nb::handle self, nb::handle name) {
    nb::object qubits = register_qubits(self, name);
    if (qubits.is_valid()) refuse_undeclared(self, name);
    return qubits;
}

nb::object hardware_qubit_at(nb::handle qubits, nb::handle position) {
    nb::object number = get_item(qubits, position);
    return steal_or_throw(PyObject_CallOneArg(state.create_hardware_qubit.ptr(), number.ptr()));
}

nb::object count_of(nb::handle qubits) {
    const Py_ssize_t size = size_of(qubits);
    nb::object count = steal_or_throw(PyLong_FromSsize_t(size));
    return compose({count, nb::str(size == 1 ? " qubit" : " qubits")});
}

// The qubit at `position` of the register `name`; a negative position counts from its end.
nb::object register_qubit(nb::handle name, nb::handle qubits, nb::handle position) {
    try {
        return hardware_qubit_at(qubits, position);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_IndexError)) throw;
    }
    raise_text(PyExc_IndexError,
               compose({nb::str("Index "), position, nb::str(" is out of range for the qubit register '"), name,
                        nb::str("' of "), count_of(qubits), nb::str(".")}));
}

nb::object hardware_qubit_at(nb::handle qubits, Py_ssize_t position) {
    return hardware_qubit_at(qubits, steal_or_throw(PyLong_FromSsize_t(position)));
}

// A bare register name as an operand stands for the register's first qubit
// where the statement handlers below do not spread it over the register.
nb::object map_bare_operand(nb::handle self, nb::handle node) {
    nb::object name = get_attr(node, "name"_id);
    nb::object qubits = operand_register(self, name);
    if (!qubits.is_valid()) return nb::borrow(node);
    if (size_of(qubits) == 0)
        raise_text(PyExc_IndexError, compose({nb::str("The qubit register '"), name,
                                              nb::str("' is declared with size 0 and holds no qubit.")}));
    return hardware_qubit_at(qubits, nb::int_(0));
}

// An index of a form that names no one qubit, refused under `-O` too.
[[noreturn]] void refuse_index(const char* rule, nb::handle node, const char* does, nb::handle name,
                               nb::handle how) {
    raise_text(PyExc_AssertionError, compose({nb::str(rule), nb::str(": '"), written(node), nb::str("' "),
                                              nb::str(does), nb::str(" the qubit register '"), name, nb::str("' "),
                                              how, nb::str(".")}));
}

// The register that an indexed reference indexes, or an empty object.
nb::object indexed_register(nb::handle self, nb::handle node, nb::object& register_name) {
    nb::object name = get_attr(node, "name"_id);
    if (!is_instance(name, state.identifier)) return nb::object();
    register_name = get_attr(name, "name"_id);
    return register_qubits(self, register_name);
}

nb::object map_indexed_operand(nb::handle self, nb::handle node) {
    nb::object register_name;
    nb::object qubits = indexed_register(self, node, register_name);
    if (!qubits.is_valid()) return nb::borrow(node);
    refuse_undeclared(self, register_name);
    nb::object indices = get_attr(node, "indices"_id);
    Py_ssize_t count = PyObject_Size(indices.ptr());
    if (count < 0) throw nb::python_error();
    if (count != 1) {
        nb::object times = steal_or_throw(PyLong_FromSsize_t(count));
        refuse_index("Only 1-length indexing is allowed", node, "indexes", register_name,
                     compose({times, nb::str(" times")}));
    }
    nb::object group = steal_or_throw(PySequence_GetItem(indices.ptr(), 0));
    // A slice or a set of indices stands for several qubits, where the
    // operation takes one.
    if (is_instance(group, state.discrete_set))
        raise_text(PyExc_NotImplementedError, compose({nb::str("Index sets of qubit registers are not lowered: '"),
                                                       written(node), nb::str("'.")}));
    if (PyList_Check(group.ptr()) && PyList_GET_SIZE(group.ptr()) == 1 &&
        is_instance(PyList_GET_ITEM(group.ptr(), 0), state.range_definition))
        raise_text(PyExc_NotImplementedError, compose({nb::str("Slices of qubit registers are not lowered: '"),
                                                       written(node), nb::str("'.")}));
    if (PyList_Check(group.ptr()) && PyList_GET_SIZE(group.ptr()) != 1) {
        nb::object many = steal_or_throw(PyLong_FromSsize_t(PyList_GET_SIZE(group.ptr())));
        refuse_index("Only single index is supported", node, "gives", register_name,
                     compose({many, nb::str(" indices")}));
    }
    nb::object index = steal_or_throw(PyObject_CallOneArg(state.extract_single_index.ptr(), group.ptr()));
    if (!is_instance(index, state.integer_literal)) {
        const bool negative = is_instance(index, state.unary_expression) && get_attr(index, "op"_id).is(state.minus);
        refuse_index("Only explicit qubit pointers are supported", node, "indexes", register_name,
                     nb::str(negative ? "from its end, which is not lowered"
                                      : "by an expression, not by an integer literal"));
    }
    return register_qubit(register_name, qubits, get_attr(index, "value"_id));
}

// The walk reaches a register's name only where no qubit operand stands: the
// statement handlers map their operands themselves. There a hardware qubit
// would meet the lowering as a variable or a gate of a name the program
// never wrote.
[[noreturn]] void refuse_register(nb::handle name, const char* used_as) {
    raise_error(nb::handle(state.misused_register)(name, nb::str(used_as)));
}

nb::object resolve_identifier(nb::handle self, nb::handle node) {
    nb::object name = get_attr(node, "name"_id);
    if (register_qubits(self, name).is_valid()) refuse_register(name, "a classical variable");
    return nb::borrow(node);
}

nb::object resolve_indexed_identifier(nb::handle self, nb::handle node) {
    nb::object register_name;
    if (indexed_register(self, node, register_name).is_valid()) refuse_register(register_name, "a classical variable");
    return nb::borrow(node);
}

// --- operands that must be qubits ---------------------------------------------------

// Refuses an operand that the mapping left as it was: it names no qubit
// register, or names a classical variable, or is no name at all. An unbound
// `$` name is left to the lowering, as it stands for a hardware qubit.
void require_qubit(nb::handle self, nb::handle operand, nb::handle operation) {
    if (is_instance(operand, state.hardware_qubit)) return;
    nb::object name = referred_name(operand);
    if (name.is_valid() && is_exact_identifier(operand) && PyUnicode_Check(name.ptr()) &&
        PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '$')
        return;
    const bool classical = name.is_valid() && is_classical(self, name);
    raise_error(nb::handle(state.not_a_qubit)(operand, operation, nb::bool_(classical)));
}

// The hardware qubit that an operand names.
nb::object map_operand(nb::handle self, nb::handle operand, nb::handle operation) {
    nb::object mapped;
    PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(operand.ptr()));
    if (kind == state.identifier.ptr()) mapped = map_bare_operand(self, operand);
    else if (kind == state.indexed_identifier.ptr()) mapped = map_indexed_operand(self, operand);
    else mapped = tree::visit(self, operand);
    require_qubit(self, mapped, operation);
    return mapped;
}

// Maps the operands in the node's field `field` (one node or a list, which is
// rewritten in place).
void map_operands(nb::handle self, nb::handle node, nb::handle field, nb::handle operation) {
    nb::object operands = get_attr(node, field);
    if (tree::is_node(operands)) {
        set_attr(node, field, map_operand(self, operands, operation));
        return;
    }
    nb::object items = steal_or_throw(PySequence_List(operands.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object mapped = map_operand(self, PyList_GET_ITEM(items.ptr(), i), operation);
        check_status(PyList_SetItem(items.ptr(), i, mapped.release().ptr()));
    }
    if (PyList_Check(operands.ptr())) check_status(PyList_SetSlice(operands.ptr(), 0, PY_SSIZE_T_MAX, items.ptr()));
    else set_attr(node, field, items);
}

// The name of a called gate as the program writes it.
nb::object gate_name(nb::handle node) {
    nb::object called = get_attr(node, "name"_id);
    if (is_instance(called, state.identifier)) return get_attr(called, "name"_id);
    return written(called);
}

nb::object resolve_measurement_operand(nb::handle self, nb::handle node) {
    map_operands(self, node, "qubit"_id, nb::str("measure"));
    return tree::generic_visit(self, node);
}


// A qubit declaration leaves the tree; from here on its register may be
// used. A classical variable declared before it under its name is refused,
// as one declared after it is: every use of the name would mean the qubit.
nb::object resolve_qubit_declaration(nb::handle self, nb::handle node) {
    nb::object name = get_attr(get_attr(node, "qubit"_id), "name"_id);
    if (is_classical(self, name))
        raise_error(call(state.redeclaration, node, name, nb::str("a classical variable"), nb::str("a qubit")));
    MapperState& run = model(self);
    check_status(PySet_Discard(run.undeclared_registers.ptr(), name.ptr()));
    if (!get_attr(node, "size"_id).is_none()) check_status(PySet_Add(run.sized_registers.ptr(), name.ptr()));
    return nb::none();
}

// --- broadcasting over registers ----------------------------------------------------

// The operands of one statement that are bare names of registers of two or
// more qubits, or of a register declared with the size one. Other registers
// of one qubit are single qubits, and a reference to a register of none
// keeps failing as every reference to it does.
struct RegisterOperands {
    std::vector<Py_ssize_t> positions;
    std::vector<nb::object> names;
    std::vector<nb::object> qubits;

    bool empty() const { return positions.empty(); }
};

// The qubits of the register that `operand` names bare, when it has two or more.
nb::object spread_register(nb::handle self, nb::handle operand) {
    if (!is_exact_identifier(operand)) return nb::object();
    nb::object qubits = operand_register(self, get_attr(operand, "name"_id));
    if (!qubits.is_valid() || size_of(qubits) < 2) return nb::object();
    return qubits;
}

// The one qubit of a register that `operand` names bare, declared as `qubit[1]`.
nb::object sized_single_register(nb::handle self, nb::handle operand) {
    if (!is_exact_identifier(operand)) return nb::object();
    nb::object name = get_attr(operand, "name"_id);
    if (!contains(model(self).sized_registers, name)) return nb::object();
    nb::object qubits = operand_register(self, name);
    if (!qubits.is_valid() || size_of(qubits) != 1) return nb::object();
    return qubits;
}

RegisterOperands find_registers(nb::handle self, nb::handle operands) {
    RegisterOperands found;
    Py_ssize_t position = 0;
    for_each(operands, [&](nb::handle operand) {
        const Py_ssize_t i = position++;
        nb::object qubits = spread_register(self, operand);
        if (!qubits.is_valid()) qubits = sized_single_register(self, operand);
        if (!qubits.is_valid()) return;
        found.positions.push_back(i);
        found.names.push_back(get_attr(operand, "name"_id));
        found.qubits.push_back(qubits);
    });
    return found;
}

// The one size of the registers an operation runs over, or the error that names them all.
Py_ssize_t common_size(nb::handle operation, const RegisterOperands& registers) {
    const Py_ssize_t size = size_of(registers.qubits.front());
    bool same = true;
    for (const nb::object& qubits : registers.qubits) same = same && size_of(qubits) == size;
    if (same) return size;
    nb::list described;
    nb::list seen;
    for (size_t i = 0; i < registers.names.size(); ++i) {
        if (contains(seen, registers.names[i])) continue;
        seen.append(registers.names[i]);
        nb::object count = steal_or_throw(PyLong_FromSsize_t(size_of(registers.qubits[i])));
        const bool one = size_of(registers.qubits[i]) == 1;
        described.append(compose({nb::str("'"), registers.names[i], nb::str("' has "), count,
                                  nb::str(one ? " qubit" : " qubits")}));
    }
    nb::object listed = call_method(nb::str(", "), "join"_id, described);
    raise_error(call(state.register_size, compose({nb::str("Cannot broadcast '"), operation,
                                                   nb::str("' over registers of different sizes: "), listed,
                                                   nb::str(".")})));
}

// `node` followed by count - 1 deep copies of it, all taken before any of them changes.
std::vector<nb::object> instances(nb::handle node, Py_ssize_t count) {
    std::vector<nb::object> made{nb::borrow(node)};
    for (Py_ssize_t i = 1; i < count; ++i) made.push_back(tree::deep_copy(node));
    return made;
}

// The operands with qubit `index` of each spread register in place.
nb::object operands_of_instance(nb::handle given, const RegisterOperands& registers, Py_ssize_t index) {
    nb::object operands = steal_or_throw(PySequence_List(given.ptr()));
    for (size_t r = 0; r < registers.positions.size(); ++r) {
        nb::object qubit = hardware_qubit_at(registers.qubits[r], index);
        check_status(PyList_SetItem(operands.ptr(), registers.positions[r], qubit.release().ptr()));
    }
    return operands;
}

// How the program writes each operand, read before the mapping replaces them.
// Each operand is held while it is read: reading a node's attribute runs the
// node's own code, which may take it out of the list.
nb::object written_operands_of(nb::handle operands) {
    nb::object texts = steal_or_throw(PyList_New(0));
    if (tree::is_node(operands)) {
        append_item(texts, language::written_operand(operands));
        return texts;
    }
    for_each(operands, [&](nb::handle operand) { append_item(texts, language::written_operand(operand)); });
    return texts;
}

// Refuses one run of a gate call whose operands, mapped, name one hardware
// qubit twice, by the shared rule. The qubit is named as the program writes
// it, `q[i]` for the run's qubit of a spread register `q`.
void refuse_repeated(nb::handle gate, nb::handle operands, nb::handle written_operands,
                     const RegisterOperands& registers, Py_ssize_t instance) {
    language::refuse_repeated_qubits(gate, operands, [&](Py_ssize_t position, nb::handle) -> nb::object {
        for (size_t r = 0; r < registers.positions.size(); ++r)
            if (registers.positions[r] == position)
                return compose({registers.names[r], nb::str("["), steal_or_throw(PyLong_FromSsize_t(instance)),
                                nb::str("]")});
        if (position >= PyList_GET_SIZE(written_operands.ptr())) return nb::object();
        return nb::borrow(PyList_GET_ITEM(written_operands.ptr(), position));
    });
}

// A gate call on registers runs once per qubit index.
nb::object resolve_quantum_gate(nb::handle self, nb::handle node) {
    RegisterOperands registers = find_registers(self, get_attr(node, "qubits"_id));
    nb::object called = get_attr(node, "name"_id);
    nb::object name = gate_name(node);
    if (is_exact_identifier(called) && register_qubits(self, name).is_valid()) refuse_register(name, "a gate");
    nb::object written_operands = written_operands_of(get_attr(node, "qubits"_id));
    map_operands(self, node, "qubits"_id, name);
    nb::object walked = tree::generic_visit(self, node);
    if (registers.empty()) {
        refuse_repeated(name, get_attr(walked, "qubits"_id), written_operands, registers, 0);
        return walked;
    }
    const Py_ssize_t count = common_size(name, registers);
    std::vector<nb::object> calls = instances(walked, count);
    nb::object result = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object operands = operands_of_instance(get_attr(calls[i], "qubits"_id), registers, i);
        refuse_repeated(name, operands, written_operands, registers, i);
        set_attr(calls[i], "qubits"_id, operands);
        check_status(PyList_Append(result.ptr(), calls[i].ptr()));
    }
    return result;
}

// A barrier, a delay or a global phase on a register covers all its qubits
// in one statement: each acts on its qubits together, not on each alone.
nb::object spread_operands(nb::handle self, nb::handle node, const char* operation) {
    RegisterOperands registers = find_registers(self, get_attr(node, "qubits"_id));
    map_operands(self, node, "qubits"_id, nb::str(operation));
    nb::object walked = tree::generic_visit(self, node);
    if (registers.empty()) return walked;
    nb::object given = steal_or_throw(PySequence_List(get_attr(walked, "qubits"_id).ptr()));
    nb::object operands = steal_or_throw(PyList_New(0));
    size_t next = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.ptr()); ++i) {
        if (next < registers.positions.size() && registers.positions[next] == i) {
            nb::handle qubits = registers.qubits[next++];
            for (Py_ssize_t k = 0; k < size_of(qubits); ++k)
                check_status(PyList_Append(operands.ptr(), hardware_qubit_at(qubits, k).ptr()));
        } else {
            check_status(PyList_Append(operands.ptr(), PyList_GET_ITEM(given.ptr(), i)));
        }
    }
    set_attr(walked, "qubits"_id, operands);
    return walked;
}

nb::object resolve_phase(nb::handle self, nb::handle node) { return spread_operands(self, node, "gphase"); }
// A barrier without operands covers every qubit the program uses: the
// registers' and the hardware qubits it names, in ascending order.
nb::object resolve_barrier(nb::handle self, nb::handle node) {
    if (size_of(get_attr(node, "qubits"_id)) == 0) {
        nb::object used = steal_or_throw(PySet_New(model(self).explicit_qubits.ptr()));
        nb::object registers = steal_or_throw(PyMapping_Values(get_attr(self, "_qubits_mapping"_id).ptr()));
        for (nb::handle qubits : registers)
            for (nb::handle number : qubits) check_status(PySet_Add(used.ptr(), number.ptr()));
        nb::object numbers = steal_or_throw(PySequence_List(used.ptr()));
        check_status(PyList_Sort(numbers.ptr()));
        nb::object operands = steal_or_throw(PyList_New(0));
        for (nb::handle number : numbers)
            append_item(operands, steal_or_throw(PyObject_CallOneArg(state.create_hardware_qubit.ptr(), number.ptr())));
        set_attr(node, "qubits"_id, operands);
    }
    return spread_operands(self, node, "barrier");
}
nb::object resolve_delay(nb::handle self, nb::handle node) { return spread_operands(self, node, "delay"); }

// `reset q;` resets each qubit of q in order.
nb::object resolve_quantum_reset(nb::handle self, nb::handle node) {
    nb::object qubits = spread_register(self, get_attr(node, "qubits"_id));
    map_operands(self, node, "qubits"_id, nb::str("reset"));
    nb::object walked = tree::generic_visit(self, node);
    if (!qubits.is_valid()) return walked;
    const Py_ssize_t count = size_of(qubits);
    std::vector<nb::object> resets = instances(walked, count);
    nb::object result = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        set_attr(resets[i], "qubits"_id, hardware_qubit_at(qubits, i));
        check_status(PyList_Append(result.ptr(), resets[i].ptr()));
    }
    return result;
}

// --- block scope ---------------------------------------------------------------------
// A classical variable declared in a block, a loop's variable included, is a
// name of that block only: once the block ends the name means what it meant
// before, a register declared later included. The walk opens and closes the
// frames of the scopes by the shared table of blocks.

// `node.field = visit(node.field)` for a field that holds one node.
void resolve_field(nb::handle self, nb::handle node, nb::handle field) {
    nb::object value = get_attr(node, field);
    if (!tree::is_node(value)) return;
    nb::object replaced = tree::visit(self, value);
    if (!replaced.is(value)) set_attr(node, field, replaced);
}

// Declares a classical name in the innermost frame, with what a measurement
// into it may fill (see MapperState). A name that is no text names nothing
// that a later lookup could find.
void declare_classical(nb::handle self, Symbol symbol, nb::object holds) {
    if (!PyUnicode_Check(symbol.name.ptr())) return;
    symbol.data = std::move(holds);
    model(self).scopes.declare(std::move(symbol));
}

// A classical variable under the name of a register declared before it; one
// declared before the register is refused at the register's declaration.
void refuse_register_name(nb::handle self, nb::handle node, nb::handle name) {
    if (!register_qubits(self, name).is_valid() || contains(model(self).undeclared_registers, name)) return;
    raise_error(call(state.redeclaration, node, name, nb::str("a qubit"), nb::str("a classical variable")));
}

// A for loop: what it runs over is read where it stands; its variable is
// declared in its block, and it is no use of a name. The variable holds one
// value, whatever an outer variable of its name holds.
nb::object resolve_for_in_loop(nb::handle self, nb::handle node) {
    nb::object variable = get_attr(node, "identifier"_id);
    nb::object name = is_exact_identifier(variable) ? get_attr(variable, "name"_id) : nb::object();
    if (name.is_valid()) refuse_register_name(self, node, name);
    tree::transform_list(self, get_attr(node, "annotations"_id));
    resolve_field(self, node, "type"_id);
    resolve_field(self, node, "set_declaration"_id);
    language::Scopes& scopes = model(self).scopes;
    language::in_frame(scopes, language::FrameKind::block, [&] {
        for (Symbol& symbol : language::block_symbols(node)) scopes.declare(std::move(symbol));
        tree::transform_list(self, get_attr(node, "block"_id));
    });
    return nb::borrow(node);
}

nb::object resolve_vyr_declaration(nb::handle self, nb::handle node) {
    nb::object var = get_attr(node, "var"_id);
    const bool array = is_instance(var, state.vyr_arr);
    nb::object size = array ? get_attr(var, "size"_id) : nb::none();
    nb::object name = get_attr(var, "name"_id);
    refuse_register_name(self, node, name);
    declare_classical(self, Symbol{name, array ? SymbolKind::array : SymbolKind::variable, {}, {}, {}}, size);
    return nb::borrow(node);
}

// Declarations that the binding has not turned into VyrDeclaration nodes yet:
// a bit register of a literal width holds that many bits, a bit one value,
// and what any other declaration holds is not told here.
void record_declaration(nb::handle self, nb::handle node) {
    nb::object name = get_attr(get_attr(node, "identifier"_id), "name"_id);
    refuse_register_name(self, node, name);
    nb::object type = get_attr(node, "type"_id);
    nb::object size;
    if (is_instance(type, state.bit_type)) {
        nb::object width = get_attr(type, "size"_id);
        if (width.is_none()) size = nb::none();
        else if (is_instance(width, state.integer_literal)) size = get_attr(width, "value"_id);
    }
    Symbol symbol;
    if (!language::declared_symbol(node, symbol)) symbol = Symbol{name, SymbolKind::variable, {}, {}, {}};
    declare_classical(self, std::move(symbol), size);
}

nb::object resolve_io_declaration(nb::handle self, nb::handle node) {
    record_declaration(self, node);
    return tree::generic_visit(self, node);
}

// A measurement of a register measures qubit i into bit i of its target,
// which the shared rule measures against what it holds here.
nb::object resolve_measurement(nb::handle self, nb::handle node) {
    nb::object operand = get_attr(get_attr(node, "measure"_id), "qubit"_id);
    nb::object qubits = spread_register(self, operand);
    nb::object walked = tree::generic_visit(self, node);
    nb::object target = get_attr(walked, "target"_id);
    language::refuse_measurement_target(operand, qubits, target,
                                        [&](nb::handle name) { return held_cells(self, name); });
    if (!qubits.is_valid()) return walked;
    const Py_ssize_t count = size_of(qubits);

    std::vector<nb::object> measurements = instances(walked, count);
    nb::object result = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle measurement = measurements[i];
        set_attr(get_attr(measurement, "measure"_id), "qubit"_id, hardware_qubit_at(qubits, i));
        if (!target.is_none()) {
            nb::object cell = steal_or_throw(PyLong_FromSsize_t(i));
            nb::object index = call(state.integer_literal, cell);
            nb::object indices = nb::list();
            nb::object group = nb::list();
            check_status(PyList_Append(group.ptr(), index.ptr()));
            check_status(PyList_Append(indices.ptr(), group.ptr()));
            nb::object bit = call(state.indexed_identifier, get_attr(measurement, "target"_id), indices);
            set_attr(measurement, "target"_id, bit);
        }
        check_status(PyList_Append(result.ptr(), measurement.ptr()));
    }
    return result;
}

// A register measured in an initialiser (the mapping may run before the
// initialisers are split off) is parted from its declaration as the split
// would part it, so that the measurement can fill every bit.
nb::object resolve_classical_declaration(nb::handle self, nb::handle node) {
    record_declaration(self, node);
    nb::object init = get_attr(node, "init_expression"_id);
    if (!is_instance(init, state.quantum_measurement) ||
        !spread_register(self, get_attr(init, "qubit"_id)).is_valid())
        return tree::generic_visit(self, node);
    nb::object identifier = get_attr(node, "identifier"_id);
    nb::object declaration = call(state.classical_declaration, get_attr(node, "type"_id), identifier, nb::none());
    nb::object measurement = call(state.measurement_statement, init, identifier);
    nb::object result = steal_or_throw(PyList_New(0));
    check_status(PyList_Append(result.ptr(), tree::generic_visit(self, declaration).ptr()));
    nb::object measurements = resolve_measurement(self, measurement);
    check_status(PyList_SetSlice(result.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, measurements.ptr()));
    return result;
}

// The statements of a list as `transformer` rewrites them, spliced.
nb::object transformed_statements(nb::handle transformer, nb::handle statements) {
    nb::object result = steal_or_throw(PyList_New(0));
    nb::object items = items_of(statements);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
        tree::append_result(result, tree::visit(transformer, PyList_GET_ITEM(items.ptr(), i)));
    return result;
}

// The statements that one call of a user gate expanded to run once per qubit
// index as a whole when the call's operands include registers, so that the
// body's operations on a single qubit interleave with those on the registers'
// qubits as the gate's own calls would.
nb::object resolve_expanded_gate_call(nb::handle self, nb::handle node) {
    nb::object operands = language::expanded_call_operands(node);
    nb::object name = language::expanded_call_name(node);
    // The call's own operands, the ones its body leaves unused included, are
    // qubits; the walk of the body maps the used ones again.
    // Each run of the call names distinct qubits, as a call of a built-in
    // gate must; a body may name each operand in statements of its own.
    nb::object written_operands = written_operands_of(operands);
    nb::object mapped = steal_or_throw(PyList_New(0));
    for_each(operands, [&](nb::handle operand) { append_item(mapped, map_operand(self, operand, name)); });
    RegisterOperands registers = find_registers(self, operands);
    nb::object body = language::expanded_call_body(node);
    if (registers.empty()) {
        refuse_repeated(name, mapped, written_operands, registers, 0);
        return transformed_statements(self, body);
    }
    const Py_ssize_t count = common_size(name, registers);
    for (Py_ssize_t i = 0; i < count; ++i)
        refuse_repeated(name, operands_of_instance(mapped, registers, i), written_operands, registers, i);
    std::vector<nb::object> bodies = instances(body, count);
    nb::object result = steal_or_throw(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::dict chosen;
        for (size_t r = 0; r < registers.names.size(); ++r)
            chosen[registers.names[r]] = steal_or_throw(PySequence_GetItem(registers.qubits[r].ptr(), i));
        nb::object picker = call(state.broadcast_instance, chosen);
        nb::object picked = transformed_statements(picker, bodies[i]);
        nb::object resolved = transformed_statements(self, picked);
        check_status(PyList_SetSlice(result.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, resolved.ptr()));
    }
    return result;
}

// --- _BroadcastInstance -------------------------------------------------------------

// Puts one qubit of each register in place of the register's bare name; a
// register named inside an index keeps its meaning, the qubit at that index.
struct BroadcastState {
    static constexpr const char* capsule_name = "corvane.register_mapper.broadcast";
    nb::object qubits = steal_or_throw(PyDict_New());  // register name -> the run's qubit number
};

nb::object broadcast_instance_init(nb::handle self, nb::handle qubits) {
    require_dict(qubits, "qubits");
    language::fresh_state_of<BroadcastState>(self).qubits = nb::borrow(qubits);
    return nb::none();
}

nb::object pick_identifier(nb::handle self, nb::handle node) {
    nb::object number = item_or(language::state_of<BroadcastState>(self).qubits, get_attr(node, "name"_id), nb::none());
    if (number.is_none()) return nb::borrow(node);
    return steal_or_throw(PyObject_CallOneArg(state.create_hardware_qubit.ptr(), number.ptr()));
}

nb::object keep_indexed_identifier(nb::handle, nb::handle node) { return nb::borrow(node); }

// --- RegisterMapper --------------------------------------------------------------------

nb::object mapper_init(nb::handle self, nb::handle machine_profile) {
    steal_or_throw(PyObject_CallOneArg(state.step_init.ptr(), self.ptr()));
    set_attr(self, "_machine_profile"_id, machine_profile);
    return nb::none();
}

// Collects the registers and the hardware qubits, maps the registers, then
// rewrites the tree with a resolver that knows which registers the walk has
// yet to meet the declarations of.
nb::object mapper_call(nb::handle self, nb::handle program) {
    check_program(program);
    nb::object tree = program_tree(program);
    nb::object collector = call(state.collector);
    tree::call_visit(collector, tree);
    nb::object mapping = map_declared_qubits(get_attr(collector, "declaration_to_size"_id),
                                             get_attr(collector, "explicitly_stated_hardware_qubits"_id),
                                             get_attr(self, "_machine_profile"_id));
    nb::object resolver = call(state.resolver, mapping);
    MapperState& run = model(resolver);
    run.undeclared_registers = steal_or_throw(PySet_New(mapping.ptr()));
    run.explicit_qubits = get_attr(collector, "explicitly_stated_hardware_qubits"_id);
    return program_of(tree::call_visit(resolver, tree));
}

}  // namespace

CORVANE_MODULE(register_mapper, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "corvane.programs", {"Program", "OpenQasmProgram"});
    import_from(m, "corvane.passes.pipeline_phase", {"Step"});
    import_from(m, "corvane.passes.code_generation.translate_expression", {"extract_single_index"});
    import_from(m, "corvane.configurations.machine_profile", {"MachineProfile"});
    import_from(m, "corvane.configurations.hardware_qubit",
                {"HardwareQubit", "HardwareQubitIndex", "create_hardware_qubit"});
    import_from(m, "openqasm3", {"ast"});
    import_from(m, "openqasm3.visitor", {"QASMVisitor", "QASMTransformer"});
    nb::object step = import_attr("corvane.passes.pipeline_phase", "Step");
    state.step_init = keep(step.attr("__init__"));
    state.extract_single_index =
        keep_attr("corvane.passes.code_generation.translate_expression", "extract_single_index");
    import_module("corvane.configurations.machine_profile");
    state.create_hardware_qubit = keep_attr("corvane.configurations.hardware_qubit", "create_hardware_qubit");
    nb::object ast = import_module("openqasm3.ast");
    state.identifier = keep(ast.attr("Identifier"));
    state.indexed_identifier = keep(ast.attr("IndexedIdentifier"));
    state.integer_literal = keep(ast.attr("IntegerLiteral"));
    state.bit_type = keep(ast.attr("BitType"));
    state.classical_declaration = keep(ast.attr("ClassicalDeclaration"));
    state.quantum_measurement = keep(ast.attr("QuantumMeasurement"));
    state.measurement_statement = keep(ast.attr("QuantumMeasurementStatement"));
    state.vyr_arr = keep_attr("corvane.vyr_slot", "VyrArr");
    state.hardware_qubit = keep_attr("corvane.configurations.hardware_qubit", "HardwareQubit");
    state.range_definition = keep(ast.attr("RangeDefinition"));
    state.discrete_set = keep(ast.attr("DiscreteSet"));
    state.boolean_literal = keep(ast.attr("BooleanLiteral"));
    state.unary_expression = keep(ast.attr("UnaryExpression"));
    state.minus = keep(steal_or_throw(PyObject_GetItem(ast.attr("UnaryOperator").ptr(), nb::str("-").ptr())));
    state.redeclaration = keep_attr("corvane.passes.parsing.validators", "RedeclarationException");


    nb::handle exception(PyExc_Exception);
    state.multiple_definition = keep(ClassBuilder(m, "MultipleQubitDefinitionException", {exception})
                                         .doc("A qubit register declared twice.")
                                         .def("__init__(self, name: str) -> None", multiple_definition_init,
                                              "Holds the register's name.", "name"_arg)
                                         .def("__str__(self) -> str", multiple_definition_str, "The error's text.")
                                         .build());
    state.calling_unsupported = keep(ClassBuilder(m, "CallingUnsupportedQubitsException", {exception})
                                         .doc("Hardware qubits named in the program that the machine lacks.")
                                         .def("__init__(self, unsupported_qubits: set[int]) -> None",
                                              calling_unsupported_init, "Holds the qubits' numbers.",
                                              "unsupported_qubits"_arg)
                                         .def("__str__(self) -> str", calling_unsupported_str, "The error's text.")
                                         .build());
    state.too_many = keep(ClassBuilder(m, "TooManyRequiredQubitsException", {exception})
                              .doc("A program that needs more qubits than the machine has.")
                              .def("__init__(self, required_qubits: int, supported_qubits: int) -> None",
                                   too_many_init, "Holds the needed and the available numbers of qubits.",
                                   "required_qubits"_arg, "supported_qubits"_arg)
                              .def("__str__(self) -> str", too_many_str, "The error's text.")
                              .build());

    state.not_a_qubit =
        keep(ClassBuilder(m, "NotAQubitException", {exception})
                 .doc("An operand of a quantum operation that is not a qubit: undeclared, classical or no name.")
                 .def("__init__(self, node: ast.QASMNode, operation: str, classical: bool) -> None",
                      not_a_qubit_init, "Holds the operand, the operation's name and whether it names a variable.",
                      "node"_arg, "operation"_arg, "classical"_arg)
                 .def("__str__(self) -> str", not_a_qubit_str, "The error's text.")
                 .build());

    // RegisterSizeException: the lowering raises it too, for a measurement in a switch case body.
    language::bind_shared_errors(m);
    state.register_size = language::shared_error(language::SharedError::register_size);

    state.used_before_declaration =
        keep(ClassBuilder(m, "QubitUsedBeforeDeclarationException", {nb::handle(PyExc_NameError)})
                 .doc("A qubit register named as an operand before its declaration.")
                 .def("__init__(self, name: str) -> None", used_before_declaration_init, "Holds the register's name.",
                      "name"_arg)
                 .def("__str__(self) -> str", used_before_declaration_str, "The error's text.")
                 .build());

    state.misused_register =
        keep(ClassBuilder(m, "MisusedQubitRegisterException", {exception})
                 .doc("A qubit register's name where no qubit operand stands: as a value, a variable or a gate.")
                 .def("__init__(self, name: str, used_as: str) -> None", misused_register_init,
                      "Holds the register's name and the role it was given.", "name"_arg, "used_as"_arg)
                 .def("__str__(self) -> str", misused_register_str, "The error's text.")
                 .build());

    ClassBuilder(m, "RegisterMapper", {step})
        .doc("The generation step that lays the declared qubit registers onto the machine's free qubits.")
        .def("__init__(self, machine_profile: MachineProfile) -> None", mapper_init,
             "Maps registers onto the profile's hardware qubits.", "machine_profile"_arg)
        .def("__call__(self, program: Program) -> OpenQasmProgram", mapper_call,
             "Replaces every register reference by its hardware qubit and drops the qubit declarations.",
             "program"_arg)
        .build();

    nb::object visitor = import_attr("openqasm3.visitor", "QASMVisitor")[nb::none()];
    state.collector = keep(ClassBuilder(m, "_QubitsCollector", {visitor})
                               .visitor_walk()
                               .def("__init__", collector_init)
                               .def_handler("visit_QubitDeclaration", collect_qubit_declaration)
                               .def_handler("visit_HardwareQubit", collect_hardware_qubit)
                               .build());

    def_function(m, "_map_declared_qubits_to_explicit_qubits", map_declared_qubits, "declaration_to_size"_arg,
                 "explicitly_stated_hardware_qubits"_arg, "machine_profile"_arg);

    nb::object transformer = import_attr("openqasm3.visitor", "QASMTransformer")[nb::none()];
    // Each block of the tree is walked in a frame of the run's scopes.
    state.resolver = keep(ClassBuilder(m, "_QubitsResolver", {transformer})
                              .transformer_walk()
                              .def_generic_visit(language::scoped_walk<MapperState>,
                                                 language::SCOPED_WALK_DEFINITION, language::SCOPED_WALK_DOC)
                              .def("__init__", resolver_init, "qubits_mapping"_arg)
                              .def_handler("visit_Identifier", resolve_identifier)
                              .def_handler("visit_IndexedIdentifier", resolve_indexed_identifier)
                              .def_handler("visit_QubitDeclaration", resolve_qubit_declaration)
                              .def_handler("visit_QuantumGate", resolve_quantum_gate)
                              .def_handler("visit_QuantumPhase", resolve_phase)
                              .def_handler("visit_QuantumReset", resolve_quantum_reset)
                              .def_handler("visit_QuantumBarrier", resolve_barrier)
                              .def_handler("visit_DelayInstruction", resolve_delay)
                              .def_handler("visit_QuantumMeasurementStatement", resolve_measurement)
                              .def_handler("visit_QuantumMeasurement", resolve_measurement_operand)
                              .def_handler("visit_ForInLoop", resolve_for_in_loop)
                              .def_handler("visit_ExpandedGateCall", resolve_expanded_gate_call)
                              .def_handler("visit_VyrDeclaration", resolve_vyr_declaration)
                              .def_handler("visit_ClassicalDeclaration", resolve_classical_declaration)
                              .def_handler("visit_IODeclaration", resolve_io_declaration)
                              .build());
    state.broadcast_instance = keep(ClassBuilder(m, "_BroadcastInstance", {transformer})
                                        .transformer_walk()
                                        .def("__init__", broadcast_instance_init, "qubits"_arg)
                                        .def_handler("visit_Identifier", pick_identifier)
                                        .def_handler("visit_IndexedIdentifier", keep_indexed_identifier)
                                        .build());
}
