/*
 * Sorts the argument text that follows the program name into one action and splits the file-send
 * form into a file and a destination number. ClassifyCommandLine looks only at the start of the
 * trimmed text. It walks the option table in order and stops at the first match.
 * ParseFileSendArguments and IsUnattended split the text with the same tokenizer. The file-send
 * split uses the same IsOptionWord test, so a word skipped as an option there is the same kind of
 * word that classification takes as an option. JoinArguments builds the one line these functions
 * read from argv.
 */
#include "client/app/command_line.h"

#include <string>
#include <vector>

#include "base/text/control.h"
#include "common/cpp/textutil.h"

namespace kd::client {
namespace {

struct Option {
    const char* name;  // without its dash or slash
    CommandAction action;
    bool wholeWord;  // changes the machine: only the word itself, never a longer one
};

// The order is the matching order: longer names that share a start come first.
constexpr Option kOptions[] = {
    {"url", CommandAction::Url, false},      {"e", CommandAction::Stop, false},
    {"i", CommandAction::Install, true},     {"u", CommandAction::Uninstall, true},
    {"addtsp", CommandAction::AddTsp, true}, {"remtsp", CommandAction::RemTsp, true},
    {"spool", CommandAction::Spool, false},  {"discover", CommandAction::Discover, false},
};

// An empty word is quoted as well, so it comes back as an empty word when the line is split again;
// "my file.pdf" becomes "\"my file.pdf\"" and a word holding a double quote is wrapped in single
// quotes instead.
std::string QuoteWord(std::string_view word) {
    bool plain = !word.empty() && word.find_first_of(" \t\"'") == std::string_view::npos;
    if (plain) return std::string(word);
    char q = word.find('"') == std::string_view::npos ? '"' : '\'';
    return q + std::string(word) + q;
}

// "-x", and "/x" when that holds no further slash: a path here starts with a slash too.
bool IsOptionWord(std::string_view word) {
    if (word.empty()) return false;
    if (word[0] == '-') return true;
    return word[0] == '/' && word.find('/', 1) == std::string_view::npos;
}

}  // namespace

std::string JoinArguments(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        // A null argv entry becomes an empty word rather than being dropped, so the later words
        // keep their positions.
        line += QuoteWord(argv[i] ? argv[i] : "");
    }
    return line;
}

CommandAction ClassifyCommandLine(std::string_view args) {
    std::string_view text = Trim(args);
    if (text.empty()) return CommandAction::Normal;
    char lead = text[0];
    if (lead == '/') {
        // Only the first word decides, so "/home/a.pdf 0301234" is a file to send even though it
        // starts with a slash.
        if (!IsOptionWord(text.substr(0, text.find_first_of(" \t"))))
            return CommandAction::FileSend;
    } else if (lead != '-') {
        return CommandAction::FileSend;
    }
    std::string_view rest = text.substr(1);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    // StartsWithNoCase compares the whole rest, not only the first word: "-example" matches "e"
    // and is a stop. For "-info", "url" and "e" fail, "i" matches the start, the word "info" is
    // not "i", so the loop returns Refused there and never reaches the later entries.
    for (const Option& o : kOptions) {
        if (!StartsWithNoCase(rest, o.name)) continue;
        if (!o.wholeWord) return o.action;
        if (EqualsNoCase(word, o.name)) return o.action;
        // "-info" is not "-i": a command that changes the machine is never guessed from a
        // longer word. The caller shows the usage text.
        return CommandAction::Refused;
    }
    // A dash or lone-slash word that no option starts, such as "-x a.pdf", is also a file send;
    // the parser then skips "-x".
    return CommandAction::FileSend;
}

FileSendWords ParseFileSendArguments(std::string_view args, std::string& file, std::string& number,
                                     std::string* why) {
    file.clear();
    number.clear();
    if (why) why->clear();
    int taken = 0;
    // Option words are skipped wherever they stand: "a.pdf -q 0301234 extra" gives the file
    // "a.pdf" and the number "0301234", and the loop stops at "extra".
    for (std::string& word : Tokenize(args, " \t")) {
        if (IsOptionWord(word)) continue;
        if (taken == 0)
            file = std::move(word);
        else if (taken == 1)
            number = std::move(word);
        else
            break;
        ++taken;
    }
    if (taken == 0) return FileSendWords::Usage;
    // The path is checked first and the number only when the path passes, so *why always names
    // exactly one problem.
    std::string problem = FileSendPathProblem(file);
    if (problem.empty()) {
        kd::fax::NumberProblem refused = kd::fax::NumberProblem::None;
        if (!kd::fax::FaxNumber::Check(number, &refused))
            problem = kd::fax::GermanNumberProblem(refused, number);
    }
    if (problem.empty()) return FileSendWords::Ok;
    if (why) *why = std::move(problem);
    return FileSendWords::Invalid;
}

std::string FileSendPathProblem(std::string_view path) {
    // The size is counted in bytes, so a path of 4096 bytes is refused while one of 4095 passes.
    if (path.size() > kMaxFileSendPath)
        return "Der Pfad der angegebenen Datei ist zu lang: " + std::to_string(path.size()) +
               " Bytes, erlaubt sind höchstens " + std::to_string(kMaxFileSendPath) + ".";
    if (kd::text::HasControlCharacter(path))
        return "Der Pfad der angegebenen Datei enthält ein Steuerzeichen (etwa einen "
               "Zeilenumbruch oder Tabulator).";
    return {};
}

bool IsUnattended(std::string_view args) {
    std::vector<std::string> words = Tokenize(args, " \t");
    // Counting starts at the second word, so the command word itself is never taken for the flag:
    // "-i --unattended" is true and "--unattended" alone is false.
    for (size_t i = 1; i < words.size(); ++i)
        if (EqualsNoCase(words[i], "--unattended")) return true;
    return false;
}

const char* CommandActionName(CommandAction action) {
    switch (action) {
        case CommandAction::Url:
            return "url";
        case CommandAction::Stop:
            return "stop";
        case CommandAction::Install:
            return "install";
        case CommandAction::Uninstall:
            return "uninstall";
        case CommandAction::AddTsp:
            return "addtsp";
        case CommandAction::RemTsp:
            return "remtsp";
        case CommandAction::Spool:
            return "spool";
        case CommandAction::Discover:
            return "discover";
        case CommandAction::Normal:
            return "normal";
        case CommandAction::FileSend:
            return "file-send";
        case CommandAction::Refused:
            return "refused";
    }
    // Reached only for a value outside the enumerators, since the switch returns for every named
    // one.
    return "?";
}

}  // namespace kd::client
