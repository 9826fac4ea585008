/*
 * Stores an object's native state as a capsule in its `_model` attribute and reads it back.
 * `kept_state` returns the pointer only when that attribute is an exact capsule of the asked name,
 * and null otherwise.
 */
#include "corvane/native/language/step_state.h"

namespace corvane::native::language::detail {

void* kept_state(nb::handle self, const char* name) {
    nb::object kept = find_attr(self, interned<"_model">());
    if (!kept.is_valid() || !PyCapsule_CheckExact(kept.ptr()) || !PyCapsule_IsValid(kept.ptr(), name))
        return nullptr;
    return PyCapsule_GetPointer(kept.ptr(), name);
}

void keep_state(nb::handle self, nb::object capsule) { set_attr(self, interned<"_model">(), capsule); }

}  // namespace corvane::native::language::detail
