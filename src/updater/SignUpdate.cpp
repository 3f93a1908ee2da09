// zv_sign_update: makes the key pair of signed updates and signs archives.
//   zv_sign_update keypair SECRET_FILE   writes the secret key (hex), prints the public key
//   zv_sign_update sign SECRET_FILE ARCHIVE   writes ARCHIVE.sig (64 bytes, Ed25519ph)
#include "CSignatureCheck.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
std::string Hex(const std::vector<uint8_t>& bytes)
{
    // The extra byte is for the NUL that sodium_bin2hex writes; pop_back drops it, leaving exactly
    // two digits per byte.
    std::string text(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

int Usage()
{
    std::fprintf(stderr, "usage: zv_sign_update keypair SECRET_FILE\n"
                         "       zv_sign_update sign SECRET_FILE ARCHIVE\n");
    // The exit status is 2 for a wrong command line, 1 for a failure during the work, and 0 for
    // success.
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    // Both commands need libsodium started before any key is made or used.
    if (sodium_init() < 0)
        return 1;
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "keypair" && argc == 3)
    {
        std::vector<uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(pk.data(), sk.data());
        // With umask 077, a newly created key file is readable and writable by its owner only; the
        // old mask is restored right after the open.
        const mode_t old = umask(077);
        std::ofstream out(argv[2], std::ios::trunc);
        umask(old);
        out << Hex(sk) << "\n";
        // flush returns false when the open or the write failed; the public key is printed only
        // after the secret key was written.
        if (!out.flush())
        {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        std::printf("%s\n", Hex(pk).c_str());
        return 0;
    }
    if (command == "sign" && argc == 4)
    {
        std::ifstream in(argv[2]);
        std::string text;
        in >> text;
        std::vector<uint8_t> sk, signature;
        // The decoded key must be exactly crypto_sign_SECRETKEYBYTES long; a missing or empty file
        // leaves the text empty, which decodes to zero bytes and fails here.
        if (!CSignatureCheck::ParseHex(text, sk) || sk.size() != crypto_sign_SECRETKEYBYTES)
        {
            std::fprintf(stderr, "%s holds no secret key\n", argv[2]);
            return 1;
        }
        if (!CSignatureCheck::SignFile(argv[3], sk, signature))
        {
            std::fprintf(stderr, "cannot sign %s\n", argv[3]);
            return 1;
        }
        // The signature goes next to the archive as raw binary, 64 bytes and not hex.
        const std::string sigPath = std::string(argv[3]) + ".sig";
        std::ofstream out(sigPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(signature.data()),
                  static_cast<std::streamsize>(signature.size()));
        if (!out.flush())
        {
            std::fprintf(stderr, "cannot write %s\n", sigPath.c_str());
            return 1;
        }
        // On success, the path of the signature file goes to standard output.
        std::printf("%s\n", sigPath.c_str());
        return 0;
    }
    return Usage();
}
