/*
 * Gathers the bytes of the current line, up to kMaxLine, across Feed calls; each CR or LF ends a
 * line and EndOfLine checks it. The first line that starts with the keyword and then a colon
 * decides the state and value, and later input is ignored. Finish checks a last line that has no
 * line end. ParseDriverVersion reads plain decimal digits and rejects overflow.
 */
#include "platform/print/ppd_scan.h"

#include <climits>
#include <utility>

namespace kd::print {
namespace {

// Blanks, tabs and line ends around a value.
std::string_view Trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

PpdValueScanner::PpdValueScanner(std::string keyword) : keyword_(std::move(keyword)) {
    line_.reserve(kMaxLine);
}

void PpdValueScanner::Feed(std::string_view data) {
    for (char c : data) {
        if (done()) return;
        // "\r\n" ends the line twice; the empty line in between matches nothing.
        if (c == '\n' || c == '\r') {
            EndOfLine();
        } else if (line_.size() < kMaxLine) {
            line_.push_back(c);
        } else {
            // Bytes past the limit are dropped, and the flag makes a matching line malformed
            // instead of being read cut short.
            lineTooLong_ = true;
        }
    }
}

void PpdValueScanner::Finish() {
    if (!done()) EndOfLine();
}

void PpdValueScanner::EndOfLine() {
    std::string_view line = line_;
    // The size check keeps the ':' index in range; "*Keyword Opt:" and "*KeywordX:" fail at the
    // ':' test.
    bool ours = line.size() > keyword_.size() && line.substr(0, keyword_.size()) == keyword_ &&
                line[keyword_.size()] == ':';
    if (ours) {
        std::string_view rest = Trim(line.substr(keyword_.size() + 1));
        if (lineTooLong_) {
            state_ = State::kMalformed;
        } else if (!rest.empty() && rest.front() == '"') {
            // A quoted value may span lines in general; a number never does.
            size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                state_ = State::kMalformed;
            } else {
                // For example, `"  7 "` gives "7".
                value_ = Trim(rest.substr(1, close - 1));
                state_ = State::kFound;
            }
        } else {
            value_ = rest;
            state_ = State::kFound;
        }
    }
    line_.clear();
    lineTooLong_ = false;
}

int ParseDriverVersion(std::string_view text) {
    if (text.empty()) return -1;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the value stays below INT_MAX*10+9 and fits a long long;
        // "2147483648" gives -1.
        if (value > INT_MAX) return -1;
    }
    return static_cast<int>(value);
}

}  // namespace kd::print
