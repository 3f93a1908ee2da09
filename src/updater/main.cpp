#include "CDownloadWorker.h"
#include "CSignatureCheck.h"
#include "CUpdaterApp.h"
#include "ZvVersion.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#ifndef ZV_UPDATE_PUBLIC_KEY
#define ZV_UPDATE_PUBLIC_KEY ""
#endif

int main(int argc, char** argv)
{
    // A peer that closes the connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    CDownloadWorker::InitLibrary();
    // The command line as the client gave it, before Qt takes its options.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Answered before Qt starts, so they need no display. A version is never
    // one of them: the client hands over digits and dots only.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    {
        std::printf("usage: updater VERSION\n"
                    "       updater --help | --version\n"
                    "Started by zerkon_vistel from its program folder: waits until the client\n"
                    "has ended, downloads zerkon_vistel-VERSION.zip from the billing server's\n"
                    "host, unpacks it into the current directory and starts ./zerkon_vistel.\n"
                    "See updater(1).\n");
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version")
    {
        std::printf("updater %s\n", ZV_VERSION_TEXT);
        return 0;
    }
    QApplication qapp(argc, argv);
    CUpdaterApp app;
    const std::string key = ZV_UPDATE_PUBLIC_KEY;
    if (!key.empty() && !CSignatureCheck::ParseHex(key, app.publicKey))
        return 1;
    return app.Run(args);
}
