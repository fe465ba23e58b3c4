// Serves one connection: reads its request, answers it as the scenario says and writes the
// connection's journal line.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "counterparts/server/context.h"

namespace ksim {

// Takes ownership of `fd` and `ssl` (null for plain TCP). Never throws.
void ServeConnection(ServerContext& ctx, int fd, SSL* ssl, const std::string& peer);
// The same for a connection of the HTTP or HTTPS listener: KXTP over HTTP, one request after
// another while the client keeps the connection, each with its own journal line.
void ServeHttpConnection(ServerContext& ctx, int fd, SSL* ssl, const std::string& peer);

// The standard reason text the server puts after a status code.
const char* ReasonText(int code);

}  // namespace ksim
