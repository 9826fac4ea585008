// Block scope. A name declared in a block (an if or else body, a loop body, a
// case body, a box or a braced block), or a for loop's variable, is a name of
// that block: it hides the outer variable of that name, and it ends with the
// block, as in OpenQASM. The lowering walks its blocks itself, each in a
// frame of the shared scope model (`in_block`); every variable it declares
// is a symbol there, with its type and its wrapper. The variables database is
// what expressions and assignments look names up in, so while the lowering
// runs it holds the names in scope only.
#include "lowering.h"

#include "corvane/native/language/checks.h"

namespace corvane::lowering {

namespace {

// A closing frame's name: the database gets back the wrapper that the name
// hid, or loses the name where it hid nothing.
void restore_name(LoweringState& st, const language::Symbol& leaving, const language::Symbol* revealed) {
    nb::object database = variables_db_of(st.visitor);
    nb::object key = database_key(leaving.name);
    if (!revealed) {
        if (PyObject_DelItem(database.ptr(), key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        return;
    }
    check_status(PyObject_SetItem(database.ptr(), key.ptr(), revealed->data.ptr()));
    check_status(PyObject_SetItem(st.every_variable.ptr(), leaving.name.ptr(), revealed->data.ptr()));
}

// Before the declaration of `name` replaces its database record: inputs are
// fed and outputs saved by name, outside every block, so they belong to the
// program's own scope. The lowering knows its blocks by their frames only.
void refuse_io_in_block(LoweringState& st, nb::handle node, nb::handle name, bool is_input, bool is_output) {
    if (!st.scopes.at_program_level())
        language::refuse_bound_declaration_in_block(node, name, is_input, is_output, {"a block"});
}

// A name declared again in the program's own scope, where inputs and
// outputs stand: the later variable would take the earlier one's place, and
// an output would be left without its stream. Two inputs or outputs of one
// name are the program's to refuse, in its own terms. A block may declare a
// name again, as a loop body may its loop's variable.
void refuse_redeclaration(nb::handle self, LoweringState& st, nb::handle node, nb::handle name, bool is_input,
                          bool is_output) {
    if (!st.scopes.at_program_level() || !st.scopes.find_here(name)) return;
    nb::object context = get_attr(self, "_context"_id);
    const bool earlier_input = contains(get_attr(context, "inputs"_id), name);
    const bool earlier_output = contains(get_attr(context, "outputs"_id), name);
    if ((is_input || is_output) && (earlier_input || earlier_output)) return;
    const char* earlier = earlier_input ? "an input" : earlier_output ? "an output" : "a classical variable";
    const char* later = is_input ? "an input" : is_output ? "an output" : "a classical variable";
    raise_error(call(state.redeclaration_exception, node, name, nb::str(earlier), nb::str(later)));
}

}  // namespace

LoweringState::LoweringState() : every_variable(steal_or_throw(PyDict_New())) {
    scopes.on_close([this](const language::Symbol& leaving, const language::Symbol* revealed) {
        restore_name(*this, leaving, revealed);
    });
}

LoweringState& lowering_state(nb::handle self) {
    LoweringState& st = language::state_of<LoweringState>(self);
    st.visitor = self;
    return st;
}

nb::object database_key(nb::handle name) { return call(state.variable_signature, name); }

nb::object variables_db_of(nb::handle self) { return get_attr(get_attr(self, "_context"_id), "variables_db"_id); }

language::NameTypes name_types(nb::handle self) {
    LoweringState* st = &lowering_state(self);
    return [st, self](nb::handle name) {
        if (const language::Symbol* symbol = st->scopes.find(name)) return symbol->type;
        // A name that the lowering did not declare: what the database holds, if anything.
        nb::object wrapper = find_item(variables_db_of(self), database_key(name));
        return wrapper.is_valid() ? language::held_type(wrapper, language::Widths::ignored) : language::Type{};
    };
}

nb::object declare_variable_own(nb::handle self, nb::handle node) {
    nb::object var = get_attr(node, "var"_id);
    nb::object name = get_attr(var, "name"_id);
    nb::object value = call(state.input_value, get_attr(self, "_inputs"_id), name);
    const bool given = !value.is_none();
    const bool inside_scope = truth(get_attr(self, "_is_inside_scope"_id));
    nb::object is_input = get_attr(node, "is_input"_id);
    if (inside_scope && !given && truth(is_input)) raise_error(call(state.missing_input_exception, node));
    nb::object is_output = get_attr(node, "is_output"_id);
    LoweringState& st = lowering_state(self);
    refuse_redeclaration(self, st, node, name, truth(is_input), truth(is_output));
    nb::object is_stream = nb::bool_(!given && !inside_scope);
    refuse_io_in_block(st, node, name, truth(is_input), truth(is_output));

    nb::object context = get_attr(self, "_context"_id);
    PyObject* arguments[] = {context.ptr(), var.ptr(), is_input.ptr(), is_output.ptr(), is_stream.ptr()};
    steal_or_throw(PyObject_VectorcallMethod("declare_variable"_id.ptr(), arguments, 2,
                                             state.declare_kwnames.ptr()));
    language::Symbol symbol{name, language::SymbolKind::variable,
                            language::held_type(var, language::Widths::ignored), {}, var};
    symbol.kind = truth(is_input) ? language::SymbolKind::input
                  : truth(is_output) ? language::SymbolKind::output
                                     : language::classical_kind(symbol.type);
    st.scopes.declare(std::move(symbol));
    check_status(PyObject_SetItem(st.every_variable.ptr(), name.ptr(), var.ptr()));
    if (given) {
        const char* what = truth(is_input) ? "input" : truth(is_output) ? "output" : "variable";
        call(state.check_input_value, var, name, value, nb::str(what));
        call_method(context, "assign"_id, name, value);
    }
    return name;
}

void restore_every_variable(nb::handle self) {
    nb::object every = lowering_state(self).every_variable;
    nb::object database = variables_db_of(self);
    if (size_of(database) == size_of(every)) return;
    call_method(database, "clear"_id);
    for_each(steal_or_throw(PyMapping_Items(every.ptr())), [&](nb::handle entry) {
        auto [name, wrapper] = unpack_pair(entry);
        check_status(PyObject_SetItem(database.ptr(), database_key(name).ptr(), wrapper.ptr()));
    });
}

}  // namespace corvane::lowering
