#pragma once

#include <openssl/ssl.h>

#include <string>

// Server contexts for "ADH-RC4-MD5": method 1 = TLS 1.0, 2 = SSL 3.0.
// Created once per process (std::call_once); nullptr for any other method
// or when the library refuses to build them (the reason goes to stderr).
SSL_CTX* ServerContext(int method);

// The TLS library's error queue as one line (and the queue emptied).
std::string TlsErrors();
