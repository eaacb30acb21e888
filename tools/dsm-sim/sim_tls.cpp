// sim_tls.cpp - a self-signed certificate for the HTTPS listener, made with
// the OpenSSL API, and the SHA-256 pin of its public key.
#include "sim_tls.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sim {

namespace {

// Settles which certificate and key files the HTTPS listener uses and computes the pin of the
// certificate's public key. prepare_tls takes the caller's pair, or cert.pem and key.pem in a
// directory, and calls generate when either is absent there. It then reads the certificate back
// from disk in both cases, so the pin describes the file in use. Checked failures leave through
// fail, which throws, and the unique_ptrs with this deleter free OpenSSL objects and close files
// on the way out.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(FILE *f) const { fclose(f); }
};

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("tls: " + what); }

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The context names cert as both issuer and subject because the certificate signs itself.
// X509_add_ext stores its own copy, so ext is still freed here; -1 appends it at the end.
void add_ext(X509 *cert, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail("cannot add a certificate extension");
}

void generate(const std::string &cert_path, const std::string &key_path) {
    std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot generate a key");
    std::unique_ptr<X509, Free> cert(X509_new());
    if (!cert) fail("out of memory");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
    // Starting an hour in the past keeps a client whose clock runs slightly behind from rejecting
    // a new certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("dsm-sim"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    add_ext(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_ext(cert.get(), NID_ext_key_usage, "serverAuth");
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) fail("cannot sign the certificate");

    // With umask 077 the key file gets mode 0600 (0666 & ~077) from the moment it exists. The
    // umask belongs to the whole process, so it is put back at once, before the certificate is
    // created.
    mode_t old = umask(077);
    // The "x" makes fopen fail when the file exists, so a key already there is not overwritten.
    std::unique_ptr<FILE, Free> kf(fopen(key_path.c_str(), "wx"));
    umask(old);
    if (!kf) fail("cannot create " + key_path);
    if (!PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("cannot write " + key_path);
    std::unique_ptr<FILE, Free> cf(fopen(cert_path.c_str(), "wx"));
    if (!cf) fail("cannot create " + cert_path);
    if (!PEM_write_X509(cf.get(), cert.get())) fail("cannot write " + cert_path);
}

}  // namespace

TlsFiles prepare_tls(const std::string &dir, const std::string &cert, const std::string &key) {
    TlsFiles t;
    if (!cert.empty() || !key.empty()) {
        if (cert.empty() || key.empty()) fail("--cert and --key go together");
        t.cert = cert;
        t.key = key;
    } else {
        if (dir.empty()) fail("HTTPS needs --tls-dir DIR (or --cert and --key)");
        // The result is not needed: an existing directory is the normal case, and a directory that
        // could not be made shows up when generate fails to create the key.
        mkdir(dir.c_str(), 0700);
        t.cert = dir + "/cert.pem";
        t.key = dir + "/key.pem";
        if (!exists(t.cert) || !exists(t.key)) generate(t.cert, t.key);
    }
    std::unique_ptr<FILE, Free> f(fopen(t.cert.c_str(), "r"));
    if (!f) fail("cannot read " + t.cert);
    std::unique_ptr<X509, Free> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!x) fail(t.cert + " holds no certificate");
    // A borrowed pointer: x owns the key, so it must outlive pub and pub is not freed.
    EVP_PKEY *pub = X509_get0_pubkey(x.get());
    unsigned char *der = nullptr;
    // A null der makes i2d_PUBKEY allocate the buffer, which OPENSSL_free releases below.
    int n = i2d_PUBKEY(pub, &der);
    if (n <= 0) fail("cannot encode the public key");
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(n), md);
    OPENSSL_free(der);
    unsigned char b64[64];
    // 32 digest bytes become 44 base64 characters plus a NUL, which fits b64; m is 44, without the
    // NUL.
    int m = EVP_EncodeBlock(b64, md, sizeof md);
    t.pin = "sha256//" + std::string(reinterpret_cast<char *>(b64), static_cast<size_t>(m));
    return t;
}

}  // namespace sim
