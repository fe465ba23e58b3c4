/*
 * Builds a fake xdg-email shell script in folder/bin that appends each argument it gets,
 * NUL-terminated, to a record file. A test puts bin first on PATH of the process under test, lets
 * it run, then reads the exact argument list back with Recorded. The script appends, so a record
 * spans every call until Forget deletes it. MachineProgram and CheckPdf locate real tools on PATH,
 * with qpdf used to validate PDFs.
 */
#include "tests/client/mail_standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

MailStandIn::MailStandIn(const std::string& folder)
    : bin_(kd::sys::JoinPath(folder, "bin")), record_(kd::sys::JoinPath(folder, "xdg-email.args")) {
    kd::sys::MakeDirs(bin_);
}

bool MailStandIn::Install(int exitCode) {
    // Every argument as it arrived, each ended by a NUL: quotes, blanks and dashes stay visible.
    const std::string script = kd::sys::JoinPath(bin_, "xdg-email");
    // The script appends with >>, so several calls pile up in one record until Forget removes it.
    WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + record_ +
                          "'; done\nexit " + std::to_string(exitCode) + "\n");
    return chmod(script.c_str(), 0755) == 0;
}

std::string MailStandIn::PathWithStandIn(const std::string& path) const {
    // An empty PATH yields bin_ alone and no trailing colon, which would otherwise add the current
    // directory to the search.
    return path.empty() ? bin_ : bin_ + ":" + path;
}

std::vector<std::string> MailStandIn::Recorded() const {
    std::vector<std::string> args;
    if (!FileExists(record_)) return args;
    std::string cur;
    // Bytes after the last NUL are dropped, so a write cut short never shows up as an argument.
    for (char c : ReadFile(record_)) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return args;
}

void MailStandIn::Forget() const {
    unlink(record_.c_str());
}

std::string MachineProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With PATH unset, only /usr/bin is searched.
    for (const std::string& dir : Tokenize(path ? path : "/usr/bin", ":")) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

RunResult CheckPdf(const std::string& pdf) {
    const std::string qpdf = MachineProgram("qpdf");
    // Without qpdf, nothing is run; the returned result's err names the missing package.
    if (qpdf.empty()) {
        RunResult missing;
        missing.err = "qpdf is missing (Debian package qpdf)";
        return missing;
    }
    return Run(qpdf, {"--check", pdf});
}

}  // namespace kd::test
