// The subcommands of faxdoc. Each one lives in its own file and registers itself:
//
//   static const FaxdocCommand kPdf{"pdf", RunPdf};
//
// `run` gets the arguments after the subcommand's name and returns the exit code: 0 done,
// 1 the document could not be read or the output not written (with a message on standard
// error), 2 a usage error (return UsageError(...)).
#pragma once

#include <string>

struct FaxdocCommand {
    using Run = int (*)(int argc, char** argv);
    FaxdocCommand(const char* name, Run run);

    const char* name;
    Run run;
    const FaxdocCommand* next;  // the registry: a list built before main runs
};

// Prints "faxdoc: <message>" and the usage text to standard error; returns 2.
int UsageError(const std::string& message);
// Prints "faxdoc <command>: <message>" to standard error; returns 1.
int Failure(const char* command, const std::string& message);
