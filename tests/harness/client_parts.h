// The parts zorvclient's start-up hands to its transfers and its spooler, made the same way for
// the tests that run those paths: the fax documents library's loader and headline copy, and a
// discovery that finds nothing (a test about discovery brings its own).
#pragma once

#include <string>

#include "client/faxdoc/headline.h"
#include "client/faxdoc/loaders.h"
#include "client/protocol/transmit.h"
#include "client/spool/send_scheduler.h"

namespace kd::test {

inline TransmitParts ClientTransmitParts() {
    return {.loadDocument = LoadFaxDocument, .discoveredServer = [] { return std::string(); }};
}

inline Transmitter ClientTransmitter() {
    return Transmitter::Make(ClientTransmitParts(), nullptr).value();
}

inline kd::spool::SchedulerParts ClientSchedulerParts() {
    return {.transmit = ClientTransmitter(), .copyWithHeadline = CopyTIFFWithHeadline};
}

}  // namespace kd::test
