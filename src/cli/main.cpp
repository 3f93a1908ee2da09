// vistelctl: the command-line client of the billing server.
#include "CCliOptions.h"
#include "CCliRunner.h"
#include "CQtProfileStore.h"
#include "CSecretServiceVault.h"
#include "ClientSettings.h"
#include "DataFileLocator.h"
#include "ZvVersion.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    // A closed pipe or a peer that has gone is an error like any other, never a signal.
    std::signal(SIGPIPE, SIG_IGN);
    CCliOptions options;
    const std::string problem = options.Parse(argc, argv);
    if (!problem.empty())
    {
        std::cerr << "vistelctl: " << problem << '\n' << CCliOptions::Usage();
        return CLI_USAGE;
    }
    if (options.command == "help")
    {
        std::cout << CCliOptions::Usage();
        return CLI_OK;
    }
    if (options.command == "version")
    {
        std::cout << "vistelctl " << ZV_VERSION_TEXT << '\n';
        return CLI_OK;
    }

    // The same settings and message store as the tray client.
    CQtProfileStore profile;
    ClientSettings settings(&profile, nullptr);
    DataFileLocator locator;
    InitDataFileLocator(settings, locator);

    // The password where the tray client keeps it: the desktop keyring when one runs.
    CSecretServiceVault keyring;

    CCliRunner runner;
    runner.profile = &profile;
    runner.vault = &keyring;
    runner.locator = &locator; // the store is looked for only by the command that uses it
    return runner.Run(options, std::cout, std::cerr);
}
