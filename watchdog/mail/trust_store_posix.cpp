#include "watchdog/mail/trust_store.h"

namespace tavro::watchdog {

bool load_trusted_authorities(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace tavro::watchdog
