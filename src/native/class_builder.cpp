/*
 * Builds Python classes through the host's own class machinery rather than through nanobind's
 * class support. A constructor collects the bases and seeds a namespace dict with `__module__` and
 * `__qualname__`. The chained calls (`attr`, `field`, `def_handler`, the walk installers) fill
 * that dict and a separate annotations dict, and `build` hands both to the metaclass that
 * `types.prepare_class` selects. `build_dataclass` then wraps the result with
 * `dataclasses.dataclass`. The visitor and transformer walks each keep one `generic_visit`
 * function object in the shared state, and every class of that kind reuses it.
 */
#include "corvane/native/class_builder.h"

#include "shared_state.h"

namespace corvane::native {

using namespace corvane::native::literals;

namespace {

// The library's generic walk as one shared function object per kind.
nb::handle shared_generic_visit(PyObject*& slot, TreeWalk walk) {
    // A null slot means this kind's function has not been made yet. It is created on the first
    // call and handed out on every later one.
    if (!slot) {
        nb::object function = nb::cpp_function(
            recursion_guarded(walk), nb::is_method(), nb::name("generic_visit"),
            nb::sig("def generic_visit(self, node: openqasm3.ast.QASMNode, context: typing.Any = None)"
                    " -> typing.Any"),
            "Walks the children of a node that no handler of its own class takes.", "node"_arg,
            "context"_arg = nb::none());
        // Making the function may run a collection, and with it another thread
        // that made one too: the first one stays, so every class shares it.
        if (!slot) {
            // Only the function that ends up in the slot is registered. A losing duplicate is
            // released when `function` goes out of scope.
            tree::register_generic_visit(function, walk);
            slot = keep(function).ptr();
        }
    }
    // The handle is borrowed; `attr` stores it in the namespace dict, which takes its own
    // reference.
    return nb::handle(slot);
}

}  // namespace

// The module is kept, so `build` and `build_dataclass` bind the finished class as the module's
// attribute.
ClassBuilder::ClassBuilder(nb::handle module, const char* name, std::initializer_list<nb::handle> bases)
    : module_(module), name_(name) {
    nb::list base_list;
    for (nb::handle base : bases) base_list.append(base);
    // With no bases the tuple is empty, and `prepare_class` then picks `type` as the metaclass.
    bases_ = nb::tuple(base_list);
    // A class statement sets these first.
    namespace_["__module__"] = nb::getattr(module, "__name__");
    namespace_["__qualname__"] = name_;
}

// `module_` stays an invalid handle here, so no attribute is set, and `__module__` comes from the
// given text rather than from a module's `__name__`.
ClassBuilder::ClassBuilder(const char* module_name, const char* name, std::initializer_list<nb::handle> bases)
    : name_(name) {
    nb::list base_list;
    for (nb::handle base : bases) base_list.append(base);
    bases_ = nb::tuple(base_list);
    namespace_["__module__"] = nb::str(module_name);
    namespace_["__qualname__"] = name_;
}

// A later call with the same name replaces the earlier value, which is why `def_generic_visit`
// must come after the walk installers.
ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    namespace_[name] = value;
    return *this;
}

// The text is checked against one declared parameter, `node`, after the bound `self`.
ClassBuilder& ClassBuilder::def_handler(const char* definition, TreeHandler handler, const char* doc) {
    detail::Definition d = detail::definition(definition, true, "node"_arg);
    nb::object function = doc ? method(d, handler, doc, "node"_arg) : method(d, handler, "node"_arg);
    tree::register_handler(function, handler);
    return attr(d.name.c_str(), function);
}

ClassBuilder& ClassBuilder::def_generic_visit(TreeWalk walk, const char* definition, const char* doc) {
    detail::Definition d = detail::definition(definition, true, "node"_arg, "context"_arg = nb::none());
    nb::object function = doc ? method(d, walk, doc, "node"_arg, "context"_arg = nb::none())
                              : method(d, walk, "node"_arg, "context"_arg = nb::none());
    tree::register_generic_visit(function, walk);
    // The attribute is always `generic_visit`, whatever name the definition text gives.
    return attr("generic_visit", function);
}

