#pragma once

#include "CCliOptions.h"

#include <ostream>
#include <string>

class CAccountService;
class ClientSettings;
class DataFileLocator;
class PasswordVault;
class ProfileStore;

// Runs one vistelctl command: connects, makes its calls, logs out, and writes
// the result as text or JSON. Failures end in one line on the error stream.
class CCliRunner
{
public:
    ProfileStore* profile = nullptr;          // settings fallback and the message mark
    PasswordVault* vault = nullptr;           // the password when the file holds none
    std::string messagesPath;                 // the message store file; empty: asked of locator
    const DataFileLocator* locator = nullptr; // finds the store, only for `messages`

    int Run(const CCliOptions& options, std::ostream& out, std::ostream& err);

private:
    int RunLogin(CAccountService& service, const CCliOptions& o, std::ostream& out);
    int RunStatus(CAccountService& service, const CCliOptions& o, std::ostream& out);
    int RunInfo(CAccountService& service, const CCliOptions& o, std::ostream& out);
    int RunMessages(CAccountService& service, ClientSettings& settings, const CCliOptions& o,
                    std::ostream& out, std::ostream& err);
    int RunToggle(CAccountService& service, const CCliOptions& o, std::ostream& out);
    int RunSwitchOffOnExit(CAccountService& service, const CCliOptions& o, std::ostream& out);
};
