/*
 * Builds, once per process, TLS 1.0 and SSL 3.0 server contexts limited to ADH-RC4-MD5, and
 * renders the library's error queue as text. ServerContext runs CreateContexts under call_once,
 * which loads the providers and fills slots 1 and 2 of contexts; slot 0 stays null. Failures go to
 * stderr through TlsErrors, which also empties the queue.
 */
#include "Tls.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdio>
#include <mutex>

namespace
{
std::once_flag contextsOnce;
SSL_CTX* contexts[3] = {nullptr, nullptr, nullptr};

SSL_CTX* MakeContext(const SSL_METHOD* method, const char* name)
{
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr)
    {
        std::fprintf(stderr, "zerkon_testserver: SSL_CTX_new(%s) failed: %s\n", name,
                     TlsErrors().c_str());
        return nullptr;
    }
    // Level 0 keeps the anonymous suite and the old protocol versions from being filtered out.
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, "ADH-RC4-MD5") != 1)
    {
        std::fprintf(stderr, "zerkon_testserver: ADH-RC4-MD5 refused for %s: %s\n", name,
                     TlsErrors().c_str());
    }
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

void CreateContexts()
{
    OPENSSL_init_ssl(0, nullptr);
    // RC4 and MD5 live in the legacy provider; loading any provider explicitly stops the implicit
    // default from loading, so default is loaded as well.
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr)
        std::fprintf(stderr, "zerkon_testserver: legacy provider not loaded: %s\n",
                     TlsErrors().c_str());
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr)
        std::fprintf(stderr, "zerkon_testserver: default provider not loaded: %s\n",
                     TlsErrors().c_str());
    contexts[1] = MakeContext(TLSv1_server_method(), "TLSv1");
    contexts[2] = MakeContext(SSLv3_server_method(), "SSLv3");
}
} // namespace

SSL_CTX* ServerContext(int method)
{
    std::call_once(contextsOnce, CreateContexts);
    if (method != 1 && method != 2)
        return nullptr;
    return contexts[method];
}

std::string TlsErrors()
{
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0)
    {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out;
}
