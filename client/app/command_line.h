// The command line of zorvclient: which action the argument text asks for.
#pragma once

#include <string>
#include <string_view>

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

// The file-send form's words: the argument text split at blanks (quoted words kept together),
// option words skipped (a dash word, or a slash word without a further slash as above); the
// first remaining word is the file, the second the destination number, the rest is ignored.
// False when no file word is left: the caller then shows the full usage text.
bool ParseFileSendArguments(std::string_view args, std::string& file, std::string& number);

// True when a word after the first is "--unattended" (any case): "-i" and "-u" for an installer
// with nobody at the screen, such as a package's maintainer scripts.
bool IsUnattended(std::string_view args);

// A short English name for logs and test output ("url", "stop", ...).
const char* CommandActionName(CommandAction action);

}  // namespace kd::client
