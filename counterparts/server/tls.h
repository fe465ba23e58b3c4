// The TLS server context: a given certificate and key, or a self-signed certificate made at
// start whose PEM is written out so that tests and clients can trust or pin it.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace ksim {

// With `certFile`/`keyFile` set, loads them; otherwise makes a fresh key and self-signed
// certificate (for "localhost", 127.0.0.1 and ::1) and writes the certificate as PEM to
// `pemPath` (the private key never leaves memory). Null with a message on failure.
SSL_CTX* MakeServerContext(const std::string& certFile, const std::string& keyFile,
                           const std::string& pemPath, std::string* error);

}  // namespace ksim
