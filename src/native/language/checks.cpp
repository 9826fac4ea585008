#include "corvane/native/language/checks.h"

#include "corvane/native/errors.h"
#include "corvane/native/language/errors.h"
#include "corvane/native/python.h"

namespace corvane::native::language {

void refuse_variable_as_gate(const Scopes& scopes, nb::handle call) {
    nb::object name = nb::getattr(get_attr(call, interned<"name">()), interned<"name">(), nb::none());
    if (!PyUnicode_Check(name.ptr())) return;
    const Symbol* symbol = scopes.find(name);
    if (symbol && symbol->is_classical_variable())
        raise_error(native::call(shared_error(SharedError::variable_used_as_gate), name));
}

}  // namespace corvane::native::language
