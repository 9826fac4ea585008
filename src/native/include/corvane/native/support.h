// The support layer of the package's extension modules, in one include.
#pragma once

#include <nanobind/nanobind.h>

#include "corvane/native/arguments.h"
#include "corvane/native/assertions.h"
#include "corvane/native/class_builder.h"
#include "corvane/native/context.h"
#include "corvane/native/error_classes.h"
#include "corvane/native/errors.h"
#include "corvane/native/logging.h"
#include "corvane/native/machine_integer.h"
#include "corvane/native/module.h"
#include "corvane/native/python.h"
#include "corvane/native/steps.h"
#include "corvane/native/tree_walk.h"
#include "corvane/native/language/errors.h"
#include "corvane/native/language/evaluation.h"
#include "corvane/native/language/marks.h"
#include "corvane/native/language/scopes.h"
#include "corvane/native/language/step_state.h"
#include "corvane/native/language/types.h"
#include "corvane/native/language/values.h"

