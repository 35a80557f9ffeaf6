// The process-wide TLS set-up shared by every client of the core.
#pragma once

namespace orvik {

// Makes OpenSSL's default provider the process-wide one; only the first call acts.
void install_tls_provider();

}  // namespace orvik
