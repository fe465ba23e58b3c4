#include "counterparts/faxprinter/job_file.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace kd::faxprinter {
namespace {

// The reader keeps at most 259 characters of a line, and the key with ": " takes six of them;
// each text key has a field width in the client, whose last byte is the terminator.
constexpr size_t kLineMax = 259;
constexpr size_t kKeyPrefix = 6;

size_t FieldMax(size_t fieldWidth) {
    size_t byField = fieldWidth - 1;
    size_t byLine = kLineMax - kKeyPrefix;
    return byField < byLine ? byField : byLine;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past the last plane are not characters.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void AddText(std::string& out, const char* key, const std::string& value, size_t fieldWidth) {
    std::string v = CleanJobText(value, FieldMax(fieldWidth));
    if (v.empty()) return;
    out += key;
    out += ": ";
    out += v;
    out += "\r\n";
}

void AddNumber(std::string& out, const char* key, uint32_t value, bool evenZero = false) {
    if (value == 0 && !evenZero) return;
    out += key;
    out += ": ";
    out += std::to_string(value);
    out += "\r\n";
}

}  // namespace

std::string CleanJobText(const std::string& text, size_t maxBytes) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t len = Utf8Length(text, i);
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A line break would let a title smuggle in keys of its own.
        if (len == 1 && (c < 0x20 || c == 0x7F))
            out += ' ';
        else
            out.append(text, i, len);
        i += len;
    }
    size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    out = out.substr(b, out.find_last_not_of(' ') - b + 1);
    if (out.size() > maxBytes) {
        size_t cut = maxBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0u) == 0x80u) --cut;
        out.resize(cut);
        size_t e = out.find_last_not_of(' ');
        out.resize(e == std::string::npos ? 0 : e + 1);
    }
    return out;
}

std::string FormatJobFile(const JobFields& job) {
    std::string out;
    AddText(out, "GUID", job.guid, 40);
    AddNumber(out, "DCNR", job.dcnr);
    AddText(out, "DCNM", job.documentName, 260);
    AddText(out, "FILE", job.file, 32);
    AddText(out, "NMBR", job.number, 32);
    AddText(out, "NAME", job.name, 128);
    if (job.dialog) AddNumber(out, "ODLG", *job.dialog, true);
    AddNumber(out, "DATE", job.date);
    AddNumber(out, "PGNM", job.pages);
    return out;
}

std::string NewGuid() {
    std::array<unsigned char, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0Fu) | 0x40u);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 0x0Fu];
    }
    return s;
}

}  // namespace kd::faxprinter
