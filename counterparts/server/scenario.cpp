/*
 * Loads a JSON scenario into a list of number entries plus a rule for the OPTIONS answer, and
 * picks the rule for a destination number. Load reads the whole file, parses it without exceptions
 * and hands each rule object to ParseRule, which refuses unknown keys and out-of-range values with
 * a message naming where they sit. Any error stops loading at once and returns false. For then
 * matches a number against the entries: an exact key returns at once, otherwise the longest suffix
 * wins.
 */
#include "counterparts/server/scenario.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace ksim {
namespace {

using nlohmann::json;

// Only JSON integers pass, so 200.0 or "200" is refused. Both bounds are inclusive.
bool IntIn(const json& v, long lo, long hi, int* out) {
    if (!v.is_number_integer()) return false;
    long n = v.get<long>();
    if (n < lo || n > hi) return false;
    *out = static_cast<int>(n);
    return true;
}

// Any code from 100 to 699. Queue states use it, so a state may report a provisional code such as
// 120.
bool Code(const json& v, int* out) {
    return IntIn(v, 100, 699, out);
}

// Keys are applied as they come. A field that is not given keeps its Rule default, so the
// optionals tell the caller which fields were set.
bool ParseRule(const json& j, const std::string& where, Rule* r, std::string* error) {
    if (!j.is_object()) {
        *error = where + ": a rule must be an object";
        return false;
    }
    static const std::set<std::string> kKeys = {"provisional", "final", "reason", "delay_ms",
                                                "drop",        "hang",  "queue"};
    for (auto& [k, v] : j.items()) {
        if (!kKeys.count(k)) {
            *error = where + ": unknown key \"" + k + "\"";
            return false;
        }
        int n = 0;
        if (k == "provisional") {
            if (!v.is_array()) {
                *error = where + ": \"provisional\" must be a list of codes";
                return false;
            }
            // An empty array passes the loop and sets an explicit empty list, which differs from
            // the unset default.
            std::vector<int> codes;
            for (auto& c : v) {
                if (!IntIn(c, 100, 199, &n)) {
                    *error = where + ": provisional codes are 100 to 199";
                    return false;
                }
                codes.push_back(n);
            }
            r->provisional = codes;
        } else if (k == "final") {
            if (!IntIn(v, 200, 699, &n)) {
                *error = where + ": \"final\" must be a code from 200 to 699";
                return false;
            }
            r->final = n;
        } else if (k == "reason") {
            // The reason goes into a status line, so CR and LF are refused.
            if (!v.is_string() || v.get<std::string>().find_first_of("\r\n") != std::string::npos) {
                *error = where + ": \"reason\" must be one line of text";
                return false;
            }
            r->reason = v.get<std::string>();
        } else if (k == "delay_ms") {
            if (!IntIn(v, 0, 600000, &n)) {
                *error = where + ": \"delay_ms\" must be 0 to 600000";
                return false;
            }
            r->delayMs = n;
        } else if (k == "drop") {
            if (v.is_boolean()) {
                // true becomes 1000, the top of the numeric range, standing for closing after all
                // provisional lines. false becomes -1, never.
                r->drop = v.get<bool>() ? 1000 : -1;  // true: after all provisional lines
            } else if (IntIn(v, 0, 1000, &n)) {
                r->drop = n;
            } else {
                *error = where + ": \"drop\" must be true or a count of status lines";
                return false;
            }
        } else if (k == "hang") {
            if (!v.is_boolean()) {
                *error = where + ": \"hang\" must be true or false";
                return false;
            }
            r->hang = v.get<bool>();
        } else if (k == "queue") {
            if (!v.is_object()) {
                *error = where + ": \"queue\" must be an object";
                return false;
            }
            for (auto& [qk, qv] : v.items()) {
                if (qk == "repeat_max") {
                    if (!IntIn(qv, 0, 1000, &n)) {
                        *error = where + ": \"repeat_max\" must be 0 to 1000";
                        return false;
                    }
                    r->repeatMax = n;
                } else if (qk == "states") {
                    if (!qv.is_array() || qv.empty()) {
                        *error = where + ": \"states\" must be a non-empty list";
                        return false;
                    }
                    std::vector<QueueState> states;
                    int last = -1;
                    for (auto& s : qv) {
                        QueueState st;
                        // after_ms and status are required. repeat_count may be left out and then
                        // stays 0. For example, {"after_ms": 300, "status": 603} is valid.
                        bool ok = s.is_object() && s.contains("after_ms") && s.contains("status") &&
                                  IntIn(s["after_ms"], 0, 86400000, &st.afterMs) &&
                                  Code(s["status"], &st.status) &&
                                  (!s.contains("repeat_count") ||
                                   IntIn(s["repeat_count"], 0, 0x0FFFFFFF, &st.repeatCount));
                        // Any key besides the three makes the state invalid.
                        for (auto& [sk, sv] : s.items())
                            if (sk != "after_ms" && sk != "status" && sk != "repeat_count")
                                ok = false;
                        // Times may not fall, but equal ones pass since the test is strictly less.
                        // last starts at -1, so the first state may have any after_ms from 0.
                        if (!ok || st.afterMs < last) {
                            *error = where +
                                     ": each state is {\"after_ms\", \"status\", "
                                     "\"repeat_count\"} in rising time order";
                            return false;
                        }
                        last = st.afterMs;
                        states.push_back(st);
                    }
                    r->queue = states;
                } else {
                    *error = where + ": unknown queue key \"" + qk + "\"";
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

bool Scenario::Load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read scenario " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing with exceptions off returns a discarded value on a syntax error instead of throwing.
    json root = json::parse(ss.str(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        *error = "scenario " + path + " is not a JSON object";
        return false;
    }
    // Only "rules" and "options" are allowed at the top level, and both may be left out.
    for (auto& [k, v] : root.items()) {
        if (k == "rules") {
            if (!v.is_object()) {
                *error = "scenario: \"rules\" must be an object keyed by number";
                return false;
            }
            for (auto& [key, rule] : v.items()) {
                Entry e;
                // A leading '*' marks a suffix key. For example, "*99" gives key "99" with suffix
                // true, and "*" alone leaves an empty key, which is refused.
                e.suffix = !key.empty() && key[0] == '*';
                e.key = e.suffix ? key.substr(1) : key;
                if (e.key.empty()) {
                    *error = "scenario: empty number in \"rules\"";
                    return false;
                }
                if (!ParseRule(rule, "scenario rule \"" + key + "\"", &e.rule, error)) return false;
                entries_.push_back(std::move(e));
            }
        } else if (k == "options") {
            // The OPTIONS answer uses the same rule grammar as a number.
            if (!ParseRule(v, "scenario \"options\"", &options_, error)) return false;
        } else {
            *error = "scenario: unknown key \"" + k + "\"";
            return false;
        }
    }
    return true;
}

// Suffixes never return early, so an exact entry wins wherever it sits in the list. Among suffixes
// a tie keeps the first entry found, since replacing one needs a strictly longer key. For
// "0301299" with "*99" and "*299", the result is the "*299" rule. A suffix as long as the number
// itself also matches.
Rule Scenario::For(const std::string& number) const {
    const Entry* best = nullptr;
    for (auto& e : entries_) {
        if (!e.suffix) {
            if (e.key == number) return e.rule;
            continue;
        }
        bool ends = number.size() >= e.key.size() &&
                    number.compare(number.size() - e.key.size(), e.key.size(), e.key) == 0;
        if (ends && (!best || e.key.size() > best->key.size())) best = &e;
    }
    // With no match, a default Rule comes back with every optional empty.
    return best ? best->rule : Rule{};
}

}  // namespace ksim
