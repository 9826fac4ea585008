// Definition texts of operations (see class_builder.h): the name, nanobind's
// signature, and the check that the text names the declared parameters.
#include <cctype>
#include <string>
#include <vector>

#include "corvane/native/class_builder.h"

namespace corvane::native::detail {

namespace {

// One entry of a parameter list, with any leading `*` or `**` stripped from the name.
struct TextParameter {
    std::string name;
    std::string default_text;  // empty when the parameter has no default
    std::string annotation;    // empty when it has none
};

// Only spaces, tabs and newlines are stripped. Text that is all whitespace gives an empty string.
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\n");
    return text.substr(begin, end - begin + 1);
}

// The parameters between the parentheses that open at `open`: split at the
// commas outside brackets and quotes; the markers "/" and "*" are left out.
std::vector<TextParameter> text_parameters(const std::string& text, size_t open) {
    std::vector<TextParameter> parameters;
    std::vector<std::string> pieces;
    std::string piece;
    int depth = 0;
    char quote = 0;
    // The scan stops at the first closing bracket at depth zero, which closes the list itself. The
    // result annotation after it is never read.
    for (size_t i = open + 1; i < text.size(); ++i) {
        char c = text[i];
        // Inside quotes, brackets and commas count as ordinary text until the same quote character
        // appears again.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) {
            pieces.push_back(piece);
            piece.clear();
            // The separating comma is skipped so it does not start the next piece.
            continue;
        }
        piece += c;
    }
    // For "()" nothing is pushed, so there are no parameters. The final piece is still kept when
    // earlier commas were seen.
    if (!trimmed(piece).empty() || !pieces.empty()) pieces.push_back(piece);
    for (const std::string& raw : pieces) {
        std::string entry = trimmed(raw);
        if (entry == "/" || entry == "*") continue;
        // For "**kwargs: int", `start` is 2 and `stop` halts at ':', giving the name "kwargs".
        size_t start = entry.find_first_not_of('*');
        size_t stop = start;
        while (stop < entry.size() && (std::isalnum(static_cast<unsigned char>(entry[stop])) || entry[stop] == '_'))
            ++stop;
        TextParameter parameter{entry.substr(start, stop - start), {}, {}};
        // A default follows the first '=' outside brackets (annotations hold none).
        int level = 0;
        size_t end_of_annotation = entry.size();
        // Given "x: dict[str, int] = {}", the '=' is found at level 0, so the default is "{}" and
        // the annotation is "dict[str, int]".
        for (size_t i = stop; i < entry.size(); ++i) {
            char c = entry[i];
            if (c == '(' || c == '[' || c == '{') ++level;
            else if (c == ')' || c == ']' || c == '}') --level;
            else if (c == '=' && level == 0) {
                parameter.default_text = trimmed(entry.substr(i + 1));
                end_of_annotation = i;
                break;
            }
        }
        // `head` is the text between the name and the default; a leading ':' marks the annotation.
        std::string head = trimmed(entry.substr(stop, end_of_annotation - stop));
        if (!head.empty() && head[0] == ':') parameter.annotation = trimmed(head.substr(1));
        parameters.push_back(parameter);
    }
    return parameters;
}

[[noreturn]] void refuse(const char* text, const std::string& reason) {
    // The Python error is set first, so the thrown `nb::python_error` carries it out as the
    // RuntimeError.
    PyErr_Format(PyExc_RuntimeError, "definition '%s': %s", text, reason.c_str());
    throw nb::python_error();
}

}  // namespace

// With no '(' the result is empty. With `bound`, a list that is empty anyway is not an error here,
// unlike in `Definition`.
std::vector<WrittenParameter> definition_parameters(const char* text, bool bound) {
    std::string definition(text);
    size_t open = definition.find('(');
    std::vector<WrittenParameter> result;
    if (open == std::string::npos) return result;
    std::vector<TextParameter> parameters = text_parameters(definition, open);
    for (size_t i = bound ? 1 : 0; i < parameters.size(); ++i)
        result.push_back({parameters[i].name, parameters[i].annotation, parameters[i].default_text});
    return result;
}

Definition::Definition(const char* text, const std::vector<DeclaredParameter>& declared, bool bound) {
    std::string definition(text);
    size_t open = definition.find('(');
    if (open == std::string::npos) {
        // A bare name is taken untrimmed, leaving `signature` empty and skipping every check.
        name = definition;
        return;
    }
    name = trimmed(definition.substr(0, open));
    // For example, "compile(self, code: str) -> CompilationResult" becomes "def compile(self,
    // code: str) -> CompilationResult".
    signature = "def " + definition;

    std::vector<TextParameter> parameters = text_parameters(definition, open);
    if (bound) {
        if (parameters.empty()) refuse(text, "the first parameter must be the bound instance");
        parameters.erase(parameters.begin());
    }
    // Parameters without declarations (positional only) cannot be compared.
    if (declared.empty()) return;
    if (parameters.size() != declared.size())
        refuse(text, "it names " + std::to_string(parameters.size()) + " parameters, but " +
                         std::to_string(declared.size()) + " are declared");
    for (size_t i = 0; i < parameters.size(); ++i) {
        const TextParameter& written = parameters[i];
        const DeclaredParameter& given = declared[i];
        // Positions count from one after the bound parameter.
        if (written.name != given.name)
            refuse(text, "parameter " + std::to_string(i + 1) + " is declared as '" + given.name + "'");
        // Either both the text and the declaration give a default, or neither does.
        if (written.default_text.empty() != (given.default_value == nullptr))
            refuse(text, "the default of '" + written.name + "' differs from its declaration");
        // A written "..." accepts any declared value. Otherwise the text must equal the value's
        // repr exactly, so a declared "x" must be written 'x'.
        if (given.default_value && written.default_text != "...") {
            nb::str shown_text = repr_of(given.default_value);
            const char* shown_chars = PyUnicode_AsUTF8(shown_text.ptr());
            // A null result comes with a Python error already set, so rethrowing it preserves the
            // message.
            if (!shown_chars) throw nb::python_error();
            std::string shown(shown_chars);
            if (shown != written.default_text)
                refuse(text, "the default of '" + written.name + "' is declared as " + shown);
        }
    }
}

}  // namespace corvane::native::detail
