#include "common/fax/job_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/text/control.h"
#include "base/text/utf.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"

namespace kd::fax {
namespace {

// A reader keeps at most this many bytes of a line; "KEY: " and the value share them.
constexpr size_t kLineMax = 259;
constexpr size_t kKeyPrefix = 6;  // four key letters, the colon and the blank
// A file full of unknown lines logs only its first few.
constexpr size_t kMaxUnknownLogged = 8;

struct Key {
    const char* name;
    std::string JobFields::*text;  // a text key, or
    uint32_t JobFields::*number;   // a number key
    size_t width;                  // field width of a text, terminator included
};

// In the order in which the keys are written.
const std::array<Key, 27> kKeys = {{
    {"GUID", &JobFields::guid, nullptr, kGuidWidth},
    {"DCNR", nullptr, &JobFields::dcnr, 0},
    {"DCNM", &JobFields::dcnm, nullptr, kDocumentNameWidth},
    {"CIDX", &JobFields::cidx, nullptr, 32},
    {"FILE", &JobFields::file, nullptr, kFileWidth},
    {"NMBR", &JobFields::nmbr, nullptr, kNumberWidth},
    {"NAME", &JobFields::name, nullptr, kNameWidth},
    {"SUBJ", &JobFields::subj, nullptr, 128},
    {"TSID", &JobFields::tsid, nullptr, 64},
    {"FEML", &JobFields::feml, nullptr, 64},
    {"MAIL", &JobFields::mail, nullptr, 64},
    {"CONF", &JobFields::conf, nullptr, 64},
    {"ODLG", nullptr, &JobFields::odlg, 0},
    {"PRIO", nullptr, &JobFields::prio, 0},
    {"REDL", nullptr, &JobFields::redl, 0},
    {"DATE", nullptr, &JobFields::date, 0},
    {"SEND", nullptr, &JobFields::send, 0},
    {"UPDT", nullptr, &JobFields::updt, 0},
    {"PGNM", nullptr, &JobFields::pgnm, 0},
    {"STAT", nullptr, &JobFields::stat, 0},
    {"TCNT", nullptr, &JobFields::tcnt, 0},
    {"TMAX", nullptr, &JobFields::tmax, 0},
    {"IMAG", &JobFields::imag, nullptr, 260},
    {"CLIP", &JobFields::clip, nullptr, 32},
    {"ASYN", nullptr, &JobFields::asyn, 0},
    {"LCON", nullptr, &JobFields::lcon, 0},
    {"ATMP", nullptr, &JobFields::atmp, 0},
}};

const Key* FindKey(std::string_view name) {
    for (const Key& k : kKeys)
        if (name == k.name) return &k;
    return nullptr;
}

// What a text field keeps of a value: its width minus the terminator, and never more than a
// line holds after its key, so that what is written comes back whole.
size_t FieldMax(size_t width) {
    const size_t byField = width - 1;
    const size_t byLine = kLineMax - kKeyPrefix;
    return byField < byLine ? byField : byLine;
}

// Unsigned decimal up to the first non-digit. A value past 32 bits stays at the largest one
// rather than wrapping to a small count or state.
uint32_t ParseNumber(std::string_view value) {
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(n);
}

// A key for the log: control characters shown as '?', so a hostile file cannot forge lines.
std::string Printable(std::string_view s) {
    return kd::text::ReplaceControlCharacters(s, '?');
}

// Opens a job file for reading: never through a link and never waiting on a FIFO or device.
int OpenJobFile(const std::string& path, struct stat* st) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    int e = 0;
    if (fstat(fd, st) != 0)
        e = errno;
    else if (!S_ISREG(st->st_mode))
        e = EINVAL;
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool ReadJobBytes(const std::string& path, std::string& text, struct stat* st) {
    text.clear();
    const int fd = OpenJobFile(path, st);
    if (fd < 0) return false;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxJobFileBytes) {
            close(fd);
            errno = EFBIG;
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

const char* JobFileErrorText(JobFileError e) {
    switch (e) {
        case JobFileError::kNone:
            return "valid";
        case JobFileError::kNoGuid:
            return "no GUID";
        case JobFileError::kNoFile:
            return "no FILE";
        case JobFileError::kNoPages:
            return "no page count (PGNM)";
        case JobFileError::kBadFileName:
            return "FILE is not a plain file name";
    }
    return "invalid";
}

bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string CleanJobText(std::string_view text, size_t maxBytes) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = kd::text::Utf8SequenceAt(text, i);
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        size_t at = i;
        if (kd::text::IsControlCharacter(kd::text::DecodeUtf8(text, at)))
            out += ' ';
        else
            out.append(text, i, len);
        i += len;
    }
    const size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    out = out.substr(b, out.find_last_not_of(' ') - b + 1);
    if (out.size() > maxBytes) {
        out.resize(Utf8PrefixLength(out, maxBytes));
        const size_t e = out.find_last_not_of(' ');
        out.resize(e == std::string::npos ? 0 : e + 1);
    }
    return out;
}

JobFileError ParseJobText(std::string_view text, const std::string& fileName, JobFields& job) {
    job = JobFields{};
    size_t unknownLogged = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A longer line is cut and its rest dropped: the rest must never count as a line of its
        // own, or a long document name could smuggle in keys.
        raw = raw.substr(0, Utf8PrefixLength(raw, kLineMax));
        const std::string_view line = Trim(raw);
        if (line.size() <= kKeyPrefix || line[4] != ':' || line[5] != ' ') continue;
        const std::string_view keyName = line.substr(0, 4);
        const std::string_view value = line.substr(kKeyPrefix);
        const Key* key = FindKey(keyName);
        if (!key) {
            if (unknownLogged++ < kMaxUnknownLogged)
                LogPrintf("warning: unknown token %s in file %s", Printable(keyName).c_str(),
                          Printable(fileName).c_str());
            continue;
        }
        if (key->text)
            job.*(key->text) = CleanJobText(value, FieldMax(key->width));
        else
            job.*(key->number) = ParseNumber(value);
    }
    if (job.guid.empty()) return JobFileError::kNoGuid;
    if (job.file.empty()) return JobFileError::kNoFile;
    if (job.pgnm == 0) return JobFileError::kNoPages;
    if (!IsPlainFileName(job.file)) return JobFileError::kBadFileName;
    return JobFileError::kNone;
}

