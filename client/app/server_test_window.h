// The interactive server test: the settings window runs it when the user has entered a server.
#pragma once

#include "client/protocol/transmit.h"

class QWidget;

namespace kd::client {

// Sends an options request and waits for it. With an owner, the owner is disabled meanwhile and
// the wait window "Serververbindung herstellen" offers "Abbrechen"; cancelling returns 0 at
// once and leaves the request to finish on its own. 1 when the server answered with a non-zero
// status, else 0. `transmit` carries the request out.
int TestServer(const Transmitter& transmit, QWidget* owner);

}  // namespace kd::client
