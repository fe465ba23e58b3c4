#include "common/fax/transfer_request.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// Bodies live here and the record holds only their number, which fits the 32-bit field.
struct BodyTable {
    std::mutex lock;
    std::unordered_map<uint32_t, std::unique_ptr<char[]>> bodies;
    uint32_t next = 1;
};

BodyTable& Bodies() {
    static BodyTable* table = new BodyTable;  // never destroyed: transfers may outlive main()
    return *table;
}

}  // namespace

const char* TransferBody(const TransferRequest& request) {
    if (request.body == 0) return nullptr;
    BodyTable& t = Bodies();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.bodies.find(request.body);
    return it == t.bodies.end() ? nullptr : it->second.get();
}

void FreeTransferBody(TransferRequest& request) {
    if (request.body != 0) {
        BodyTable& t = Bodies();
        std::lock_guard<std::mutex> hold(t.lock);
        t.bodies.erase(request.body);
    }
    request.body = 0;
    request.bodyLength = 0;
}

void SetTransferBody(TransferRequest& request, char* data, uint32_t length) {
    std::unique_ptr<char[]> owned(data);
    FreeTransferBody(request);
    if (!owned) return;
    BodyTable& t = Bodies();
    std::lock_guard<std::mutex> hold(t.lock);
    uint32_t handle = t.next;
    // Skip 0 and handles still in use after the counter wrapped.
    while (handle == 0 || t.bodies.count(handle) != 0) ++handle;
    t.next = handle + 1;
    t.bodies.emplace(handle, std::move(owned));
    request.body = handle;
    request.bodyLength = length;
}
