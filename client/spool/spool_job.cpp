/*
 * Computes the job key that finds a job in the job list, and attaches it to each job file that
 * parses. Two tables, built once from sine values scaled to 32 bits, feed two rotating 32-bit
 * accumulators over the GUID's bytes. DCNR is folded into the low half.
 */
#include "client/spool/spool_job.h"

#include <array>
#include <cmath>

namespace kd::spool {
namespace {

struct KeyTables {
    std::array<uint32_t, 256> t1{};
    std::array<uint32_t, 256> t2{};
};

const KeyTables& Tables() {
    // Built on first use and then shared; the initialization of a function-local static runs once,
    // even across threads.
    static const KeyTables tables = [] {
        KeyTables t;
        for (int n = 0; n < 256; ++n) {
            t.t1[n] =
                static_cast<uint32_t>(std::floor(std::fabs(std::sin(n + 1.0)) * 4294967296.0));
            t.t2[n] =
                static_cast<uint32_t>(std::floor(std::fabs(std::sin(n + 256.0)) * 4294967296.0));
        }
        return t;
    }();
    return tables;
}

uint32_t Rotl1(uint32_t v) {
    return (v << 1) | (v >> 31);
}

}  // namespace

uint64_t ComputeJobKey(std::string_view guid, uint32_t dcnr) {
    const KeyTables& t = Tables();
    uint32_t a = 0, b = 0;
    for (char ch : guid) {
        // Indexed by the byte's unsigned value: a byte above 0x7F must not reach before the table.
        unsigned char c = static_cast<unsigned char>(ch);
        a = Rotl1(a ^ t.t1[c]);
        b = Rotl1(b ^ t.t2[c]);
    }
    if (dcnr != 0) a ^= dcnr;
    return (static_cast<uint64_t>(b) << 32) | a;
}

JobFileError ParseJobText(std::string_view text, const std::string& fileName, SpoolJob& job) {
    const JobFileError e = kd::fax::ParseJobText(text, fileName, job);
    // A failed parse leaves key 0, so only a valid job carries a computed key.
    job.jobKey = e == JobFileError::kNone ? ComputeJobKey(job.guid, job.dcnr) : 0;
    return e;
}

}  // namespace kd::spool
