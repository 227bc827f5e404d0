#pragma once

#include <openssl/ssl.h>

namespace tavro::watchdog {

// Loads the authorities a mail server's certificate is checked against into `ctx`: the
// system's trusted ones, replaced by the bundle SSL_CERT_FILE names (and SSL_CERT_DIR).
// On Windows the system's are the certificate store's "ROOT" certificates. Returns false
// when they cannot be loaded; OpenSSL's error queue then tells why.
bool load_trusted_authorities(SSL_CTX* ctx);

}  // namespace tavro::watchdog
