#include "CUpdaterApp.h"

#include "CArchiveExtractor.h"
#include "CMainDlg.h"
#include "CQtProfileStore.h"
#include "CSessionEndMonitor.h"
#include "ClientSettings.h"
#include "ResourceText.h"
#include "UpdaterDefs.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

std::atomic<bool> StopFlag{false};
std::atomic<bool> EndFlag{false};

namespace
{
// Stands for "no such value": a stored address never holds this byte.
const std::string UPD_ADDRESS_MISSING(1, '\x01');
constexpr const char* UPD_ADDRESS_VALUE = "Address";

void ShowMessageBox(const std::string& text, const std::string& caption)
{
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(caption), QString::fromUtf8(text),
                    QMessageBox::Ok);
    box.exec();
}
} // namespace

CUpdaterApp::CUpdaterApp() : showMessage(ShowMessageBox) {}

bool CUpdaterApp::WaitForLock()
{
    while (!MutexHandle.TryAcquire())
    {
        // A logout while the client is still ending: nothing to do yet.
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::processEvents();
        if (EndFlag.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(UPD_LOCK_ROUND_MS));
    }
    return true;
}

bool CUpdaterApp::CheckCommandLine(const std::vector<std::string>& args)
{
    if (args.size() != 1 || !ParseVersion(args[0], Version))
        return false;
    ArchiveName = std::string(UPD_ARCHIVE_PREFIX) + FormatVersion(Version) + UPD_ARCHIVE_SUFFIX;
    return true;
}

bool CUpdaterApp::ReadAddress(ProfileStore& store)
{
    std::string value =
        store.GetProfileString(SETTINGS_SECTION_NETWORK, UPD_ADDRESS_VALUE, UPD_ADDRESS_MISSING);
    if (value == UPD_ADDRESS_MISSING)
    {
        ServerAddress.clear();
        return false;
    }
    if (value.size() > UPD_MAX_ADDRESS_LENGTH)
        value.resize(UPD_MAX_ADDRESS_LENGTH);
    ServerAddress = value;
    return true;
}

CDownloadConfig CUpdaterApp::MakeConfig() const
{
    CDownloadConfig config;
    config.ServerAddress = ServerAddress;
    config.ObjectPrefix = ObjectPrefix;
    config.ArchiveName = ArchiveName;
    config.folder = ".";
    config.publicKey = publicKey;
    config.endFlag = &EndFlag;
    // Test hooks: they can only make the updater stricter or slower.
    if (const char* cap = std::getenv(UPD_ENV_ARCHIVE_CAP))
    {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(cap, &end, 10);
        if (end != cap && *end == '\0' && value > 0 && value < config.limits.maxArchiveSize)
            config.limits.maxArchiveSize = value;
    }
    if (const char* step = std::getenv(UPD_ENV_STEP_MS))
    {
        char* end = nullptr;
        const long value = std::strtol(step, &end, 10);
        if (end != step && *end == '\0' && value > 0 && value <= UPD_MAX_TEST_STEP_MS)
            config.stepPause = std::chrono::milliseconds(value);
    }
    return config;
}

int CUpdaterApp::Run(const std::vector<std::string>& args)
{
    // SIGTERM and SIGHUP (a logout) reach the dialog as an orderly end; before
    // and after it they end the run at the next step.
    CSessionEndMonitor monitor;
    CMainDlg* dialog = nullptr;
    QObject::connect(&monitor, &CSessionEndMonitor::SessionEnding,
                     [&dialog]
                     {
                         EndFlag.store(true);
                         if (dialog != nullptr)
                             dialog->EndSession();
                         else
                             QCoreApplication::exit(0); // a start-up message box
                     });
    monitor.Start();
    // Raised by the monitor itself should the user-interface thread not take
    // the signal up in time.
    monitor.SetCancelAction([] { EndFlag.store(true); });

    if (!WaitForLock())
        return 0;
    // An update that a crash or a kill interrupted is undone before
    // anything else: the folder is all old again.
    CArchiveExtractor::Recover(".");
    if (!CheckCommandLine(args))
    {
        showMessage(GetResourceText(IDS_NOT_FROM_CLIENT), GetResourceText(IDS_CAPTION));
        return 0;
    }
    CQtProfileStore store;
    if (!ReadAddress(store))
        showMessage(GetResourceText(IDS_CONFIG_FAILED), GetResourceText(IDS_CAPTION));
    ObjectPrefix = UPD_OBJECT_PREFIX;
    if (EndFlag.load())
        return 0;
    CMainDlg main(MakeConfig(), StopFlag, [this] { RestartClient(); });
    dialog = &main;
    main.exec();
    dialog = nullptr;
    return 0;
}

void CUpdaterApp::RestartClient()
{
    MutexHandle.Release();
    // No search of PATH: the client of the current (program) folder.
    execl(UPD_CLIENT_PROGRAM, UPD_CLIENT_PROGRAM, static_cast<char*>(nullptr));
}
