// Which declaration a name means: one model of OpenQASM's scopes for every
// step that reads names.
//
// `Scopes` is a stack of frames of symbols, the program's own frame at the
// bottom. A name declared in a frame hides the symbols of its name in the
// frames below until its frame closes; then the name means the outer symbol
// again, or nothing. A gate's body is a frame that sees only its own names
// (its parameters and qubits, and what its statements declare) and the
// constants and gates of the program's own frame, not the program's
// variables. Which statements open frames, and for which of their fields, is
// one table (`block_fields`); a step that walks the tree lets the walk open
// and close the frames (`scoped_generic_visit`, or a `Frame` of its own
// around a block it walks itself), and only declares and looks up.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/native/language/step_state.h"
#include "corvane/native/language/types.h"

namespace corvane::native::language {

namespace nb = nanobind;

enum class SymbolKind : std::uint8_t {
    variable,
    constant,
    input,
    output,
    loop_variable,
    array,
    bit_register,
    qubit_register,
    gate,
    gate_parameter,
    gate_qubit,
};

struct Symbol {
    nb::object name;  // a str
    SymbolKind kind = SymbolKind::variable;
    Type type;
    // A constant's value (a literal or an expression node) where it is
    // known; empty otherwise.
    nb::object value;
    // What the step keeps with the name: the lowering's vyr variable, the
    // text of what a declaration made of the name, ... Empty for none.
    nb::object data;

    // A classical value of the program: a variable, an input, an output, a
    // loop variable, an array or a bit register.
    bool is_classical_variable() const {
        switch (kind) {
            case SymbolKind::variable:
            case SymbolKind::input:
            case SymbolKind::output:
            case SymbolKind::loop_variable:
            case SymbolKind::array:
            case SymbolKind::bit_register: return true;
            default: return false;
        }
    }
};

// The kind of symbol that a classical declaration of `type` makes.
SymbolKind classical_kind(const Type& type);

// The symbol that a declaration statement makes of its name: a classical
// declaration's variable, array or bit register, an input or an output, a
// constant (without its value), a qubit register. False, leaving `symbol`
// as it is, for any other node and for a declaration whose name is no plain
// identifier.
bool declared_symbol(nb::handle declaration, Symbol& symbol);

enum class FrameKind : std::uint8_t {
    program,    // the program's own scope
    block,      // an if or else body, a loop body, a box, a braced block, a case body
    gate_body,  // a gate's body: its own names, and the program's constants and gates
};

class Scopes {
public:
    Scopes();
    Scopes(const Scopes&) = delete;
    Scopes& operator=(const Scopes&) = delete;

    // The symbol that `name` means here, or null: the innermost declaration
    // of the frames in view. Null for a name that is no str. The pointer is
    // good until the next declaration or the close of its frame.
    const Symbol* find(nb::handle name) const;
    Symbol* find(nb::handle name);

    // The symbol that the innermost frame declares under `name`, or null.
    const Symbol* find_here(nb::handle name) const;
    Symbol* find_here(nb::handle name);

    // The symbol of the program's own frame under `name`, or null.
    const Symbol* find_global(nb::handle name) const;

    // Declares `symbol` in the innermost frame. A symbol of its name that
    // the frame declared already is replaced in place. Returns the symbol as
    // stored.
    Symbol& declare(Symbol symbol);

    // The number of open frames, the program's own included.
    std::size_t depth() const { return frames_.size(); }
    bool at_program_level() const { return frames_.size() == 1; }
    FrameKind innermost_kind() const { return frames_.back().kind; }
    bool in_gate_body() const { return gate_bodies_ > 0; }

    // The symbols of the innermost frame, in the order of their declarations.
    std::vector<const Symbol*> innermost_symbols() const;

    // Called for each symbol of a frame that closes normally, after it has
    // left the view: `revealed` is the symbol that its name means again, or
    // null. A frame left by an error closes without calls.
    using Closing = std::function<void(const Symbol& leaving, const Symbol* revealed)>;
    void on_close(Closing closing) { closing_ = std::move(closing); }

