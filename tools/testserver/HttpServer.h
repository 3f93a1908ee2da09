#pragma once

#include "Scenario.h"

#include <cstdint>
#include <memory>
#include <string>

// The HTTP side: serves files from a root directory and the scenario's
// "http.files", with the scenario's "http.faults". Kept free of OpenSSL
// headers: cpp-httplib uses the system's libssl, the rest the private one.
class CHttpServer
{
public:
    CHttpServer(const Scenario& scenario, std::string root);
    ~CHttpServer();
    // Binds; returns the bound port. Throws std::runtime_error.
    uint16_t Listen(const std::string& address, uint16_t port);
    // Serves on a thread of its own.
    void Start();
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
