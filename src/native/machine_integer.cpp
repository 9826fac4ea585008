#include "corvane/native/machine_integer.h"

namespace corvane::native::machine_integer {

namespace {

// A plain integer read as a long long; `overflow` says on which side of that
// range it lies when it does not fit (-1 below, 1 above, 0 it fits).
long long read(nb::handle value, int& overflow) {
    long long read = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (read == -1 && PyErr_Occurred()) throw nb::python_error();
    return read;
}

// The bits of |value|, for a value that fits a long long.
int magnitude_bits(long long value) {
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return magnitude == 0 ? 0 : 64 - __builtin_clzll(magnitude);
}

// 2**65 exceeds 2**64 - 1 and -2**65 falls below -2**63: a result of |r| >= 2**65 is beyond either way.
constexpr long long BEYOND_BITS = 65;

}  // namespace

bool grows_beyond(Growing operation, nb::handle x, nb::handle y) {
    if (!PyLong_Check(x.ptr()) || !PyLong_Check(y.ptr())) return false;
    int y_overflow = 0, x_overflow = 0;
    const long long amount = read(y, y_overflow);
    if (y_overflow < 0 || amount < 0) return false;
    const long long base = read(x, x_overflow);
    if (x_overflow == 0 && base == 0) return false;
    if (operation == Growing::power) {
        // |x| ** y >= 2 ** ((bits(|x|) - 1) * y); below that bound it has at most twice as many bits.
        if (x_overflow == 0 && (base == 1 || base == -1)) return false;
        if (y_overflow > 0) return true;
        if (x_overflow != 0) return amount >= 2;
        return amount >= BEYOND_BITS || (magnitude_bits(base) - 1) * amount >= BEYOND_BITS;
    }
    // |x| << y >= 2 ** (bits(|x|) - 1 + y).
    if (y_overflow > 0) return true;
    if (x_overflow != 0) return amount >= 1;
    return amount >= BEYOND_BITS || magnitude_bits(base) - 1 + amount >= BEYOND_BITS;
}

bool beyond(nb::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int overflow = 0;
    read(value, overflow);
    if (overflow <= 0) return overflow < 0;
    PyLong_AsUnsignedLongLong(value.ptr());
    if (!PyErr_Occurred()) return false;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return true;
}

nb::object beyond_text(nb::handle subject) {
    return compose({subject, nb::str(" is an integer outside the machine's integers, -2**63 .. 2**64 - 1")});
}

nb::object register_shift(nb::handle amount, Py_ssize_t width) {
    if (!PyLong_Check(amount.ptr())) return nb::borrow(amount);
    int overflow = 0;
    const long long read_amount = read(amount, overflow);
    if (overflow < 0 || (overflow == 0 && read_amount <= width)) return nb::borrow(amount);
    return steal_or_throw(PyLong_FromSsize_t(width));
}

}  // namespace corvane::native::machine_integer
