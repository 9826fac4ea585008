// A step's per-run state: one C++ object of the model, kept on the step's
// visitor under the one attribute `_model`, made when the visitor first needs
// it. A visitor's handlers are C++ functions called with the visitor, so the
// state travels with it, and dies with it.
//
//     struct FoldingState {
//         static constexpr const char* capsule_name = "corvane.folding_state";
//         language::Scopes scopes;
//     };
//     FoldingState& model = language::state_of<FoldingState>(self);
#pragma once

#include <nanobind/nanobind.h>

#include "corvane/native/python.h"

namespace corvane::native::language {

namespace nb = nanobind;

namespace detail {

// The state that `self._model` holds under `name`, or null when it holds
// none (or something else, which a fresh state then replaces).
void* kept_state(nb::handle self, const char* name);
// `self._model = capsule`; should that fail, the capsule frees its state.
void keep_state(nb::handle self, nb::object capsule);

template <typename State>
State& new_state(nb::handle self) {
    auto* state = new State();
    PyObject* capsule = PyCapsule_New(state, State::capsule_name, [](PyObject* capsule) {
        delete static_cast<State*>(PyCapsule_GetPointer(capsule, State::capsule_name));
    });
    if (!capsule) {
        delete state;
        throw nb::python_error();
    }
    keep_state(self, nb::steal(capsule));
    return *state;
}

}  // namespace detail

template <typename State>
State& state_of(nb::handle self) {
    if (void* kept = detail::kept_state(self, State::capsule_name)) return *static_cast<State*>(kept);
    return detail::new_state<State>(self);
}

// A fresh state for a new run of the step, in place of any the visitor kept.
template <typename State>
State& fresh_state_of(nb::handle self) {
    return detail::new_state<State>(self);
}

}  // namespace corvane::native::language
