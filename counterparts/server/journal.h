// The journal: one JSON line per connection, appended with a single write so lines of
// concurrent connections never mix.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace ksim {

using Json = nlohmann::ordered_json;

class Journal {
  public:
    ~Journal();
    bool Open(const std::string& path, std::string* error);  // appends to an existing file
    void Write(const Json& entry);

  private:
    std::mutex mu_;
    int fd_ = -1;
};

// Dumps JSON without throwing on bytes that are not UTF-8 (they become U+FFFD).
std::string DumpJson(const Json& j);

}  // namespace ksim
