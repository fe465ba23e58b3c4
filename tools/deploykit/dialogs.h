// The questions and messages of deploykit: Qt dialogs (the program deploykit-dialog beside the
// library) when there is a display, the terminal otherwise or when no dialog could be shown (the
// prompt on standard error, the answer from standard input).
#pragma once

#include <string>

namespace kd::deploykit {

enum class Icon { None, Information, Question, Warning, Error };

// True for yes. Without a display and without an answer (no input) the answer is no.
bool AskYesNo(const std::string& caption, const std::string& question);
// Shows the message with an OK button; returns 1 when it was shown (OK), 0 when it could not be.
int ShowMessage(const std::string& caption, const std::string& text, Icon icon);

}  // namespace kd::deploykit
