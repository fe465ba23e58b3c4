// What the CUPS scheduler says about backends and queues.
#pragma once

#include <string>

namespace kd::portlinker {

// Whether the scheduler lists a device of the backend `scheme` (what "lpinfo -v" shows). 0 when
// it does, ENOENT when it does not, ECONNREFUSED when no scheduler answers.
int SchedulerListsBackend(const std::string& scheme);
// Whether a queue prints through the backend `scheme` (its device URI starts with "scheme:").
// 0 when none does, EBUSY when one does, ECONNREFUSED when no scheduler answers.
int QueuesUsingBackend(const std::string& scheme, std::string* queue);

}  // namespace kd::portlinker
