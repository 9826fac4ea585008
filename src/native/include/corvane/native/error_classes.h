// The system's error classes, declared as data: a class's name, its one-line
// documentation, its constructor (whose parameters are the fields it stores)
// and its text. A constructor that only stores its arguments and a `__str__`
// are all that most error classes have, so they are not written out each time.
//
//     state.misused_register = keep(build_error_class(m, {PyExc_Exception}, {
//         .name = "MisusedQubitRegisterException",
//         .doc = "A qubit register used where a single qubit is expected.",
//         .init = "__init__(self, name: str, used_as: str) -> None",
//         .init_doc = "Holds the register's name and its use.",
//         .text = misused_register_text,
//     }));
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace corvane::native {

namespace nb = nanobind;

struct ErrorClass {
    const char* name;
    const char* doc;
    // The constructor's definition text, as ClassBuilder takes it. Each of
    // its parameters (after `self`) is stored as the attribute of its name,
    // and the host records the positional ones as the error's `args`. A
    // default may only be `None`. Null: the base's constructor.
    const char* init = nullptr;
    const char* init_doc = nullptr;
    // The error's text; null for the host's (the text of its `args`).
    nb::object (*text)(nb::handle self) = nullptr;
    // Fields annotated `str` take a str exactly, as the argument rules say.
    bool exact_texts = false;
    // The one argument that the constructor gives the host's error, composed
    // from the stored fields, so that it is the error's `args` and text (what
    // `super().__init__(message)` gives a class on a built-in error); null:
    // the arguments of the call stay the `args`.
    nb::object (*message)(nb::handle self) = nullptr;
    // The fields are annotated on the class too, each with its annotation in
    // `init`, so that the type stubs show them as the error's attributes.
    bool annotated_fields = false;
};

// Makes the class in `module`, on `bases`, as ClassBuilder::build does.
nb::object build_error_class(nb::handle module, std::initializer_list<nb::handle> bases, const ErrorClass& error);

// The same for a class of the module named `module`, made before or apart
// from that module, which binds it as its attribute when it loads.
nb::object build_error_class(const char* module, std::initializer_list<nb::handle> bases, const ErrorClass& error);

}  // namespace corvane::native
