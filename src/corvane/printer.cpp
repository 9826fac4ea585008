// A readable, indented text of a syntax tree, a node or a list of nodes.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Class handles drive the dispatch in `format_node`. The strings are interned pieces that are
// reused for every node. `one` is the host integer 1 used to deepen the indentation, and `module`
// allows functions to be looked up by name.
struct ModuleState {
    nb::handle module;
    nb::handle qasm_node;
    nb::handle identifier;
    nb::handle boolean_literal;
    nb::handle integer_literal;
    nb::handle float_literal;
    nb::handle print;  // builtins.print
    nb::handle empty;
    nb::handle tab;
    nb::handle line_end;
    nb::handle comma;
    nb::handle quote;
    nb::handle equals;
    nb::handle open_node;
    nb::handle open_list;
    nb::handle close_list;
    nb::handle close_node;
    nb::handle one;
} state;

// The host's `format(value, "")`.
nb::object text_form(nb::handle value) {
    return steal_or_throw(PyObject_Format(value.ptr(), state.empty.ptr()));
}

// Repeats the tab string `depth` times, so a depth of 2 gives two tabs and a depth of 0 or less
// gives empty text.
nb::object tabs(nb::handle depth) { return steal_or_throw(PyNumber_Multiply(state.tab.ptr(), depth.ptr())); }

nb::object plus_one(nb::handle depth) { return steal_or_throw(PyNumber_Add(depth.ptr(), state.one.ptr())); }

nb::object joined(nb::handle separator, nb::handle pieces) {
    return steal_or_throw(PyUnicode_Join(separator.ptr(), pieces.ptr()));
}

// Nested values go through the module's own functions, as a module-level
// call by name would, so a replaced `format_node` is the one used.
nb::object module_function(nb::handle name) { return get_attr(state.module, name); }

// Tests whether the texts' lengths, summed, are at most the limit. For example, "ab" and "cde"
// against a limit of 5 sum to 5, which is at most 5, so the result is true. An empty list sums to
// 0.
nb::object can_fit_one_line(nb::handle stringified_nodes, nb::handle max_characters_in_one_line) {
    require_list(stringified_nodes, "stringified_nodes");
    nb::object limit = int_argument(max_characters_in_one_line, "max_characters_in_one_line");
    // The sum is kept in a machine integer while it fits and goes on as a host
    // integer beyond, as the host's `sum` does.
    Py_ssize_t total = 0;
    nb::object sum;
    for_each(stringified_nodes, [&](nb::handle item) {
        const Py_ssize_t length = size_of(item);
        Py_ssize_t next;
        // Once the host integer `sum` exists, every later length is added to it, even a length
        // that would fit in `total` again.
        if (!sum.is_valid() && !__builtin_add_overflow(total, length, &next)) {
            total = next;
            return;
        }
        // The host sum starts from the machine total reached before the overflow, so no length is
        // lost.
        if (!sum.is_valid()) sum = steal_or_throw(PyLong_FromSsize_t(total));
        nb::object addend = steal_or_throw(PyLong_FromSsize_t(length));
        sum = steal_or_throw(PyNumber_Add(sum.ptr(), addend.ptr()));
    });
    // No addition overflowed, so the machine total becomes the host integer that is compared.
    if (!sum.is_valid()) sum = steal_or_throw(PyLong_FromSsize_t(total));
    return steal_or_throw(PyObject_RichCompare(sum.ptr(), limit.ptr(), Py_LE));
}

// Each item is formatted at one level deeper before the one-line test. The test sums only the
// items' own lengths, not the ", " separators, and is called with its default limit. For example,
// `[1, 2, 3]` gives the texts "1", "2" and "3", which total 3, so it prints on one line as "[1, 2,
// 3]". An empty list totals 0 and prints as "[]".
nb::object format_list(nb::handle node, nb::handle depth) {
    nb::object format_node = module_function("format_node"_id);
    nb::object inner = plus_one(depth);
    nb::object items = steal_or_throw(PyList_New(0));
    for_each(items_of(node), [&](nb::handle item) { append_item(items, call(format_node, item, inner)); });

    nb::object pieces = steal_or_throw(PyList_New(0));
    append_item(pieces, state.open_list);
    if (truth(call(module_function("can_fit_one_line"_id), items))) {
        append_item(pieces, joined(state.comma, items));
    } else {
        // When the texts don't fit, each item goes on its own line, indented one tab deeper, and
        // the closing bracket goes on a line at the list's own depth.
        nb::object indent = tabs(inner);
        for_each(items, [&](nb::handle item) {
            append_item(pieces, state.line_end);
            append_item(pieces, indent);
            append_item(pieces, item);
        });
        append_item(pieces, state.line_end);
        append_item(pieces, tabs(depth));
    }
    append_item(pieces, state.close_list);
    return joined(state.empty, pieces);
}

