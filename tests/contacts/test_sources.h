// Sources for the database tests: they hand the rebuild records the test wrote, and fail where
// the test says, as a real reader does (import error set, maybe after some contacts).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "contacts/core/contact_record.h"
#include "contacts/core/import_error.h"
#include "contacts/core/item_types.h"
#include "contacts/core/sources.h"

namespace kd::test {

using kd::contacts::ContactRecord;

inline ContactRecord Record(std::vector<std::pair<uint32_t, std::string>> items) {
    ContactRecord r;
    for (auto& [type, value] : items) r.Add(type, value);
    return r;
}

class TableSource : public kd::contacts::ContactSource {
  public:
    TableSource(const char* id, std::vector<ContactRecord> records)
        : id_(id), records_(std::move(records)) {}
    const char* Name() const override { return id_; }
    const char* SettingsId() const override { return id_; }
    const char* Tag() const override { return id_; }
    // After `failAfter` records the source fails (negative: never).
    void FailAfter(int n) { failAfter_ = n; }
    bool Read(kd::contacts::ContactCallback callback, kd::contacts::ImportTarget& target,
              uint32_t) override {
        int n = 0;
        for (ContactRecord record : records_) {
            if (n++ == failAfter_) break;
            callback(record, target);
        }
        if (failAfter_ >= 0) {
            kd::contacts::SetImportError(5, "Quelle kaputt");
            return false;
        }
        return true;
    }
    kd::contacts::SourceFailureTexts FailureTexts() const override {
        return {"Fehler beim Lesen der Testquelle: ", "Fehler beim Lesen der Testquelle",
                kd::contacts::MessageIcon::Warning};
    }

  private:
    const char* id_;
    std::vector<ContactRecord> records_;
    int failAfter_ = -1;
};

}  // namespace kd::test
