#include "core/src/net/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace velorn::core::net {

struct ExtraCa::Certs {
    std::vector<X509*> list;
    ~Certs() {
        for (X509* c : list) X509_free(c);
    }
};

ExtraCa::ExtraCa(std::unique_ptr<Certs> certs) : m_certs(std::move(certs)) {}
ExtraCa::~ExtraCa() = default;

Result<std::shared_ptr<const ExtraCa>> ExtraCa::load(const std::filesystem::path& pem_file) {
    BIO* bio = BIO_new_file(pem_file.c_str(), "r");
    if (!bio) {
        ERR_clear_error();
        return fail("tls_ca", "cannot read " + pem_file.string());
    }
    auto certs = std::make_unique<Certs>();
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->list.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
    if (certs->list.empty()) return fail("tls_ca", "no certificate in " + pem_file.string());
    return std::shared_ptr<const ExtraCa>(new ExtraCa(std::move(certs)));
}

void ExtraCa::add_to(SSL_CTX* ctx) const {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* cert : m_certs->list) X509_STORE_add_cert(store, cert);  // a duplicate is not an error here
    ERR_clear_error();
}

Result<> configure_client_ctx(SSL_CTX* ctx, const ExtraCa* extra) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("tls", "min version");
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ERR_clear_error();
        return fail("tls", "system roots unavailable");
    }
    if (extra) extra->add_to(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return {};
}

Result<std::shared_ptr<const ExtraCa>> load_extra_ca(const std::optional<std::filesystem::path>& pem_file) {
    if (!pem_file) return std::shared_ptr<const ExtraCa>();
    return ExtraCa::load(*pem_file);
}

}  // namespace velorn::core::net
