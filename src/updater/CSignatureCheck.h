#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Ed25519 signatures of update archives (libsodium). The archive is signed in
// the pre-hashed form (Ed25519ph), so a file of any size is checked while it
// is read in pieces, never held whole in memory.
class CSignatureCheck
{
public:
    // True when signature (64 bytes) is the signature of the file's content
    // by the key (32 bytes).
    static bool VerifyFile(const std::string& path, const std::vector<uint8_t>& signature,
                           const std::vector<uint8_t>& publicKey);
    // Signs a file with a 64-byte libsodium secret key; false when it cannot.
    static bool SignFile(const std::string& path, const std::vector<uint8_t>& secretKey,
                         std::vector<uint8_t>& signature);
    // Hex text (64 digits for a public key) to bytes; false on anything else.
    static bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes);
};
