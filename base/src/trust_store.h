#pragma once
// The certificates the system trusts, parsed once for the whole process.
// Reading the system bundle costs far more than the handshake that uses it
// (some 140 certificates of PEM per connection), so every TLS connection of
// the HTTP client shares one store instead of parsing its own copy.
#include <string>

using X509_STORE = struct x509_store_st;

namespace velk::http {

// The store for the bundle at `path`, with a reference the caller gives back
// with X509_STORE_free; nullptr when the bundle cannot be read (no connection
// is then trusted). Read again when the file has changed since.
X509_STORE* shared_trust_store(const std::string& path);

}  // namespace velk::http
