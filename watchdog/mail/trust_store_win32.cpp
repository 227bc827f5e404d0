#include "watchdog/mail/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace tavro::watchdog {

// OpenSSL reads only files: without SSL_CERT_FILE it would trust nothing on Windows, so the
// certificates of the system's ROOT store are copied into the context's store.
bool load_trusted_authorities(SSL_CTX* ctx) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return false;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) return true;
    HCERTSTORE system_store = CertOpenSystemStoreW(0, L"ROOT");
    if (!system_store) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const CERT_CONTEXT* cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(system_store, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x509) continue;  // a certificate OpenSSL cannot read is of no use to it
        // The same certificate twice is no failure; the store keeps one.
        X509_STORE_add_cert(store, x509);
        X509_free(x509);
    }
    CertCloseStore(system_store, 0);
    ERR_clear_error();
    return true;
}

}  // namespace tavro::watchdog
