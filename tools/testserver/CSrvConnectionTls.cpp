// The TLS upgrade after the login. The TLS layer writes and reads through a
// BIO of the connection's own, so a tlsHandshake fault can cut the handshake
// after a given number of bytes.
#include "CSrvConnection.h"

#include "SrvWire.h"
#include "Tls.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace
{
// Clearing the retry flags makes a -1 a hard failure for the TLS layer rather than a retry.
int BioWriteCb(BIO* b, const char* data, int len)
{
    BIO_clear_retry_flags(b);
    return static_cast<CSrvConnection*>(BIO_get_data(b))->BioWrite(data, len);
}

int BioReadCb(BIO* b, char* data, int len)
{
    BIO_clear_retry_flags(b);
    return static_cast<CSrvConnection*>(BIO_get_data(b))->BioRead(data, len);
}

// Flush is answered with success and every other control with 0.
long BioCtrlCb(BIO*, int cmd, long, void*)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}
} // namespace

// One method is created on first use and shared by all connections. Each BIO finds its connection
// through BIO_set_data.
BIO_METHOD* CSrvConnection::SocketBio()
{
    static BIO_METHOD* method = []
    {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zv-socket");
        BIO_meth_set_write(m, BioWriteCb);
        BIO_meth_set_read(m, BioReadCb);
        BIO_meth_set_ctrl(m, BioCtrlCb);
        return m;
    }();
    return method;
}

// With a budget, no more than that many bytes are written in total across calls. Example: budget
// 100 and writes of 80 then 50 send 80, then 20, and the second write returns -1 with budgetHit
// set. A short SendRaw also returns -1.
int CSrvConnection::BioWrite(const char* data, int len)
{
    size_t n = static_cast<size_t>(len);
    if (budget)
    {
        n = std::min(n, *budget);
        *budget -= n;
    }
    const size_t sent = SendRaw(reinterpret_cast<const uint8_t*>(data), n);
    if (sent < n)
        return -1;
    if (budget && n < static_cast<size_t>(len))
    {
        budgetHit = true; // the handshake was cut here
        return -1;
    }
    return static_cast<int>(n);
}

// Retries on EINTR and otherwise returns recv's result as it is, 0 when the peer closed.
int CSrvConnection::BioRead(char* data, int len)
{
    for (;;)
    {
        const ssize_t r = ::recv(fd, data, static_cast<size_t>(len), 0);
        if (r < 0 && errno == EINTR)
            continue;
        return static_cast<int>(r);
    }
}

// Close or Stall with afterBytes 0 or absent ends the connection before any TLS byte. Otherwise it
// sets the byte budget, and the last such fault wins.
void CSrvConnection::StartTls(int method)
{
    for (const Fault* f : Match(Step::TlsHandshake, nullptr))
    {
        if (f->action == Action::Delay)
            Sleep(f->ms);
        if (f->action == Action::Close || f->action == Action::Stall)
        {
            if (f->afterBytes.value_or(0) == 0)
            {
                if (f->action == Action::Stall)
                    StallNow("stall at tlsHandshake");
                CloseNow("close at tlsHandshake");
            }
            budget = *f->afterBytes;
            budgetFault = f;
        }
    }
    SSL_CTX* ctx = ServerContext(method);
    if (ctx == nullptr)
        throw Ended{"no TLS context for method " + std::to_string(method)};
    ssl = SSL_new(ctx);
    BIO* bio = BIO_new(SocketBio());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    const int r = SSL_accept(ssl);
    budget.reset(); // the byte limit holds for the handshake only
    // Checked before r, since a cut handshake also makes SSL_accept fail. Otherwise it would be
    // logged as an ordinary TLS failure.
    if (budgetHit)
    {
        const std::string why =
            "tlsHandshake fault after " + std::to_string(*budgetFault->afterBytes) + " bytes";
        SSL_free(ssl);
        ssl = nullptr;
        if (budgetFault->action == Action::Stall)
            StallNow("stall at " + why);
        CloseNow("close at " + why);
    }
    if (r != 1)
    {
        const int e = SSL_get_error(ssl, r);
        Log({{"event", "tlsFailed"}, {"method", method}, {"sslError", e}, {"errors", TlsErrors()}});
        SSL_free(ssl);
        ssl = nullptr;
        throw Ended{"TLS handshake failed"};
    }
    const char* cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    Log({{"event", "tls"},
         {"method", method},
         {"protocol", SSL_get_version(ssl)},
         {"cipher", cipher ? cipher : ""}});
}
