/*
 * Makes and checks Ed25519ph signatures of whole files with libsodium's multi-part signing state.
 * VerifyFile and SignFile each check key sizes (and, for VerifyFile, the signature size), start a
 * state, feed the file to it through HashFile in buffer-sized reads, and finish with a verify or a
 * create. ParseHex turns hex text, such as a stored key, into bytes.
 */
#include "CSignatureCheck.h"

#include "UpdaterDefs.h"

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
bool HashFile(const std::string& path, crypto_sign_state& state)
{
    // O_CLOEXEC keeps the descriptor out of any program started by exec while it is open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char buffer[UPD_BUFFER_SIZE];
    bool ok = true;
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is tried again rather than taken as the end of the file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        // Zero marks the end of the file; a failed read also stops, with ok already false, so a
        // partly read file is neither verified nor signed.
        if (n <= 0)
            break;
        crypto_sign_update(&state, buffer, static_cast<unsigned long long>(n));
    }
    close(fd);
    return ok;
}
} // namespace

bool CSignatureCheck::VerifyFile(const std::string& path, const std::vector<uint8_t>& signature,
                                 const std::vector<uint8_t>& publicKey)
{
    // Inputs of the wrong length are refused before any file is opened.
    if (sodium_init() < 0 || signature.size() != crypto_sign_BYTES ||
        publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state))
        return false;
    std::vector<uint8_t> copy = signature; // final_verify takes a mutable pointer
    return crypto_sign_final_verify(&state, copy.data(), publicKey.data()) == 0;
}

bool CSignatureCheck::SignFile(const std::string& path, const std::vector<uint8_t>& secretKey,
                               std::vector<uint8_t>& signature)
{
    if (sodium_init() < 0 || secretKey.size() != crypto_sign_SECRETKEYBYTES)
        return false;
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state))
        return false;
    // The signature is sized to crypto_sign_BYTES before final_create writes into it; the length
    // output is not needed, so it gets nullptr.
    signature.assign(crypto_sign_BYTES, 0);
    return crypto_sign_final_create(&state, signature.data(), nullptr, secretKey.data()) == 0;
}

bool CSignatureCheck::ParseHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    // An odd number of digits cannot fill whole bytes.
    if (text.size() % 2 != 0)
        return false;
    std::vector<uint8_t> out(text.size() / 2);
    size_t length = 0;
    // A character that is not a hex digit leaves length short of out.size(), so the call fails and
    // bytes is left unchanged; empty text gives empty bytes and true.
    if (sodium_hex2bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &length,
                       nullptr) != 0 ||
        length != out.size())
        return false;
    bytes = std::move(out);
    return true;
}
