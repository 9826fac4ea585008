/*
 * Holds the refusals that several phases share: a gate call that names a classical variable,
 * repeated qubit operands, a measurement into a target of the wrong size or a slice, and a
 * declaration standing inside a block. Each check returns normally when its input is acceptable
 * and otherwise raises an error whose text it composes. The error classes come from the parsing
 * validators or from the shared error table, and each is looked up on first need.
 * `written_operand` gives the text that a message shows for a qubit operand: it writes identifiers
 * and literally indexed register qubits itself and leaves the rest to the source printer.
 */
#include "corvane/native/language/checks.h"

#include "corvane/native/errors.h"
#include "corvane/native/language/ast.h"
#include "corvane/native/language/errors.h"
#include "corvane/native/python.h"
#include "corvane/native/source_text.h"

namespace corvane::native::language {

using namespace corvane::native::literals;

namespace {

// A class that a check needs, looked up at the first call and kept in `slot`
// for the life of the process (only the main interpreter loads the package).
nb::handle kept_class(PyObject*& slot, const char* module, const char* name) {
    // The first call imports and keeps the class; later calls reuse the pointer held in the
    // caller's static slot.
    if (!slot) slot = keep_attr(module, name).ptr();
    return nb::handle(slot);
}

nb::handle hardware_qubit_class() {
    static PyObject* cls = nullptr;
    return kept_class(cls, "corvane.configurations.hardware_qubit", "HardwareQubit");
}

// The parsing phase's errors of declarations and uses of names, which every
// phase raises; looked up when a check fails.
nb::handle repeated_qubit_error() {
    static PyObject* cls = nullptr;
    return kept_class(cls, "corvane.passes.parsing.validators", "RepeatedQubitException");
}

nb::handle declaration_placement_error() {
    static PyObject* cls = nullptr;
    return kept_class(cls, "corvane.passes.parsing.validators", "DeclarationPlacementException");
}

bool is_a(nb::handle node, PyTypeObject* type) { return is_instance(node, reinterpret_cast<PyObject*>(type)); }

// Whether two operands of one call name one qubit (see refuse_repeated_qubits).
bool same_qubit(nb::handle earlier, nb::handle later) {
    nb::handle hardware = hardware_qubit_class();
    // A hardware qubit matches only another hardware qubit with an equal `index`, and never an
    // operand of another kind; two other operands are compared with Python equality.
    const bool first = is_instance(earlier, hardware), second = is_instance(later, hardware);
    if (first || second)
        return first && second && compare(get_attr(earlier, "index"_id), get_attr(later, "index"_id), Py_EQ);
    return compare(earlier, later, Py_EQ);
}

// Whether a reference takes a slice of what it indexes.
bool is_slice(nb::handle reference) {
    if (!is_a(reference, ast().indexed_identifier)) return false;
    // `for_each` answers true once a callback does. So a reference is a slice when some index
    // group is a list holding a RangeDefinition: `q[0:2]` is one, `q[1]` is not.
    return for_each(get_attr(reference, "indices"_id), [](nb::handle group) {
        if (!PyList_Check(group.ptr())) return false;
        return for_each(group, [](nb::handle index) { return is_a(index, ast().range_definition); });
    });
}

[[noreturn]] void refuse_register_size(std::initializer_list<nb::handle> text) {
    raise_error(call(shared_error(SharedError::register_size), compose(text)));
}

[[noreturn]] void refuse_in_block(nb::handle declaration, nb::handle name, const char* kind, const Place& place) {
    raise_error(call(declaration_placement_error(), declaration, name, nb::str(kind), nb::str(place.words)));
}

}  // namespace

void refuse_variable_as_gate(const Scopes& scopes, nb::handle call) {
    // The call's name node may lack a `name`; anything other than a str ends the check without a
    // refusal.
    nb::object name = nb::getattr(get_attr(call, "name"_id), "name"_id, nb::none());
    if (!PyUnicode_Check(name.ptr())) return;
    const Symbol* symbol = scopes.find(name);
    if (symbol && symbol->is_classical_variable())
        raise_error(native::call(shared_error(SharedError::variable_used_as_gate), name));
}

// --- distinct qubits ---

namespace {

// `[i]` for an index group that holds one integer literal, negated or not,
// as a qubit operand's index is written; an empty object for any other.
nb::object written_literal_index(nb::handle group) {
    // Only an exact list of one index qualifies; a group of several indices, or a non-list, gives
    // an empty object.
    if (!PyList_CheckExact(group.ptr()) || PyList_GET_SIZE(group.ptr()) != 1) return nb::object();
    nb::object index = nb::borrow(PyList_GET_ITEM(group.ptr(), 0));
    const char* sign = "";
    // `-3` is read as the literal 3 with the sign "-", and so is written `[-3]`.
    if (is_a(index, ast().unary_expression) && unary_op_of(index) == UnaryOp::negate) {
        index = get_attr(index, "expression"_id);
        sign = "-";
    }
    if (!is_a(index, ast().integer_literal)) return nb::object();
    return compose({nb::str("["), nb::str(sign), text_of(get_attr(index, "value"_id)), nb::str("]")});
}

}  // namespace

nb::object written_operand(nb::handle operand) {
    const Ast& a = ast();
    // A hardware qubit is an identifier of its `$n` name.
    if (is_a(operand, a.identifier)) return get_attr(operand, "name"_id);
    // A register's qubit, as the steps read it where no refusal follows, is
    // written here; anything else by the printer.
    if (is_a(operand, a.indexed_identifier)) {
        nb::object name = get_attr(operand, "name"_id);
        if (is_a(name, a.identifier)) {
            nb::object text = get_attr(name, "name"_id);
            // The scan breaks off at the first group that is not a literal index, so `literal` is
            // its negation. `q[1][-2]` is written "q[1][-2]", while `q[i]` falls through to the
            // printer.
            const bool literal = !for_each(items_of(get_attr(operand, "indices"_id)), [&](nb::handle group) {
                nb::object index = written_literal_index(group);
                if (!index.is_valid()) return true;
                text = compose({text, index});
                return false;
            });
            if (literal) return text;
        }
    }
    return node_source(operand);
}

void refuse_repeated_qubits(nb::handle gate, nb::handle operands, const OperandText& written) {
    nb::object items = items_of(operands);
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    // Each later operand is compared with every earlier one, and the first repeat raises. For
    // operands q[0], q[1], q[0] the pair (i=2, j=0) raises, naming the earlier operand.
    for (Py_ssize_t i = 1; i < count; ++i)
        for (Py_ssize_t j = 0; j < i; ++j) {
            nb::handle earlier = PyList_GET_ITEM(items.ptr(), j);
            if (!same_qubit(earlier, PyList_GET_ITEM(items.ptr(), i))) continue;
            // The caller's `written` text is used when it is given and returns an object;
            // otherwise written_operand supplies it.
            nb::object qubit = written ? written(j, earlier) : nb::object();
            if (!qubit.is_valid()) qubit = written_operand(earlier);
            raise_error(call(repeated_qubit_error(), gate, qubit));
        }
}

// --- the target of a measurement ---

void refuse_measurement_target(nb::handle operand, nb::handle register_qubits, nb::handle target,
                               const HeldCells& held) {
    // A slice target is refused before any size check, whatever the operand.
    if (is_slice(target))
        raise_text(PyExc_NotImplementedError,
                   compose({nb::str("Slices are not lowered as the target of a measurement: '"), node_source(target),
                            nb::str("'.")}));
    const bool named = is_exactly(target, ast().identifier);
    // With no register qubits the operand is one qubit. Only a plain name is checked: an unknown
    // size (empty object), a single value (None) or exactly 1 bit passes, and 3 bits is refused.
    if (!register_qubits.is_valid()) {
        if (!named) return;
        nb::object name = get_attr(target, "name"_id);
        nb::object cells = held(name);
        if (!cells.is_valid() || cells.is_none() || compare(cells, nb::int_(1), Py_EQ)) return;
        refuse_register_size({nb::str("Cannot measure the single qubit '"), written_operand(operand),
                              nb::str("' into '"), name, nb::str("', which holds "), cells, nb::str(" bits.")});
    }
    // For a register operand, a None target leaves nothing to compare.
    if (target.is_none()) return;
    const Py_ssize_t count = size_of(register_qubits);
    nb::object into;
    // An indexed or other non-name target is one bit, so it is always refused here. It is
    // described as "one bit of 'c'" when the indexed thing is a plain name.
    if (!named) {
        into = nb::str("a single bit");
        if (is_a(target, ast().indexed_identifier)) {
            nb::object indexed = get_attr(target, "name"_id);
            if (is_a(indexed, ast().identifier))
                into = compose({nb::str("one bit of '"), get_attr(indexed, "name"_id), nb::str("'")});
        }
    } else {
        nb::object name = get_attr(target, "name"_id);
        nb::object cells = held(name);
        // For a named target, an unknown size passes and a size equal to the register's passes. A
        // 2-qubit register `q` into `c` holding 3 bits gives "Cannot measure the 2 qubits of
        // register 'q' into 'c', which holds 3 bits."
        if (!cells.is_valid()) return;
        if (cells.is_none()) into = compose({nb::str("'"), name, nb::str("', which holds a single value")});
        else if (!compare(cells, nb::int_(count), Py_EQ))
            into = compose({nb::str("'"), name, nb::str("', which holds "), cells, nb::str(" bits")});
        else return;
    }
    refuse_register_size({nb::str("Cannot measure the "), steal_or_throw(PyLong_FromSsize_t(count)),
                          nb::str(" qubits of register '"), get_attr(operand, "name"_id), nb::str("' into "), into,
                          nb::str(".")});
}

// --- where a declaration stands ---

void refuse_declaration_in_block(nb::handle statement, const Place& place) {
    const Ast& a = ast();
    // Exact class tests. Qubit declarations, io declarations and array declarations are refused in
    // any block, and gate definitions in any block but a case body; every other statement passes.
    if (is_exactly(statement, a.qubit_declaration)) {
        refuse_in_block(statement, get_attr(get_attr(statement, "qubit"_id), "name"_id), "a qubit", place);
    } else if (is_exactly(statement, a.quantum_gate_definition)) {
        if (!place.case_body)
            refuse_in_block(statement, get_attr(get_attr(statement, "name"_id), "name"_id), "a gate", place);
    } else if (is_exactly(statement, a.io_declaration)) {
        // The io keyword's name text decides the wording: "output" gives "an output", and anything
        // else "an input".
        const bool output = text_is(get_attr(get_attr(statement, "io_identifier"_id), "name"_id), "output");
        refuse_in_block(statement, get_attr(get_attr(statement, "identifier"_id), "name"_id),
                        output ? "an output" : "an input", place);
    } else if ((is_exactly(statement, a.classical_declaration) || is_exactly(statement, a.constant_declaration)) &&
               is_a(get_attr(statement, "type"_id), a.array_type)) {
        refuse_in_block(statement, get_attr(get_attr(statement, "identifier"_id), "name"_id), "an array", place);
    }
}

void refuse_bound_declaration_in_block(nb::handle declaration, nb::handle name, bool is_input, bool is_output,
                                       const Place& place) {
    // A declaration that is neither input nor output passes. When both flags are set, the refusal
    // says "an input".
    if (is_input || is_output) refuse_in_block(declaration, name, is_input ? "an input" : "an output", place);
}

}  // namespace corvane::native::language
