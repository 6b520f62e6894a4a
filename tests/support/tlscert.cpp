/*
 * Makes a self-signed P-256 certificate and returns it with its private key as PEM text. The
 * certificate is its own issuer and is marked as a CA, so a client can trust it directly. It is
 * valid from an hour ago until a day ahead, and it lists every entry of names as a subject
 * alternative name. Each checked OpenSSL failure throws runtime_error.
 */
#include "support/tlscert.h"

#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {

namespace {

// Frees the object with the given OpenSSL function on every exit, including when check throws.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

void addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passes cert as both issuer and subject, since the certificate signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// Copies the memory BIO's bytes into the string before the BIO is freed.
std::string pem(auto write) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Certificate selfSignedCertificate(const std::vector<std::string>& names) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Owned<X509, X509_free> cert(X509_new());
    check(cert != nullptr, "certificate");
    // Version value 2 is X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test stand-in"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    std::string alt;
    for (const auto& n : names) {
        unsigned char buf[16];
        bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
        alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_subject_alt_name, alt);
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");
    return {pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }),
            pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

}  // namespace testsupport
