// What the server answers for which destination number.
//
// A scenario file is a JSON object:
//   {
//     "rules": {
//       "0301234":  {"provisional": [101], "final": 602},      exact number
//       "*99":      {"final": 503, "reason": "Congestion"},    any number ending in 99
//       "*0000":    {"hang": true},                            never a final answer
//       "5550":     {"drop": 1},                               close after one status line
//       "7777":     {"queue": {"repeat_max": 3, "states": [    a queued fax job's life
//                      {"after_ms": 0, "status": 120, "repeat_count": 0},
//                      {"after_ms": 300, "status": 603, "repeat_count": 1},
//                      {"after_ms": 600, "status": 200, "repeat_count": 2}]}}
//     },
//     "options": {"final": 503}                                 the OPTIONS answer
//   }
// An exact number wins over suffixes; the longest matching suffix wins among suffixes. Numbers
// without a rule succeed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ksim {

struct QueueState {
    int afterMs = 0;      // time since the job was taken over
    int status = 120;     // "Status" reported from then on
    int repeatCount = 0;  // "RepeatCount" reported from then on
};

struct Rule {
    std::optional<std::vector<int>> provisional;   // default depends on the request kind
    std::optional<int> final;                      // default 200 (210 for queued faxes)
    std::string reason;                            // reason text of the final line
    std::optional<int> delayMs;                    // before each status line
    int drop = -1;                                 // close after this many status lines (-1: never)
    bool hang = false;                             // after the provisional lines, never answer
    std::optional<int> repeatMax;                  // "RepeatMax" of a queued job
    std::optional<std::vector<QueueState>> queue;  // a queued job's states, by time
};

class Scenario {
  public:
    bool Load(const std::string& path, std::string* error);
    // The rule for a destination number; an empty rule when none matches.
    Rule For(const std::string& number) const;
    const Rule& options() const { return options_; }

  private:
    struct Entry {
        std::string key;
        bool suffix;
        Rule rule;
    };
    std::vector<Entry> entries_;
    Rule options_;
};

}  // namespace ksim