void NormalizeJob(JobFields& job) {
    for (const Key& k : kKeys)
        if (k.text) job.*(k.text) = CleanJobText(job.*(k.text), FieldMax(k.width));
}

std::string FormatJobText(const JobFields& job) {
    std::string out;
    out.reserve(512);
    for (const Key& k : kKeys) {
        if (k.text) {
            const std::string v = CleanJobText(job.*(k.text), FieldMax(k.width));
            if (v.empty()) continue;
            out += k.name;
            out += ": ";
            out += v;
        } else {
            const uint32_t n = job.*(k.number);
            if (n == 0 && !(k.number == &JobFields::odlg && job.odlgChosen)) continue;
            out += k.name;
            out += ": ";
            out += std::to_string(n);
        }
        out += "\r\n";
    }
    return out;
}

ReadOutcome ReadJobFile(const std::string& path, JobFields& job, struct stat* identity,
                        JobFileError* why) {
    std::string text;
    struct stat st {};
    bool read = ReadJobBytes(path, text, &st);
    if (!read && errno != ENOENT && errno != EFBIG && errno != ELOOP && errno != EINVAL) {
        // Another program may hold the file for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        read = ReadJobBytes(path, text, &st);
    }
    if (why) *why = JobFileError::kNone;
    if (!read) return ReadOutcome::kUnreadable;
    if (identity) *identity = st;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const JobFileError e = ParseJobText(text, name, job);
    if (why) *why = e;
    return e == JobFileError::kNone ? ReadOutcome::kValid : ReadOutcome::kInvalid;
}

bool WriteJobFile(const std::string& path, const JobFields& job, struct stat* written) {
    return kd::sys::WriteFileAtomic(path, FormatJobText(job), 0600, written);
}

}  // namespace kd::fax
