/*
 * Each path is built anew on every call by joining a fixed suffix onto a kd::sys folder; nothing
 * is cached.
 */
#include "platform/faxservice/fax_paths.h"

#include "platform/system/folders.h"

namespace kd::fax {

std::string ServiceSocketPath() {
    return kd::sys::MachinePath("/run/keldora-faxd.sock");
}

std::string QueueFolder() {
    return kd::sys::JoinPath(kd::sys::MachineDataDir(), "keldora-fax/queue");
}

std::string FaxSpoolFolder() {
    return kd::sys::JoinPath(kd::sys::PublicDocumentsDir(), "faxspool");
}

}  // namespace kd::fax
