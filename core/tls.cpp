#include "core/tls.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace orvik {

void install_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        // The default provider serves every TLS connection of the process; a
        // provider loaded already by another component stays in place.
        if (OSSL_PROVIDER_available(nullptr, "default") == 0) {
            OSSL_PROVIDER_load(nullptr, "default");
        }
    });
}

}  // namespace orvik
