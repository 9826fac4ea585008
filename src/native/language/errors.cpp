/*
 * Declares the error classes that the package's extension modules share, and makes each one at its
 * first use. `declared` maps each SharedError to the module the class claims, its base (a built-in
 * exception or another shared class) and its ErrorClass description. `shared_error` builds a class
 * once and stores it in the state that all modules share, building a shared base first when the
 * class needs one. `bind_shared_errors` sets on a module each class that names that module as its
 * home.
 */
#include "corvane/native/language/errors.h"

#include <cstring>

#include "../shared_state.h"
#include "corvane/native/error_classes.h"
#include "corvane/native/python.h"

namespace corvane::native::language {

namespace {

constexpr const char* TRANSLATION = "corvane.passes.code_generation.translate_expression";
constexpr const char* FOLDING = "corvane.passes.code_resolving.folding_stage";
constexpr const char* LOWERING = "corvane.passes.code_generation.target_lowering";
constexpr const char* REGISTER_MAPPING = "corvane.passes.code_generation.register_mapper";

// An expression text "1/0" gives "The operation 1/0 is illegal".
nb::object illegal_message(nb::handle self) {
    return compose({nb::str("The operation "), get_attr(self, interned<"expression">()), nb::str(" is illegal")});
}

// A name x gives "The gate call x names the classical variable x; a variable is not a gate."
nb::object variable_as_gate_text(nb::handle self) {
    nb::object name = get_attr(self, interned<"name">());
    return compose({nb::str("The gate call "), name, nb::str(" names the classical variable "), name,
                    nb::str("; a variable is not a gate.")});
}

nb::object assignment_text(nb::handle self) { return get_attr(self, interned<"message">()); }

struct Declared {
    const char* module;
    // An empty built-in base means that `shared_base` is the base instead; entries with a built-in
    // base carry `count` there.
    PyObject* builtin_base;  // the base, where it is a built-in error
    SharedError shared_base;  // else this one
    ErrorClass error;
};

const Declared& declared(SharedError which) {
    static const Declared table[] = {
        {TRANSLATION, PyExc_TypeError, SharedError::count,
         {.name = "InvalidOperandException",
          .doc = "An operand that its expression cannot take: an array other than a bit register, a qubit, or a "
                 "value of the wrong type, a real as a switch's target or case value among them."}},
        {TRANSLATION, PyExc_ZeroDivisionError, SharedError::count,
         {.name = "DivisionByZeroException", .doc = "A division whose divisor is zero."}},
        {TRANSLATION, nullptr, SharedError::invalid_operand,
         {.name = "DurationTypeException",
          .doc = "A duration where a number is expected, or a number where a duration is: OpenQASM converts "
                 "neither into the other."}},
        {TRANSLATION, PyExc_OverflowError, SharedError::count,
         {.name = "ValueOutOfRangeException",
          .doc = "A duration or number too large to be held, or one computed from such a value."}},
        {FOLDING, PyExc_Exception, SharedError::count,
         {.name = "IllegalMathExpression",
          .doc = "A constant expression whose computation failed.",
          .init = "__init__(self, expression: str) -> None",
          .init_doc = "Holds the text of the expression.",
          .exact_texts = true,
          .message = illegal_message}},
        {LOWERING, PyExc_Exception, SharedError::count,
         {.name = "VariableUsedAsGateException",
          .doc = "A gate call under the name of a declared classical variable.",
          .init = "__init__(self, name: str) -> None",
          .init_doc = "Holds the variable's name.",
          .text = variable_as_gate_text}},
        {LOWERING, PyExc_ValueError, SharedError::count,
         {.name = "AssignmentShapeException",
          .doc = "A value whose shape does not fit its target: an array where one value is expected, "
                 "one value where an array is, or an array of another size.",
          .init = "__init__(self, name: str, message: str) -> None",
          .init_doc = "Holds the target variable's name and the finished text.",
          .text = assignment_text}},
        {LOWERING, PyExc_TypeError, SharedError::count,
         {.name = "AssignmentTypeException",
          .doc = "A value of another type than its target holds: a real assigned to the bits of a register, "
                 "an array of another element type, a value given in the inputs of another type than its "
                 "variable, real values for an integer loop variable.",
          .init = "__init__(self, name: str, message: str) -> None",
          .init_doc = "Holds the target variable's name and the finished text.",
          .text = assignment_text}},
        {REGISTER_MAPPING, PyExc_ValueError, SharedError::count,
         {.name = "RegisterSizeException",
          .doc = "Registers of different sizes in one statement: the operands of a broadcast call, or a "
                 "measurement and its target."}},
    };
    // The table is indexed by the enum's value, so its entries must follow SharedError's order and
    // match its length.
    static_assert(sizeof(table) / sizeof(table[0]) == static_cast<std::size_t>(SharedError::count));
    return table[static_cast<std::size_t>(which)];
}

}  // namespace

// The shared state keeps one slot per class, so its array must have room for every SharedError.
static_assert(static_cast<std::size_t>(SharedError::count) <= detail::SharedState::kSharedErrors);

nb::handle shared_error(SharedError which) {
    // Kept in the state that every module of the interpreter shares: each
    // module links its own copy of this code.
    PyObject*& slot = detail::shared_state().shared_errors[static_cast<std::size_t>(which)];
    if (slot) return nb::handle(slot);
    const Declared& d = declared(which);
    // A class with a shared base builds that base first through the recursion:
    // DurationTypeException makes InvalidOperandException before itself.
    nb::handle base = d.builtin_base ? nb::handle(d.builtin_base) : shared_error(d.shared_base);
    nb::object cls = build_error_class(d.module, {base}, d.error);
    // Making the class may run Python code, and with it another thread that
    // made it too: the first one stays.
    if (!slot) slot = keep(std::move(cls)).ptr();
    return nb::handle(slot);
}

void bind_shared_errors(nb::handle module) {
    nb::object name = get_attr(module, interned<"__name__">());
    // A module name that cannot be encoded raises the pending Python error.
    const char* module_name = PyUnicode_AsUTF8(name.ptr());
    if (!module_name) throw nb::python_error();
    for (std::size_t i = 0; i < static_cast<std::size_t>(SharedError::count); ++i) {
        const Declared& d = declared(static_cast<SharedError>(i));
        // Only the classes whose declared module is this module's `__name__` are set.
        // target_lowering gets three classes, and translate_expression gets four.
        if (std::strcmp(d.module, module_name) == 0)
            set_attr(module, nb::str(d.error.name), shared_error(static_cast<SharedError>(i)));
    }
}

}  // namespace corvane::native::language
