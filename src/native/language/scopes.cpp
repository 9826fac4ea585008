/*
 * Keeps a scoped symbol table for a transformer's walk over a syntax tree. `symbols_` is one flat
 * stack of symbols, `frames_` records where each open scope starts in it, and `index_` maps a
 * name's text to the positions declaring it in ascending order. Lookups scan a name's positions
 * newest first, and inside a gate body, `visible` hides every outer symbol except program-level
 * constants and gates. `Frame` pushes a scope and pops it on close or destruction, and only a
 * close notifies `closing_`. `scoped_generic_visit` opens a frame for each block field that
 * `block_fields` lists and declares the loop variables or gate parameters that `block_symbols`
 * gives.
 */
#include "corvane/native/language/scopes.h"

#include "corvane/native/language/ast.h"
#include "corvane/native/python.h"
#include "corvane/native/tree_walk.h"

namespace corvane::native::language {

namespace {

// The text of a name, for the index; empty for a name that is no str.
bool text_of_name(nb::handle name, std::string_view& text) {
    // Returns false, not an empty view, for a name that is no str. The view points into the str's
    // own UTF-8 buffer, so it stays valid only while that str object lives.
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!data) throw nb::python_error();
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// Whether a field name is the interned `name`: the same object, or equal text.
bool same_text(nb::handle field, nb::handle name) {
    // Identity is the fast path for interned field names; equal text covers a field name that is a
    // different str object.
    if (field.is(name)) return true;
    return PyUnicode_Check(field.ptr()) && PyUnicode_Compare(field.ptr(), name.ptr()) == 0;
}

bool seen_from_gate_body(const Symbol& symbol) {
    return symbol.kind == SymbolKind::constant || symbol.kind == SymbolKind::gate;
}

}  // namespace

SymbolKind classical_kind(const Type& type) {
    // Arrays are tested before bit registers; anything else is a plain variable.
    if (type.is_array()) return SymbolKind::array;
    if (type.is_bit_register()) return SymbolKind::bit_register;
    return SymbolKind::variable;
}

// Only the four declaration classes, matched exactly, declare a symbol. A qubit declaration names
// its symbol in the `qubit` field and has no type. A constant declaration overrides the kind taken
// from the type. For an io declaration, the keyword "input" gives an input, and any other keyword
// gives an output.
bool declared_symbol(nb::handle declaration, Symbol& symbol) {
    const Ast& a = ast();
    PyTypeObject* kind = Py_TYPE(declaration.ptr());
    const bool classical = kind == a.classical_declaration, constant = kind == a.constant_declaration,
               io = kind == a.io_declaration, qubits = kind == a.qubit_declaration;
    if (!classical && !constant && !io && !qubits) return false;
    nb::object identifier = get_attr(declaration, qubits ? interned<"qubit">() : interned<"identifier">());
    if (!is_exactly(identifier, a.identifier)) return false;
    nb::object name = get_attr(identifier, interned<"name">());
    if (!PyUnicode_Check(name.ptr())) return false;
    if (qubits) {
        symbol = Symbol{std::move(name), SymbolKind::qubit_register, Type{}, {}, {}};
        return true;
    }
    const Type type = Type::declared(get_attr(declaration, interned<"type">()));
    SymbolKind symbol_kind = classical_kind(type);
    if (constant) symbol_kind = SymbolKind::constant;
    if (io) {
        nb::object keyword = get_attr(get_attr(declaration, interned<"io_identifier">()), interned<"name">());
        symbol_kind = PyUnicode_Check(keyword.ptr()) && PyUnicode_CompareWithASCIIString(keyword.ptr(), "input") == 0
                          ? SymbolKind::input
                          : SymbolKind::output;
    }
    symbol = Symbol{std::move(name), symbol_kind, type, {}, {}};
    return true;
}

// Frame 0 is always the program frame; `frame_of` and `find_global` rely on it being there.
Scopes::Scopes() { push(FrameKind::program); }

std::size_t Scopes::frame_of(std::size_t position) const {
    // Scans from the innermost frame down to the first frame starting at or before `position`.
    // With frames starting at 0, 3 and 7, position 5 lies in frame 1.
    std::size_t frame = frames_.size() - 1;
    while (frame > 0 && frames_[frame].first > position) --frame;
    return frame;
}

// Inside a gate's body, only the frames from the innermost body on are in
// view, and the program's own constants and gates.
bool Scopes::visible(std::size_t position) const {
    if (gate_bodies_ == 0) return true;
    // When gate_bodies_ is non-zero, some frame is a gate body, so this downward scan always stops
    // at the innermost one.
    std::size_t body = frames_.size() - 1;
    while (frames_[body].kind != FrameKind::gate_body) --body;
    if (position >= frames_[body].first) return true;
    return frame_of(position) == 0 && seen_from_gate_body(symbols_[position]);
}

const std::vector<std::size_t>* Scopes::positions_of(nb::handle name) const {
    std::string_view text;
    if (!text_of_name(name, text)) return nullptr;
    auto found = index_.find(text);
    // A name that is no str, that was never declared, or whose last declaration was popped gives
    // null.
    return found == index_.end() || found->second.empty() ? nullptr : &found->second;
}

const Symbol* Scopes::find(nb::handle name) const {
    const std::vector<std::size_t>* positions = positions_of(name);
    if (!positions) return nullptr;
    // Positions ascend, so walking them backwards lets an inner declaration shadow an outer one.
    for (auto it = positions->rbegin(); it != positions->rend(); ++it)
        if (visible(*it)) return &symbols_[*it];
    return nullptr;
}

Symbol* Scopes::find(nb::handle name) {
    // The const_cast is sound because `this` is itself non-const.
    return const_cast<Symbol*>(static_cast<const Scopes*>(this)->find(name));
}

const Symbol* Scopes::find_here(nb::handle name) const {
    const std::vector<std::size_t>* positions = positions_of(name);
    if (!positions) return nullptr;
    // Only the newest declaration of the name is checked; it belongs to the current frame if it
    // sits at or after that frame's start.
    const std::size_t position = positions->back();
    return position >= frames_.back().first ? &symbols_[position] : nullptr;
}

Symbol* Scopes::find_here(nb::handle name) {
    return const_cast<Symbol*>(static_cast<const Scopes*>(this)->find_here(name));
}

const Symbol* Scopes::find_global(nb::handle name) const {
    const std::vector<std::size_t>* positions = positions_of(name);
    if (!positions) return nullptr;
    // The oldest declaration counts only if it is in the program frame, so a name declared solely
    // in inner scopes has no global symbol.
    const std::size_t position = positions->front();
    return frame_of(position) == 0 ? &symbols_[position] : nullptr;
}

Symbol& Scopes::declare(Symbol symbol) {
    // Redeclaring in the same frame replaces the symbol in place: its position and index entry
    // stay, and no second entry is made.
    if (Symbol* here = find_here(symbol.name)) {
        // The name keeps its first text object: the index views it.
        nb::object name = std::move(here->name);
        *here = std::move(symbol);
        here->name = std::move(name);
        return *here;
    }
    std::string_view text;
    // A non-str name is refused before anything is stored, so every stored name is a str, as `pop`
    // assumes.
    if (!text_of_name(symbol.name, text)) {
        PyErr_SetString(PyExc_TypeError, "a declared name must be a str");
        throw nb::python_error();
    }
    symbols_.push_back(std::move(symbol));
    Symbol& stored = symbols_.back();
    // The key must view the buffer of the str the vector now holds. That buffer belongs to the str
    // object, so it survives the vector reallocating, since only the handle moves.
    text_of_name(stored.name, text);
    // An existing key is reused, so the new position is appended after the name's outer
    // declarations.
    auto [entry, fresh] = index_.try_emplace(text);
    entry->second.push_back(symbols_.size() - 1);
    return stored;
}

std::vector<const Symbol*> Scopes::innermost_symbols() const {
    std::vector<const Symbol*> symbols;
    // The pointers stay valid only until `symbols_` next grows or shrinks.
    for (std::size_t i = frames_.back().first; i < symbols_.size(); ++i) symbols.push_back(&symbols_[i]);
    return symbols;
}

void Scopes::push(FrameKind kind) {
    frames_.push_back(FrameState{kind, symbols_.size()});
    if (kind == FrameKind::gate_body) ++gate_bodies_;
}

// The popped symbols are the highest positions, so each one's index entry is the last in its list,
// and pop_back removes exactly it. Once the frame is gone, closing_ gets each symbol in
// declaration order, with the symbol that `find` now gives for its name (the one it shadowed, or
// null).
void Scopes::pop(bool notify) {
    const FrameState frame = frames_.back();
    frames_.pop_back();
    if (frame.kind == FrameKind::gate_body) --gate_bodies_;
    // The frame leaves the model whole before any closing call runs, so that
    // a call that raises leaves it consistent.
    std::vector<Symbol> left;
    while (symbols_.size() > frame.first) {
        Symbol leaving = std::move(symbols_.back());
        symbols_.pop_back();
        std::string_view text;
        text_of_name(leaving.name, text);  // every stored name is a str
        auto found = index_.find(text);
        if (found != index_.end()) {
            found->second.pop_back();
            if (found->second.empty()) index_.erase(found);
        }
        left.push_back(std::move(leaving));
    }
    if (!notify || !closing_) return;
    for (auto it = left.rbegin(); it != left.rend(); ++it) closing_(*it, find(it->name));
}

Scopes::Frame::Frame(Scopes& scopes, FrameKind kind) : scopes_(&scopes) { scopes.push(kind); }

// A destroyed Frame pops without notifying. Any raised Python exception is taken aside while
// popping and restored afterwards, so unwinding keeps it.
Scopes::Frame::~Frame() {
    if (!scopes_) return;
    PyObject* pending = PyErr_GetRaisedException();
    scopes_->pop(false);
    PyErr_SetRaisedException(pending);
}

// Clearing `scopes_` first stops the destructor from popping again; if a closing call raises, the
// frame is already popped.
void Scopes::Frame::close() {
    Scopes* scopes = scopes_;
    scopes_ = nullptr;
    scopes->pop(true);
}

// --- the table of blocks ---

namespace {

// Per statement class, the fields whose walk opens a frame of the given kind.
struct BlockTable {
    std::vector<BlockField> branching, loop, box, compound, switch_default, gate;
};

const BlockTable& table() {
    // Built on first use and never freed, so the interned field names it holds live for the whole
    // process.
    static const BlockTable* made = nullptr;  // one per process: only the main interpreter imports the package
    if (made) return *made;
    auto* fresh = new BlockTable();
    auto block = [](const char* field) { return BlockField{intern(field), FrameKind::block}; };
    fresh->branching = {block("if_block"), block("else_block")};
    fresh->loop = {block("block")};
    fresh->box = {block("body")};
    fresh->compound = {block("statements")};
    fresh->switch_default = {block("default")};
    // The gate's body is the only field that opens a gate-body frame; all others open plain
    // blocks.
    fresh->gate = {BlockField{intern("body"), FrameKind::gate_body}};
    made = fresh;
    return *made;
}

}  // namespace

std::span<const BlockField> block_fields(nb::handle node) {
    const Ast& a = ast();
    PyTypeObject* kind = Py_TYPE(node.ptr());
    const BlockTable& t = table();
    // Classes are matched exactly. A node of any other class gets an empty span and opens no
    // frames.
    if (kind == a.branching_statement) return t.branching;
    if (kind == a.while_loop || kind == a.for_in_loop) return t.loop;
    if (kind == a.box) return t.box;
    if (kind == a.compound_statement) return t.compound;
    if (kind == a.switch_statement) return t.switch_default;
    if (kind == a.quantum_gate_definition) return t.gate;
    return {};
}

bool opens_case_blocks(nb::handle node) { return is_exactly(node, ast().switch_statement); }

// The symbols declared on entering a block: a for-in loop's variable with its declared type, or a
// gate's parameters as real scalars and its qubits with no type. An identifier that is not an
// exact Identifier, or whose name is no str, is skipped.
std::vector<Symbol> block_symbols(nb::handle node) {
    const Ast& a = ast();
    std::vector<Symbol> symbols;
    auto add = [&](nb::handle identifier, SymbolKind kind, Type type) {
        if (!is_exactly(identifier, a.identifier)) return;
        nb::object name = get_attr(identifier, interned<"name">());
        if (PyUnicode_Check(name.ptr())) symbols.push_back(Symbol{std::move(name), kind, type, {}, {}});
    };
    if (is_exactly(node, a.for_in_loop)) {
        add(get_attr(node, interned<"identifier">()), SymbolKind::loop_variable,
            Type::declared(get_attr(node, interned<"type">())));
    } else if (is_exactly(node, a.quantum_gate_definition)) {
        for (const char* field : {"arguments", "qubits"}) {
            nb::object items = steal_or_throw(PySequence_List(get_attr(node, nb::handle(intern(field))).ptr()));
            // Of the two fields walked, only "arguments" starts with 'a'.
            const bool parameters = field[0] == 'a';
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
                add(PyList_GET_ITEM(items.ptr(), i), parameters ? SymbolKind::gate_parameter : SymbolKind::gate_qubit,
                    parameters ? Type::scalar(Base::real) : Type{});
        }
    }
    return symbols;
}

namespace {

// The fields that name what a statement declares, by its exact class.
std::span<const nb::handle> declared_name_fields(nb::handle node) {
    struct Table {
        std::vector<nb::handle> identifier, qubit, gate;
    };
    static const Table* made = nullptr;  // one per process: only the main interpreter imports the package
    if (!made) {
        auto* fresh = new Table();
        fresh->identifier = {intern("identifier")};
        fresh->qubit = {intern("qubit")};
        fresh->gate = {intern("name"), intern("arguments"), intern("qubits")};
        made = fresh;
    }
    const Ast& a = ast();
    PyTypeObject* kind = Py_TYPE(node.ptr());
    if (kind == a.classical_declaration || kind == a.constant_declaration || kind == a.io_declaration ||
        kind == a.for_in_loop)
        return made->identifier;
    if (kind == a.qubit_declaration) return made->qubit;
    if (kind == a.quantum_gate_definition) return made->gate;
    return {};
}

}  // namespace

bool declares_names(nb::handle node) { return !declared_name_fields(node).empty(); }

bool names_declared(nb::handle node, nb::handle field) {
    for (nb::handle name : declared_name_fields(node))
        if (same_text(field, name)) return true;
    return false;
}

// An empty WalkedFields lets every field be walked.
nb::object scoped_generic_visit(Scopes& scopes, nb::handle self, nb::handle node, nb::handle context) {
    return scoped_generic_visit(scopes, self, node, context, WalkedFields());
}

nb::object scoped_generic_visit(Scopes& scopes, nb::handle self, nb::handle node, nb::handle context,
                                const WalkedFields& walked) {
    std::span<const BlockField> blocks = block_fields(node);
    // A node that opens no blocks, with no field filter, takes the plain generic visit with no
    // callback.
    if (blocks.empty() && !walked) return tree::transformer_generic_visit(self, node, context);
    return tree::transformer_generic_visit(self, node, context, [&](nb::handle field, const tree::FieldWalk& walk) {
        // A field the filter rejects is neither walked nor scoped.
        if (walked && !walked(field)) return;
        for (const BlockField& block : blocks) {
            if (!same_text(field, block.field)) continue;
            // Each block field gets its own frame holding a fresh set of block symbols. If the
            // walk raises, the Frame's destructor pops the frame without notifying `closing_`.
            Scopes::Frame frame(scopes, block.kind);
            for (Symbol& symbol : block_symbols(node)) scopes.declare(std::move(symbol));
            walk();
            frame.close();
            return;
        }
        walk();
    });
}

}  // namespace corvane::native::language
