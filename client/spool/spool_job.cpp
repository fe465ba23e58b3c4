#include "client/spool/spool_job.h"

#include <array>
#include <cmath>

#include "base/text/control.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace kd::spool {
namespace {

// A reader keeps at most this many bytes of a line; "KEY: " and the value share them.
constexpr size_t kLineMax = 259;
constexpr size_t kKeyPrefix = 6;  // four key letters, the colon and the blank
// A file full of unknown lines logs only its first few.
constexpr size_t kMaxUnknownLogged = 8;

struct Key {
    const char* name;
    std::string SpoolJob::*text;  // a text key, or
    uint32_t SpoolJob::*number;   // a number key
    size_t width;                 // field width of a text, terminator included
};

// In the order in which the keys are written.
const std::array<Key, 27> kKeys = {{
    {"GUID", &SpoolJob::guid, nullptr, 40},  {"DCNR", nullptr, &SpoolJob::dcnr, 0},
    {"DCNM", &SpoolJob::dcnm, nullptr, 260}, {"CIDX", &SpoolJob::cidx, nullptr, 32},
    {"FILE", &SpoolJob::file, nullptr, 32},  {"NMBR", &SpoolJob::nmbr, nullptr, 32},
    {"NAME", &SpoolJob::name, nullptr, 128}, {"SUBJ", &SpoolJob::subj, nullptr, 128},
    {"TSID", &SpoolJob::tsid, nullptr, 64},  {"FEML", &SpoolJob::feml, nullptr, 64},
    {"MAIL", &SpoolJob::mail, nullptr, 64},  {"CONF", &SpoolJob::conf, nullptr, 64},
    {"ODLG", nullptr, &SpoolJob::odlg, 0},   {"PRIO", nullptr, &SpoolJob::prio, 0},
    {"REDL", nullptr, &SpoolJob::redl, 0},   {"DATE", nullptr, &SpoolJob::date, 0},
    {"SEND", nullptr, &SpoolJob::send, 0},   {"UPDT", nullptr, &SpoolJob::updt, 0},
    {"PGNM", nullptr, &SpoolJob::pgnm, 0},   {"STAT", nullptr, &SpoolJob::stat, 0},
    {"TCNT", nullptr, &SpoolJob::tcnt, 0},   {"TMAX", nullptr, &SpoolJob::tmax, 0},
    {"IMAG", &SpoolJob::imag, nullptr, 260}, {"CLIP", &SpoolJob::clip, nullptr, 32},
    {"ASYN", nullptr, &SpoolJob::asyn, 0},   {"LCON", nullptr, &SpoolJob::lcon, 0},
    {"ATMP", nullptr, &SpoolJob::atmp, 0},
}};

const Key* FindKey(std::string_view name) {
    for (const Key& k : kKeys)
        if (name == k.name) return &k;
    return nullptr;
}

// A value as a field keeps it: control characters become blanks (a value must never carry a
// line break or an escape into a protocol line, a command or another file), trailing blanks
// go, and the rest is cut at a character boundary to the field width minus its terminator.
std::string FieldText(std::string_view value, size_t width) {
    std::string v = kd::text::ReplaceControlCharacters(value, ' ');
    size_t maxBytes = width - 1;
    // What is written must come back whole: a line holds at most kLineMax bytes.
    if (maxBytes > kLineMax - kKeyPrefix) maxBytes = kLineMax - kKeyPrefix;
    v.resize(Utf8PrefixLength(v, maxBytes));
    size_t end = v.find_last_not_of(' ');
    v.resize(end == std::string::npos ? 0 : end + 1);
    return v;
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

struct KeyTables {
    std::array<uint32_t, 256> t1{};
    std::array<uint32_t, 256> t2{};
};

const KeyTables& Tables() {
    static const KeyTables tables = [] {
        KeyTables t;
        for (int n = 0; n < 256; ++n) {
            t.t1[n] =
                static_cast<uint32_t>(std::floor(std::fabs(std::sin(n + 1.0)) * 4294967296.0));
            t.t2[n] =
                static_cast<uint32_t>(std::floor(std::fabs(std::sin(n + 256.0)) * 4294967296.0));
        }
        return t;
    }();
    return tables;
}

uint32_t Rotl1(uint32_t v) {
    return (v << 1) | (v >> 31);
}

}  // namespace

uint64_t ComputeJobKey(std::string_view guid, uint32_t dcnr) {
    const KeyTables& t = Tables();
    uint32_t a = 0, b = 0;
    for (char ch : guid) {
        // Indexed by the byte's unsigned value: a byte above 0x7F must not reach before the table.
        unsigned char c = static_cast<unsigned char>(ch);
        a = Rotl1(a ^ t.t1[c]);
        b = Rotl1(b ^ t.t2[c]);
    }
    if (dcnr != 0) a ^= dcnr;
    return (static_cast<uint64_t>(b) << 32) | a;
}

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

JobFileError ParseJobText(std::string_view text, const std::string& fileName, SpoolJob& job) {
    SpoolJob fresh;
    fresh.used = job.used;
    fresh.jobFile = job.jobFile;
    fresh.stamp = job.stamp;
    fresh.transfer = job.transfer;
    job = std::move(fresh);

    size_t unknownLogged = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A longer line is cut and its rest dropped: the rest must never count as a line of its
        // own, or a long document name could smuggle in keys.
        raw = raw.substr(0, Utf8PrefixLength(raw, kLineMax));
        std::string_view line = Trim(raw);
        if (line.size() <= kKeyPrefix || line[4] != ':' || line[5] != ' ') continue;
        std::string_view keyName = line.substr(0, 4);
        std::string_view value = line.substr(kKeyPrefix);
        const Key* key = FindKey(keyName);
        if (!key) {
            if (unknownLogged++ < kMaxUnknownLogged)
                LogPrintf("warning: unknown token %s in file %s", Printable(keyName).c_str(),
                          Printable(fileName).c_str());
            continue;
        }
        if (key->text)
            job.*(key->text) = FieldText(value, key->width);
        else
            job.*(key->number) = ParseNumber(value);
    }
    if (job.guid.empty()) return JobFileError::kNoGuid;
    if (job.file.empty()) return JobFileError::kNoFile;
    if (job.pgnm == 0) return JobFileError::kNoPages;
    if (!IsPlainFileName(job.file)) return JobFileError::kBadFileName;
    job.jobKey = ComputeJobKey(job.guid, job.dcnr);
    return JobFileError::kNone;
}

void NormalizeJob(SpoolJob& job) {
    for (const Key& k : kKeys)
        if (k.text) job.*(k.text) = FieldText(job.*(k.text), k.width);
}

std::string FormatJobText(const SpoolJob& job) {
    std::string out;
    out.reserve(512);
    for (const Key& k : kKeys) {
        if (k.text) {
            std::string v = FieldText(job.*(k.text), k.width);
            if (v.empty()) continue;
            out += k.name;
            out += ": ";
            out += v;
        } else {
            uint32_t n = job.*(k.number);
            if (n == 0) continue;
            out += k.name;
            out += ": ";
            out += std::to_string(n);
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace kd::spool
