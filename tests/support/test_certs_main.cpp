// orv-test-certs DIR: writes the TLS certificates the tests serve kiv-local with, made afresh on
// every call (EC P-256 keys, PEM):
//   ca.pem                          a private CA
//   server.pem, server.key          issued by the CA for 127.0.0.1, ::1 and localhost
//   selfsigned.pem, selfsigned.key  the same names, signed by itself
//   wronghost.pem, wronghost.key    issued by the CA for another host only
//   expired.pem, expired.key        issued by the CA for the right names, expired yesterday
// A Linux program: the Windows tests have it run by the spawn broker.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Issued {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `cn` valid from `fromDays` to `toDays` days from now, signed by `issuer`
// (itself when null).
Issued issue(const char* cn, const char* san, bool ca, long fromDays, long toDays, const Issued* issuer) {
    static long serial = 1;
    Issued out;
    out.key = newKey();
    out.cert = X509_new();
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), toDays * 86400);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orv test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
    if (ca) {
        addExt(out.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(out.cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(out.cert, signer, NID_key_usage, "critical,digitalSignature");
        addExt(out.cert, signer, NID_ext_key_usage, "serverAuth");
        addExt(out.cert, signer, NID_subject_alt_name, san);
    }
    addExt(out.cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) addExt(out.cert, signer, NID_authority_key_identifier, "keyid:always");
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
    return out;
}

bool writeCert(const std::filesystem::path& path, X509* cert) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f) return false;
    const bool ok = PEM_write_X509(f, cert) == 1;
    return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f) return false;
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orv-test-certs DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The loopback addresses, and a test domain whose names the tests resolve to 127.0.0.1
    // themselves (a bucket's virtual-hosted name included).
    const char* local = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:kiv-local.test,DNS:*.kiv-local.test";
    const Issued ca = issue("orv test CA", nullptr, true, -1, 30, nullptr);
    const Issued server = issue("127.0.0.1", local, false, -1, 30, &ca);
    const Issued self = issue("127.0.0.1", local, false, -1, 30, nullptr);
    const Issued wrong = issue("elsewhere.invalid", "DNS:elsewhere.invalid", false, -1, 30, &ca);
    const Issued expired = issue("127.0.0.1", local, false, -3, -1, &ca);
    bool ok = writeCert(dir / "ca.pem", ca.cert);
    for (const auto& [name, c] : {std::pair<const char*, const Issued*>{"server", &server},
                                  {"selfsigned", &self},
                                  {"wronghost", &wrong},
                                  {"expired", &expired}}) {
        ok = ok && writeCert(dir / (std::string(name) + ".pem"), c->cert) &&
             writeKey(dir / (std::string(name) + ".key"), c->key);
    }
    if (!ok) {
        std::fprintf(stderr, "orv-test-certs: cannot write into %s\n", dir.string().c_str());
        return 1;
    }
    std::printf("%s\n", dir.string().c_str());
    return 0;
}
