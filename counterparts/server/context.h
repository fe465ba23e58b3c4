// What every connection of the server shares.
#pragma once

#include <atomic>
#include <string>

#include "counterparts/server/auth.h"
#include "counterparts/server/body_budget.h"
#include "counterparts/server/http_auth.h"
#include "counterparts/server/jobs.h"
#include "counterparts/server/journal.h"
#include "counterparts/server/options.h"
#include "counterparts/server/scenario.h"

namespace ksim {

struct ServerContext {
    explicit ServerContext(const ServerOptions& o)
        : opts(o), jobs(static_cast<size_t>(o.maxJobs)), bodies(o.maxBodyMemory) {}

    ServerOptions opts;
    Users users;
    Scenario scenario;
    JobQueue jobs;
    BodyBudget bodies;  // request bodies of all connections together
    Journal journal;
    std::string optionsBody;               // body of the options answer, may be empty
    int stopFd = -1;                       // readable once the server stops
    std::atomic<unsigned> stored{0};       // documents kept so far, for unique file names
    HttpAuthConfig httpAuth;               // the logon the HTTP listeners ask for
    std::atomic<unsigned> connections{0};  // HTTP connections so far, numbering them
};

}  // namespace ksim
