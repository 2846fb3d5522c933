#pragma once
// Which certificate authorities a TLS client trusts: the system's roots, plus the certificates of
// an optional extra CA file (the test CA of the local stand-in service).

#include <filesystem>
#include <memory>
#include <optional>

#include "core/src/base/error.hpp"

using SSL_CTX = struct ssl_ctx_st;

namespace velorn::core::net {

class ExtraCa {
public:
    // Reads every certificate of a PEM file. Fails with "tls_ca" when the file cannot be read or holds
    // no certificate.
    static Result<std::shared_ptr<const ExtraCa>> load(const std::filesystem::path& pem_file);
    ~ExtraCa();
    ExtraCa(const ExtraCa&) = delete;
    ExtraCa& operator=(const ExtraCa&) = delete;

    // Adds the certificates to the context's store, beside what it trusts already.
    void add_to(SSL_CTX* ctx) const;

private:
    struct Certs;
    explicit ExtraCa(std::unique_ptr<Certs> certs);
    std::unique_ptr<Certs> m_certs;
};

// Sets up a client context for verified TLS 1.2/1.3: the system roots, the extra CA when given, peer
// verification on. The host name check is set per connection.
Result<> configure_client_ctx(SSL_CTX* ctx, const ExtraCa* extra);

// Wraps load() for an optional file.
Result<std::shared_ptr<const ExtraCa>> load_extra_ca(const std::optional<std::filesystem::path>& pem_file);

}  // namespace velorn::core::net
