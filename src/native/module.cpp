#include "corvane/native/module.h"

#include <stdexcept>
#include <string>

namespace corvane::native {

void require_main_interpreter(const char* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
    // A C++ error, which the module's initialisation reports as an ImportError
    // with this very text.
    throw std::runtime_error(std::string("corvane's module ") + module +
                             " loads in the main interpreter only; a sub-interpreter cannot import corvane");
}

}  // namespace corvane::native