    // An open frame, for as long as the guard lives. `close()` ends it
    // normally (with the closing calls, which may raise); a guard destroyed
    // without it, as an error passes, drops the frame silently.
    class Frame {
    public:
        Frame(Scopes& scopes, FrameKind kind);
        ~Frame();
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;
        void close();

    private:
        Scopes* scopes_;
    };

private:
    struct FrameState {
        FrameKind kind;
        std::size_t first;  // position of its first symbol in `symbols_`
    };

    void push(FrameKind kind);
    void pop(bool notify);
    bool visible(std::size_t position) const;
    // The positions in `symbols_` of the symbols of `name`, innermost last;
    // null for a name that no open frame declares, and for one that is no str.
    const std::vector<std::size_t>* positions_of(nb::handle name) const;
    std::size_t frame_of(std::size_t position) const;

    std::deque<Symbol> symbols_;
    std::vector<FrameState> frames_;
    // Name -> the positions of its symbols in `symbols_`, innermost last.
    // Keys view the UTF-8 text of the first symbol of the name that is
    // still declared, which the symbol keeps alive.
    std::unordered_map<std::string_view, std::vector<std::size_t>> index_;
    std::size_t gate_bodies_ = 0;
    Closing closing_;
};

// `body()` in a frame of `kind` that closes normally when the body returns.
template <typename Body>
void in_frame(Scopes& scopes, FrameKind kind, Body&& body) {
    Scopes::Frame frame(scopes, kind);
    body();
    frame.close();
}

// A field of a statement that holds a block of its own.
struct BlockField {
    nb::handle field;  // interned field name
    FrameKind kind;
};

// The fields of `node` that hold blocks, in the order of the node's fields:
// an if statement's `if_block` and `else_block`, a loop's `block`, a box's
// `body`, a braced block's `statements`, a switch's `default` (its case
// bodies are blocks too; see `opens_case_blocks`) and a gate definition's
// `body`. Empty for any other node. The statement is told by its exact class.
std::span<const BlockField> block_fields(nb::handle node);

// Whether `node` is a switch, whose cases' bodies are blocks of their own.
bool opens_case_blocks(nb::handle node);

// The names that a statement declares for its blocks, as symbols: a for
// loop's variable, a gate definition's parameters and qubits. Empty for any
// other statement.
std::vector<Symbol> block_symbols(nb::handle node);

// Whether `field` of `node` names what the statement declares rather than
// using a name: a declaration's identifier (a qubit declaration's `qubit`), a
// for loop's variable, a gate definition's name, parameters and qubits. The
// statement is told by its exact class; `declares_names` says whether it is
// one that has such fields.
bool declares_names(nb::handle node);
bool names_declared(nb::handle node, nb::handle field);

// The library's transformer walk of `node` (see tree_walk.h), with the
// frames of its blocks opened and closed around them, each declaring the
// statement's `block_symbols` first. For a step's own `generic_visit`.
nb::object scoped_generic_visit(Scopes& scopes, nb::handle self, nb::handle node, nb::handle context);

// The same walk over the fields that `walked(field)` accepts only.
using WalkedFields = std::function<bool(nb::handle field)>;
nb::object scoped_generic_visit(Scopes& scopes, nb::handle self, nb::handle node, nb::handle context,
                                const WalkedFields& walked);

// A step's own `generic_visit` (ClassBuilder::def_generic_visit) that walks as
// the library's transformer does, each block in a frame of the scopes that
// the step's state keeps (`State::scopes`, see step_state.h).
template <typename State>
nb::object scoped_walk(nb::handle self, nb::handle node, nb::handle context) {
    return scoped_generic_visit(state_of<State>(self).scopes, self, node, context);
}

inline constexpr const char* SCOPED_WALK_DEFINITION =
    "generic_visit(self, node: ast.QASMNode, context: typing.Any = None) -> typing.Any";
inline constexpr const char* SCOPED_WALK_DOC = "Walks the children of a node, each block in a scope of its own.";

}  // namespace corvane::native::language
