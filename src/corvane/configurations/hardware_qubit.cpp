// Hardware qubits: the syntax-tree node that names one qubit of the control
// hardware by its number, the type names of the machine description and the
// patterns that one qubit position of an instruction key accepts.
#include "corvane/native/support.h"

namespace nb = nanobind;
using namespace corvane::native;
using namespace corvane::native::literals;

namespace {

// Holds the HardwareQubit class, set by the module init; create_hardware_qubit needs that init to
// have run.
struct ModuleState {
    nb::handle hardware_qubit;
} state;

// --- HardwareQubit --------------------------------------------------------

nb::object create_hardware_qubit(nb::handle index) {
    // The %S format inserts str(number), so index 3 gives a node whose name field is "$3" and
    // whose index is 3; name fills the inherited Identifier field and number the added index
    // field, in that positional order.
    nb::object number = int_argument(index, "index");
    nb::object name = steal_or_throw(PyUnicode_FromFormat("$%S", number.ptr()));
    return call(state.hardware_qubit, name, number);
}

// --- qubit patterns ---------------------------------------------------------

nb::object qubit_pattern_matches(nb::handle, nb::handle) { return nb::none(); }

// Stores the value as given, with no type check.
nb::object exact_init(nb::handle self, nb::handle value) {
    set_attr(self, "_value"_id, value);
    return nb::none();
}

// Returns whatever value == other yields, not forced to bool: ExactQubitPattern(2).matches(2) is
// True and matches(3) is False.
nb::object exact_matches(nb::handle self, nb::handle other) {
    nb::object value = get_attr(self, "_value"_id);
    return steal_or_throw(PyObject_RichCompare(value.ptr(), other.ptr(), Py_EQ));
}

nb::object exact_repr(nb::handle self) {
    return compose({nb::str("ExactQubitPattern("), get_attr(self, "_value"_id), nb::str(")")});
}

// Ignores its argument.
nb::object all_matches(nb::handle, nb::handle) { return nb::bool_(true); }

}  // namespace

CORVANE_MODULE(hardware_qubit, m) {
    // The names the module imports, bound as its attributes.
    import_from(m, "openqasm3", {"ast"});
    nb::object typing = import_module("typing");
    nb::object ast = import_module("openqasm3.ast");

    // The type names of the machine description.
    nb::handle text_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    // Elements is Tuple[str, ...] and QubitsMapping is Dict[int, Tuple[str, ...]], from a hardware
    // qubit number to a tuple of Element.
    nb::object elements = typing.attr("Tuple")[nb::make_tuple(text_type, nb::ellipsis())];
    m.attr("Element") = text_type;
    m.attr("HardwareQubitIndex") = int_type;
    m.attr("Elements") = elements;
    m.attr("QubitsMapping") = typing.attr("Dict")[nb::make_tuple(int_type, elements)];

    // Built on ast.Identifier so a hardware qubit can stand where the tree holds an identifier;
    // not frozen, and index follows the inherited name field.
    state.hardware_qubit = keep(ClassBuilder(m, "HardwareQubit", {ast.attr("Identifier")})
                                    .doc("A syntax-tree identifier that names a hardware qubit by its number.")
                                    .field("index", "int")
                                    .build_dataclass());
    def_function(m, "create_hardware_qubit(index: int) -> HardwareQubit", create_hardware_qubit,
                 "The node of the hardware qubit with that number, named \"$\" and the number.", "index"_arg);

    nb::object abc = import_attr("abc", "ABC");
    // An ABC whose matches is abstract, so a usable pattern is a subclass that defines it.
    nb::object qubit_pattern =
        ClassBuilder(m, "QubitPattern", {abc})
            .doc("What one qubit position of an instruction key accepts.")
            .def_abstract("matches(self, other: HardwareQubitIndex) -> bool", qubit_pattern_matches,
                          "Whether the position accepts the hardware qubit.", "other"_arg)
            .build();
    ClassBuilder(m, "ExactQubitPattern", {qubit_pattern})
        .doc("A position fixed to one hardware qubit.")
        .def("__init__(self, value: HardwareQubitIndex) -> None", exact_init, "Fixes the position to the qubit.",
             "value"_arg)
        .def("matches(self, other: HardwareQubitIndex) -> bool", exact_matches, "Whether it is the fixed qubit.",
             "other"_arg)
        .def("__repr__(self) -> str", exact_repr, "ExactQubitPattern(<qubit>).")
        .build();
    // Holds no state, so all instances behave alike.
    ClassBuilder(m, "AllQubitsValues", {qubit_pattern})
        .doc("A position that accepts any hardware qubit and hands it to the implementation.")
        .def("matches(self, other: HardwareQubitIndex) -> bool", all_matches, "Always true.", "other"_arg)
        .build();
}
