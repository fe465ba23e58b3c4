/*
 * Builds the TLS server context from either the certificate chain and key in given files, or a
 * fresh P-256 key with a self-signed certificate made in memory. MakeServerContext picks the path.
 * MakeSelfSigned builds the certificate with AddExtension's help and installs it and its key in
 * the context, then WritePem saves the certificate, but not the key, to a file. Every failing step
 * puts its reason in *error, adding OpenSSL's oldest queued error through OpenSslError, and the
 * context is freed before null is returned.
 */
#include "counterparts/server/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace ksim {
namespace {

// Takes the earliest error in the thread's OpenSSL queue, or "no details" when the queue is empty,
// and puts the caller's label in front of it.
std::string OpenSslError(const char* what) {
    unsigned long code = ERR_get_error();
    char text[256] = "no details";
    if (code) ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// These deleters let unique_ptr free OpenSSL objects on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};

// Issuer and subject are both cert itself, which the "hash" subject key identifier needs.
// X509_add_ext adds a copy, so the local extension is freed whether or not adding succeeded.
bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Writes through a temporary file and a rename, so a reader never sees half a certificate.
bool WritePem(X509* cert, const std::string& path, std::string* error) {
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1) {
        *error = OpenSslError("PEM_write_bio_X509");
        return false;
    }
    char* data = nullptr;
    // data points into the BIO and stays valid until mem is freed at return.
    long len = BIO_get_mem_data(mem.get(), &data);
    std::string tmp = path + ".tmp";
    // O_TRUNC makes a leftover temporary from an earlier failure get overwritten rather than
    // appended to.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write " + tmp;
        return false;
    }
    // fsync comes before the rename so the bytes are on disk before the new name points at them; a
    // short write counts as failure.
    bool ok = write(fd, data, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    // close runs even when writing failed, so the descriptor is not leaked.
    ok = close(fd) == 0 && ok;
    // rename swaps the new file in at path in one step; on any failure the temporary is removed.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool MakeSelfSigned(SSL_CTX* ctx, const std::string& pemPath, std::string* error) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) {
        *error = OpenSslError("EVP_EC_gen");
        return false;
    }
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // 16 random bytes make a 128-bit serial.
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
        *error = OpenSslError("X509_new");
        return false;
    }
    serial[0] &= 0x7F;  // a positive serial number
    // BN_bin2bn reads the bytes big-endian, so the cleared bit is the most significant one.
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    // Each intermediate is freed at once; BN_free and ASN1_INTEGER_free accept null.
    BN_free(bn);
    // ok chains every step: after the first failure, && skips the remaining calls, and one message
    // covers them all.
    bool ok = sn && X509_set_serialNumber(cert.get(), sn) == 1;
    ASN1_INTEGER_free(sn);
    // Version value 2 means an X.509 v3 certificate, which extensions need.
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // Valid from an hour ago, which tolerates clients whose clock is behind, until 30 days on.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("KELDORA"), -1, -1,
                                          0) == 1;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("localhost"), -1,
                                          -1, 0) == 1;
    // Issuer equals subject, which makes the certificate self-issued.
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    // Its own trust anchor: a CA certificate that also names the loopback host.
    ok = ok && AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    // The alternative names cover the host name and both loopback addresses, which TLS clients
    // match against the host they connect to.
    ok = ok && AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    ok = ok && AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last, after every extension, because any later change would invalidate the
    // signature.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        *error = OpenSslError("making the self-signed certificate");
        return false;
    }
    // The context takes its own references, so the unique_ptrs may free theirs on return.
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        *error = OpenSslError("SSL_CTX_use_certificate");
        return false;
    }
    // The context is already usable at this point, yet a failed write still fails the whole call.
    return WritePem(cert.get(), pemPath, error);
}

}  // namespace

SSL_CTX* MakeServerContext(const std::string& certFile, const std::string& keyFile,
                           const std::string& pemPath, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = OpenSslError("SSL_CTX_new");
        return nullptr;
    }
    // TLS 1.0 and 1.1 are refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client that vanishes without close_notify is an ordinary end of input here.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    bool ok;
    if (!certFile.empty()) {
        // Loads the leaf and any intermediate certificates from one PEM file.
        ok = SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1;
        if (!ok) *error = OpenSslError(("cannot load certificate " + certFile).c_str());
        if (ok) {
            // The key is only tried after the certificate loaded, and SSL_CTX_check_private_key
            // confirms that the two match.
            ok = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                 SSL_CTX_check_private_key(ctx) == 1;
            if (!ok) *error = OpenSslError(("cannot load key " + keyFile).c_str());
        }
    } else {
        ok = MakeSelfSigned(ctx, pemPath, error);
    }
    if (!ok) {
        // Freed on every failure, so the caller owns a context only when it gets a non-null one.
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace ksim
