/*
 * Runs the server side of TLS in memory, leaving the transport to the caller. TlsServer holds the
 * shared context with certificate and key, and each TlsChannel is one connection made from it.
 * Wire bytes enter through Feed, Handshake or Read processes them, and TakeOutput collects what
 * must be sent back. Handshake has to be repeated, with output sent and input fed in between,
 * until it reports Done; Read and Write carry the plain data after that.
 */
#include "tls.h"

#include <cctype>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace emu {

namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so a leftover entry cannot be
// blamed for a later failure.
std::string OpenSslError(const char* what) {
    std::string out = what;
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    ERR_clear_error();
    return out;
}

// A self-signed certificate for loopback use, made at start like a server without a configured
// certificate does.
bool MakeSelfSigned(SSL_CTX* ctx, std::string* err) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    bool ok = key && x;
    if (ok) {
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        // Clearing the top bit keeps the serial's encoding within eight bytes, as a set bit would
        // need a leading zero byte to stay positive.
        serial[0] &= 0x7F;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
        BN_free(bn);
    }
    if (ok) {
        // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
        X509_set_version(x, 2);
        // Starting an hour in the past tolerates a client clock that runs slightly behind.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Issuer equal to subject is what makes it self-signed, so the name must be complete
        // before it is copied.
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        ok = san && X509_add_ext(x, san, -1) == 1;
        // X509_add_ext stores a copy, so the extension is still owned here.
        X509_EXTENSION_free(san);
    }
    // Signing comes after every field is set, since a later change would invalidate the signature.
    // The context takes its own references, which is why certificate and key are freed below even
    // on success.
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, x) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key) == 1;
    if (!ok) *err = OpenSslError("cannot make a self-signed certificate");
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

std::optional<EncryptMode> ParseEncryptMode(std::string_view text) {
    std::string name(text);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "off") return EncryptMode::Off;
    if (name == "offered") return EncryptMode::Offered;
    if (name == "required") return EncryptMode::Required;
    return std::nullopt;
}

const char* EncryptModeName(EncryptMode m) {
    switch (m) {
        case EncryptMode::Off:
            return "off";
        case EncryptMode::Offered:
            return "offered";
        case EncryptMode::Required:
            return "required";
    }
    return "off";
}

// Picks the pre-login encryption reply from the server mode and the client's byte. The empty
// result means the two cannot agree: encryption is required but the client has none.
std::optional<uint8_t> EncryptAnswer(EncryptMode server, uint8_t client) {
    switch (server) {
        case EncryptMode::Off:
            // A client that demands encryption ends the connection itself on this answer.
            return kEncryptNotSup;
        case EncryptMode::Offered:
            if (client == kEncryptOff) return kEncryptOff;
            if (client == kEncryptNotSup) return kEncryptNotSup;
            return kEncryptOn;
        case EncryptMode::Required:
            if (client == kEncryptNotSup) return std::nullopt;
            // A client that merely prefers no encryption is told it is required, rather than
            // turned away.
            if (client == kEncryptOff) return kEncryptReq;
            return kEncryptOn;
    }
    return std::nullopt;
}

std::unique_ptr<TlsServer> TlsServer::Create(const std::string& certFile, const std::string& keyFile,
                                             std::string* err) {
    auto s = std::unique_ptr<TlsServer>(new TlsServer);
    s->ctx_ = SSL_CTX_new(TLS_server_method());
    if (!s->ctx_) {
        *err = OpenSslError("cannot create the TLS context");
        return nullptr;
    }
    // TDS 7.x carries the handshake inside pre-login packets and expects nothing from the
    // server once its side is done, so no TLS 1.3 (tickets sent after the handshake).
    SSL_CTX_set_min_proto_version(s->ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(s->ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(s->ctx_, SSL_OP_NO_TICKET);
    // Self-signed applies only when both paths are empty; naming just one leads to the file
    // branch, which loads both.
    if (certFile.empty() && keyFile.empty()) {
        if (!MakeSelfSigned(s->ctx_, err)) return nullptr;
    } else {
        if (SSL_CTX_use_certificate_chain_file(s->ctx_, certFile.c_str()) != 1) {
            *err = OpenSslError(("cannot load the certificate " + certFile).c_str());
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(s->ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            *err = OpenSslError(("cannot load the key " + keyFile).c_str());
            return nullptr;
        }
    }
    if (SSL_CTX_check_private_key(s->ctx_) != 1) {
        *err = OpenSslError("the key does not belong to the certificate");
        return nullptr;
    }
    return s;
}

TlsServer::~TlsServer() { SSL_CTX_free(ctx_); }

TlsChannel::TlsChannel(const TlsServer& server) : ssl_(SSL_new(server.Ctx())) {
    // The SSL object takes ownership of both memory BIOs, the first for input and the second for
    // output, so SSL_free releases them too.
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

void TlsChannel::Feed(std::string_view wire) {
    if (!wire.empty()) BIO_write(SSL_get_rbio(ssl_), wire.data(), static_cast<int>(wire.size()));
}

// Drains the output buffer completely. Call it after Handshake and Write, and also after a failed
// handshake, which may have left an alert for the client.
std::string TlsChannel::TakeOutput() {
    std::string out;
    BIO* w = SSL_get_wbio(ssl_);
    char buf[16384];
    int n;
    while ((n = BIO_read(w, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TlsChannel::Step TlsChannel::Handshake() {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return Step::Done;
    int e = SSL_get_error(ssl_, r);
    // An empty input buffer is the normal pause between flights, not an error.
    if (e == SSL_ERROR_WANT_READ) return Step::NeedInput;
    error_ = OpenSslError("TLS handshake failed");
    return Step::Failed;
}

// Returns the number of plain bytes, 0 when more wire data must be fed first, and -1 on failure. A
// close notice from the client also ends up as -1.
long TlsChannel::Read(char* p, size_t n) {
    size_t got = 0;
    int r = SSL_read_ex(ssl_, p, n, &got);
    if (r == 1) return static_cast<long>(got);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    error_ = OpenSslError("TLS read failed");
    return -1;
}

bool TlsChannel::Write(std::string_view plain) {
    size_t done = 0;
    if (plain.empty()) return true;
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &done) != 1 || done != plain.size()) {
        error_ = OpenSslError("TLS write failed");
        return false;
    }
    return true;
}

// Checks decrypted bytes not yet read as well as wire bytes not yet processed. The latter may be
// just part of a record, so Read can still return 0 after this says true.
bool TlsChannel::Pending() const { return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0; }

}  // namespace emu
