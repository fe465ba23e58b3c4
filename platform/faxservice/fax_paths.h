// Where the fax service keeps its things on this machine (all below the machine root).
#pragma once

#include <string>

namespace kd::fax {

// The socket every local user connects to: <machine root>/run/keldora-faxd.sock.
std::string ServiceSocketPath();
// The queue folder with the documents of queued jobs: <machine root>/var/lib/keldora-fax/queue.
std::string QueueFolder();
// The folder that providers hand documents on through: <public documents>/faxspool.
std::string FaxSpoolFolder();

}  // namespace kd::fax
