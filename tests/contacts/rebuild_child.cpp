// A rebuild that is in the middle of its work when the test kills it: its source stores contacts
// into the new database, says so, and keeps going slowly until it is killed (or a minute passed).
#include <unistd.h>

#include <cstdio>

#include "common/cpp/settings.h"
#include "contacts/core/rebuild.h"
#include "tests/contacts/test_sources.h"

namespace {

constexpr char kId[] = "{0D1E2F30-0000-4000-8000-00000000C0DE}";

class EndlessSource : public kd::test::TableSource {
  public:
    EndlessSource() : TableSource(kId, {}) {}
    bool Read(kd::contacts::ContactCallback callback, kd::contacts::ImportTarget& target,
              uint32_t) override {
        using namespace kd::contacts;
        for (int i = 0; i < 6000; ++i) {
            ContactRecord r = kd::test::Record(
                {{kSurname, "Neu" + std::to_string(i)}, {kPhone, std::to_string(i)}});
            callback(r, target);
            if (i == 200) {
                std::printf("stored 200\n");
                std::fflush(stdout);
            }
            if (i > 200) usleep(10000);
        }
        return true;
    }
};

}  // namespace

int main() {
    RegSetNumber(true, (std::string("Contacts\\") + kId + "\\Options").c_str(), 1);
    EndlessSource source;
    std::vector<kd::contacts::ContactSource*> sources = {&source};
    return kd::contacts::RebuildContacts(nullptr, 0, nullptr, &sources) ? 0 : 1;
}
