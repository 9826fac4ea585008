/*
 * Makes exception classes from an `ErrorClass` description through `ClassBuilder`. When the
 * description has an `init` text, its parameters after `self` become fields. A generated
 * `__init__` binds positional and keyword arguments to those fields the way a Python call would,
 * stores each as an attribute, and, when a message function is given, sets `args` to a one-item
 * tuple of its result. Field annotations and a `__str__` are added only when the description asks
 * for them. The two `build_error_class` overloads differ only in how the builder receives its
 * module.
 */
#include "corvane/native/error_classes.h"

#include <string>
#include <utility>
#include <vector>

#include "corvane/native/arguments.h"
#include "corvane/native/class_builder.h"

namespace corvane::native {

namespace {

struct Field {
    std::string name;
    std::string annotation;
    bool optional;  // defaults to None
    bool text;      // takes a str exactly
};

std::vector<Field> fields_of(const ErrorClass& error) {
    std::vector<Field> fields;
    for (const detail::WrittenParameter& parameter : detail::definition_parameters(error.init, true)) {
        // A default other than None is refused at load time. "code: int = 0" raises, while "code:
        // int | None = None" makes an optional field.
        if (!parameter.default_text.empty() && parameter.default_text != "None") {
            PyErr_Format(PyExc_RuntimeError, "definition '%s': an error's field defaults to None only", error.init);
            throw nb::python_error();
        }
        // `text` holds only for the annotation written exactly "str", so "str | None" does not
        // qualify.
        fields.push_back(Field{parameter.name, parameter.annotation, !parameter.default_text.empty(),
                               error.exact_texts && parameter.annotation == "str"});
    }
    return fields;
}

// `self.<field> = <argument>` for each field, with the arguments bound to
// the fields as the host binds a call's arguments to its parameters.
void store_fields(const std::vector<Field>& fields, nb::handle self, nb::args args, nb::kwargs kwargs) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    // Both counts add one for `self`, as Python's message does. With 2 fields and 3 arguments
    // given, it reads "takes 3 positional arguments but 4 were given".
    if (given > static_cast<Py_ssize_t>(fields.size())) {
        PyErr_Format(PyExc_TypeError, "__init__() takes %zd positional arguments but %zd were given",
                     static_cast<Py_ssize_t>(fields.size()) + 1, given + 1);
        throw nb::python_error();
    }
    std::vector<nb::object> values(fields.size());
    for (Py_ssize_t i = 0; i < given; ++i) values[i] = nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
    Py_ssize_t used = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The borrowed value is null when the keyword is absent.
        PyObject* value = PyDict_GetItemString(kwargs.ptr(), fields[i].name.c_str());  // borrowed
        if (!value) continue;
        ++used;
        // A field already filled positionally and named again by keyword is a duplicate.
        if (values[i].is_valid()) {
            PyErr_Format(PyExc_TypeError, "__init__() got multiple values for argument '%s'", fields[i].name.c_str());
            throw nb::python_error();
        }
        values[i] = nb::borrow(value);
    }
    // When every keyword matched a field, the counts agree. Otherwise the scan finds and names the
    // unknown one.
    if (used != PyDict_GET_SIZE(kwargs.ptr())) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwargs.ptr(), &position, &key, &value)) {
            bool known = false;
            for (const Field& field : fields) known = known || PyUnicode_CompareWithASCIIString(key, field.name.c_str()) == 0;
            if (!known) {
                PyErr_Format(PyExc_TypeError, "__init__() got an unexpected keyword argument '%U'", key);
                throw nb::python_error();
            }
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (values[i].is_valid()) continue;
        if (!fields[i].optional) {
            PyErr_Format(PyExc_TypeError, "__init__() missing 1 required positional argument: '%s'",
                         fields[i].name.c_str());
            throw nb::python_error();
        }
        values[i] = nb::none();
    }
    // The `str` checks run after all binding and before any attribute is set, so a failing call
    // leaves `self` without any fields.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].text) require_str(values[i], fields[i].name.c_str());
    for (std::size_t i = 0; i < fields.size(); ++i) nb::setattr(self, fields[i].name.c_str(), values[i]);
}

}  // namespace

namespace {

nb::object built(ClassBuilder& builder, const ErrorClass& error) {
    builder.doc(error.doc);
    if (error.init) {
        // An empty declaration list means the text is only split into name and signature. `bound`
        // still requires a first parameter.
        detail::Definition definition(error.init, {}, true);
        std::vector<Field> fields = fields_of(error);
        if (error.annotated_fields)
            for (const Field& field : fields) builder.field(field.name.c_str(), field.annotation.c_str());
        auto message = error.message;
        // The lambda owns the field list, and the guard counts one level of the recursion limit
        // per call.
        auto init = [fields = std::move(fields), message](nb::handle self, nb::args args, nb::kwargs kwargs) {
            RecursionLimitGuard guard;
            store_fields(fields, self, args, kwargs);
            // This runs after the fields are stored, so `message` can read them from `self`.
            if (message) set_attr(self, interned<"args">(), nb::make_tuple(message(self)));
        };
        nb::object function = error.init_doc
                                  ? nb::cpp_function(std::move(init), nb::is_method(), nb::name("__init__"),
                                                     nb::sig(definition.signature.c_str()), error.init_doc)
                                  : nb::cpp_function(std::move(init), nb::is_method(), nb::name("__init__"),
                                                     nb::sig(definition.signature.c_str()));
        builder.attr("__init__", function);
    }
    // `__str__` is defined only when the description supplies a text function.
    if (error.text) builder.def("__str__(self) -> str", error.text, "The error's text.");
    return builder.build();
}

}  // namespace

nb::object build_error_class(nb::handle module, std::initializer_list<nb::handle> bases, const ErrorClass& error) {
    // The builder binds the finished class as the attribute of `module`.
    ClassBuilder builder(module, error.name, bases);
    return built(builder, error);
}

nb::object build_error_class(const char* module, std::initializer_list<nb::handle> bases, const ErrorClass& error) {
    // This builder has no module object, so the class is returned but not bound as an attribute.
    ClassBuilder builder(module, error.name, bases);
    return built(builder, error);
}

}  // namespace corvane::native
