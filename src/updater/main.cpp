#include "CDownloadWorker.h"
#include "CSignatureCheck.h"
#include "CUpdaterApp.h"

#include <QApplication>

#include <csignal>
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
    QApplication qapp(argc, argv);
    CUpdaterApp app;
    const std::string key = ZV_UPDATE_PUBLIC_KEY;
    if (!key.empty() && !CSignatureCheck::ParseHex(key, app.publicKey))
        return 1;
    return app.Run(args);
}
