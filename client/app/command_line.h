// The command line of zorvclient: which action the argument text asks for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/fax/fax_number.h"

namespace kd::client {

enum class CommandAction {
    Url,        // "-url": hand a tel: link to the running instance
    Stop,       // "-e": stop the running instance
    Install,    // "-i": install the providers and the URL protocol, then start normally
    Uninstall,  // "-u": remove them
    AddTsp,     // "-addtsp": register the telephony provider only
    RemTsp,     // "-remtsp": unregister it
    Spool,      // "-spool": the fax administration window without the tray
    Discover,   // "-discover [seconds]": listen for servers and explain the choice, then end
    Normal,     // empty: start into the tray
    FileSend,   // anything else: a file to fax, optionally with a number
    Refused,    // a longer word that starts like a command that changes the machine ("-info")
};

// The argument text that follows the program name, as one line: the words joined by blanks, a
// word holding blanks or quotes wrapped in double quotes (single quotes when it holds double
// ones), so that splitting the line again gives the same words.
std::string JoinArguments(int argc, const char* const* argv);

// The action for an argument text. The start of the whole text is compared without case with
// each option in a fixed order and the first match wins: "-url" before "-u", and any text that
// starts with "-e" is a stop. The commands that change the machine ("-i", "-u", "-addtsp",
// "-remtsp") count only as their whole first word: a longer word that starts like one ("-info",
// "-uninstall") is Refused. Each option also has a slash form ("/url"); a slash form counts only
// when the first word holds no further slash, because here a file's path starts with a slash
// too ("/usr/share/x.pdf" is a file to send, not "/u").
CommandAction ClassifyCommandLine(std::string_view args);

// The longest path the system takes, in bytes (PATH_MAX without its terminating zero), and the
// longest destination number (a fax number's one limit).
inline constexpr size_t kMaxFileSendPath = 4095;
inline constexpr size_t kMaxFileSendNumber = kd::fax::FaxNumber::kMaxBytes;

enum class FileSendWords {
    Ok,
    Usage,    // no file word: the caller shows the full usage text
    Invalid,  // a word the file send cannot take as it is: the reason is in *why
};

// The file-send form's words: the argument text split at blanks (quoted words kept together),
// option words skipped (a dash word, or a slash word without a further slash as above); the
// first remaining word is the file, the second the destination number, the rest is ignored.
// Nothing is cut: a path longer than kMaxFileSendPath, a number longer than kMaxFileSendNumber,
// or a control character in either is Invalid, with a German text for the user in *why.
FileSendWords ParseFileSendArguments(std::string_view args, std::string& file, std::string& number,
                                     std::string* why);

// Why `path` cannot name the file to send (too long, a control character), as a German text for
// the user; empty when it can. For a path made absolute after parsing, too.
std::string FileSendPathProblem(std::string_view path);

// True when a word after the first is "--unattended" (any case): "-i" and "-u" for an installer
// with nobody at the screen, such as a package's maintainer scripts.
bool IsUnattended(std::string_view args);

// A short English name for logs and test output ("url", "stop", ...).
const char* CommandActionName(CommandAction action);

}  // namespace kd::client