ClassBuilder& ClassBuilder::visitor_walk() {
    detail::SharedState& state = detail::shared_state();
    // Both kinds install the same `visit` object.
    attr("visit", tree::visit_function());
    return attr("generic_visit",
                shared_generic_visit(state.visitor_generic_visit_function, tree::visitor_generic_visit));
}

ClassBuilder& ClassBuilder::transformer_walk() {
    detail::SharedState& state = detail::shared_state();
    attr("visit", tree::visit_function());
    return attr("generic_visit",
                shared_generic_visit(state.transformer_generic_visit_function, tree::transformer_generic_visit));
}

ClassBuilder& ClassBuilder::field(const char* name, const char* annotation) {
    // The annotation stays a plain string and is never evaluated. The dict keeps first-insertion
    // order, so record fields follow the order of the first `field` calls.
    annotations_[name] = nb::str(annotation);
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, const char* annotation, nb::handle default_value) {
    field(name, annotation);
    // The default becomes a class attribute, which is where `dataclasses` reads a field's default
    // from.
    return attr(name, default_value);
}

nb::object ClassBuilder::build() {
    // What `types.new_class` does, with the namespace filled in place of a class body.
    nb::object types = import_module("types");
    // `resolve_bases` returns the very same tuple when no base defines `__mro_entries__`; the
    // identity test below relies on this.
    nb::object resolved = types.attr("resolve_bases")(bases_);
    // The returned triple is (metaclass, namespace, keywords); the namespace may come from the
    // metaclass's `__prepare__`.
    nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name_, resolved));
    nb::object metaclass = prepared[0];
    nb::object ns = prepared[1];
    nb::object keywords = prepared[2];

    // The entries are copied, so the builder's own dict never becomes the class dict.
    ns.attr("update")(namespace_);
    // A class without fields gets no `__annotations__` key at all.
    if (PyDict_GET_SIZE(annotations_.ptr()) > 0) ns["__annotations__"] = annotations_;
    // This mirrors `types.new_class`: the original bases are kept only when resolution replaced
    // some of them.
    if (!resolved.is(bases_)) ns["__orig_bases__"] = bases_;

    nb::object cls = steal_or_throw(PyObject_Call(
        metaclass.ptr(), nb::make_tuple(name_, resolved, ns).ptr(), keywords.ptr()));
    // For a record this binding is temporary; `build_dataclass` overwrites it.
    if (module_.is_valid()) nb::setattr(module_, name_, cls);
    return cls;
}

nb::object ClassBuilder::build_dataclass(bool frozen) {
    nb::object cls = build();
    nb::object record = import_attr("dataclasses", "dataclass")(cls, "frozen"_arg = frozen);
    // This rebinds the module attribute to the decorator's result, which replaces the plain class
    // set by `build`.
    if (module_.is_valid()) nb::setattr(module_, name_, record);
    return record;
}

nb::object ClassBuilder::abstract(nb::handle function) {
    return import_attr("abc", "abstractmethod")(function);
}

nb::object ClassBuilder::wrap_static(nb::handle function) {
    return steal_or_throw(PyStaticMethod_New(function.ptr()));
}

nb::object ClassBuilder::wrap_classmethod(nb::handle function) {
    return steal_or_throw(PyClassMethod_New(function.ptr()));
}

nb::object ClassBuilder::wrap_property(nb::handle getter, const char* doc) {
    // `property(getter, None, None, doc)`: without a text of its own, the
    // property's documentation is the getter's, signature line included.
    nb::object arguments = nb::make_tuple(getter, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    // Calling the type object directly is the same as `property(getter, None, None, doc)` in
    // Python.
    return steal_or_throw(PyObject_Call(reinterpret_cast<PyObject*>(&PyProperty_Type), arguments.ptr(), nullptr));
}

}  // namespace corvane::native