// Prints the class name, then one "key=value" line per field at one tab deeper, then ")" at the
// node's own depth. At depth 0, a node with a single field `x` of 1 prints as "Name(\n\tx=1\n)".
// Fields come from the instance's `__dict__` in its order, and `span` is left out.
nb::object format_general_node(nb::handle node, nb::handle depth) {
    nb::object format_node = module_function("format_node"_id);
    nb::object inner = plus_one(depth);
    nb::object indent = tabs(inner);
    nb::object pieces = steal_or_throw(PyList_New(0));
    append_item(pieces, class_name(node.type()));
    append_item(pieces, state.open_node);
    nb::object fields = steal_or_throw(PyObject_GenericGetDict(node.ptr(), nullptr));
    // A snapshot of the items: formatting a value runs arbitrary code.
    nb::object items = steal_or_throw(PyDict_Items(fields.ptr()));
    for_each(items, [&](nb::handle item) {
        // Each item is a `(key, value)` tuple, read without taking new references.
        nb::handle key(PyTuple_GET_ITEM(item.ptr(), 0));
        if (text_is(key, "span")) return;
        append_item(pieces, indent);
        append_item(pieces, text_form(key));
        append_item(pieces, state.equals);
        append_item(pieces, call(format_node, PyTuple_GET_ITEM(item.ptr(), 1), inner));
        append_item(pieces, state.line_end);
    });
    append_item(pieces, tabs(depth));
    append_item(pieces, state.close_node);
    return joined(state.empty, pieces);
}

// `PyList_Check` also accepts list subclasses, while a tuple is not a list and falls through to
// plain text. A value that is not a syntax tree node is formatted as text. An `Identifier` named
// `q` prints as "\"q\"", and an `IntegerLiteral` of 3 prints as "3".
nb::object format_node(nb::handle node, nb::handle depth_argument) {
    nb::object depth = int_argument(depth_argument, "depth");
    if (PyList_Check(node.ptr())) return format_list(node, depth);
    if (!is_instance(node, state.qasm_node)) return text_form(node);
    if (is_instance(node, state.identifier))
        return compose({state.quote, text_form(get_attr(node, "name"_id)), state.quote});
    if (is_instance(node, state.boolean_literal) || is_instance(node, state.integer_literal) ||
        is_instance(node, state.float_literal))
        return text_form(get_attr(node, "value"_id));
    return format_general_node(node, depth);
}

// Formats at the default depth of 0 through the module's current `format_node`, then prints the
// result with the host's `print`.
nb::object print_node(nb::handle node) {
    nb::object text = call(module_function("format_node"_id), node);
    call(state.print, text);
    return nb::none();
}

}  // namespace

CORVANE_MODULE(printer, m) {
    // The module object is kept so that `module_function` finds the module's functions by name.
    state.module = keep(nb::borrow(m));
    // The names the module imports, bound as its attributes.
    import_from(m, "openqasm3", {"ast"});
    nb::object ast = import_module("openqasm3.ast");
    state.qasm_node = keep(ast.attr("QASMNode"));
    state.identifier = keep(ast.attr("Identifier"));
    state.boolean_literal = keep(ast.attr("BooleanLiteral"));
    state.integer_literal = keep(ast.attr("IntegerLiteral"));
    state.float_literal = keep(ast.attr("FloatLiteral"));
    state.print = keep_attr("builtins", "print");
    state.empty = intern("");
    state.tab = intern("\t");
    state.line_end = intern("\n");
    state.comma = intern(", ");
    state.quote = intern("\"");
    state.equals = intern("=");
    state.open_node = intern("(\n");
    state.open_list = intern("[");
    state.close_list = intern("]");
    state.close_node = intern(")");
    state.one = keep(nb::int_(1));

    // The default limit of 20 set here is the limit `format_list` gets, since it passes only the
    // texts.
    def_function(m, "can_fit_one_line(stringified_nodes: list[str], max_characters_in_one_line: int = 20) -> bool",
                 can_fit_one_line, "Whether the texts fit on one line together.", "stringified_nodes"_arg,
                 "max_characters_in_one_line"_arg = nb::int_(20));
    def_function(m, "format_node(node: object, depth: int = 0) -> str", format_node,
                 "A syntax tree, node or list of nodes as indented text.", "node"_arg, "depth"_arg = nb::int_(0));
    def_function(m, "print_node(node: object) -> None", print_node,
                 "Prints a syntax tree, node or list of nodes as indented text.", "node"_arg);
}
