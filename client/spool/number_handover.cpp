/*
 * Gives a new job a destination number from a hand-over file left by another program. Candidates
 * lists the file paths the option bits enable, TakeHandOverNumber claims the first one present by
 * renaming it, then reads and deletes it, and HandOverNumber cuts its first line down to the
 * number. ApplyNewJobNumberRules puts that number into a job that has none and handles a "?" in
 * it.
 */
#include "client/spool/number_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::spool {
namespace {

constexpr size_t kLineBytes = 63;
constexpr size_t kNumberBytes = 31;
constexpr std::string_view kNumberChars = "0123456789 +-#*()[]/?";

// With both option bits set there are five paths in this order; the first one that can be claimed
// wins.
std::vector<std::string> Candidates(uint32_t options) {
    std::vector<std::string> out;
    const std::string data = kd::sys::UserDataHome();
    if (options & kClientNumberFiles) {
        for (const char* name :
             {"nummer.txt", "number.txt", "spool/nummer.txt", "spool/number.txt"})
            out.push_back(kd::sys::JoinPath(data, std::string("KELDORA/") + name));
    }
    if (options & kClientQuestionMark)
        out.push_back(kd::sys::JoinPath(data, "Shamrock/capifax.nxt"));
    return out;
}

}  // namespace

std::string HandOverNumber(std::string_view line) {
    // Example: "  +49 (30) 123?x" gives "+49 (30) 123?": leading blanks go, and the scan stops at
    // 'x'.
    line = line.substr(0, kLineBytes);
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    std::string out;
    for (; i < line.size() && out.size() < kNumberBytes; ++i) {
        if (kNumberChars.find(line[i]) == std::string_view::npos) break;
        out += line[i];
    }
    return out;
}

bool TakeHandOverNumber(uint32_t clientOptions, std::string& number) {
    number.clear();
    for (const std::string& path : Candidates(clientOptions)) {
        // Claim the file first: the administration process scans the same folder and must not
        // take the same number for another job.
        std::string claimed = path + ".taken." + std::to_string(getpid());
        // Fails when the file is absent or another process has just claimed it; the next candidate
        // is then tried.
        if (rename(path.c_str(), claimed.c_str()) != 0) continue;
        std::string text;
        bool read = kd::sys::ReadWholeFile(claimed, text, 4096);
        // The claimed file is deleted even when it could not be read, so its content is never used
        // twice.
        unlink(claimed.c_str());
        if (!read || text.empty()) continue;
        std::string_view first(text);
        first = first.substr(0, first.find('\n'));
        number = HandOverNumber(first);
        LogPrintf("number hand-over file %s: \"%s\"", path.c_str(), number.c_str());
        return true;
    }
    return false;
}

bool ApplyNewJobNumberRules(uint32_t clientOptions, SpoolJob& job) {
    bool changed = false;
    if (job.nmbr.empty()) {
        std::string number;
        if (TakeHandOverNumber(clientOptions, number) && !number.empty()) {
            job.nmbr = number;
            changed = true;
        }
    }
    if (clientOptions & kClientQuestionMark) {
        // This also cuts a number the job already had, e.g. "0301234?" becomes "0301234".
        size_t q = job.nmbr.find('?');
        if (q != std::string::npos) {
            job.nmbr.resize(q);
            job.odlg = kDialogAsk;
            changed = true;
        }
    }
    return changed;
}

}  // namespace kd::spool
