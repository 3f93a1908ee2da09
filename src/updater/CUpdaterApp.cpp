#include "CUpdaterApp.h"

#include "CMainDlg.h"
#include "CQtProfileStore.h"
#include "ClientSettings.h"
#include "ResourceText.h"
#include "UpdaterDefs.h"

#include <QMessageBox>
#include <QString>

#include <chrono>
#include <thread>
#include <unistd.h>

std::atomic<bool> StopFlag{false};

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

void CUpdaterApp::WaitForLock()
{
    while (!MutexHandle.TryAcquire())
        std::this_thread::sleep_for(std::chrono::milliseconds(UPD_LOCK_ROUND_MS));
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
    return config;
}

int CUpdaterApp::Run(const std::vector<std::string>& args)
{
    WaitForLock();
    if (!CheckCommandLine(args))
    {
        showMessage(GetResourceText(IDS_NOT_FROM_CLIENT), GetResourceText(IDS_CAPTION));
        return 0;
    }
    CQtProfileStore store;
    if (!ReadAddress(store))
        showMessage(GetResourceText(IDS_CONFIG_FAILED), GetResourceText(IDS_CAPTION));
    ObjectPrefix = UPD_OBJECT_PREFIX;
    CMainDlg dialog(MakeConfig(), StopFlag, [this] { RestartClient(); });
    dialog.exec();
    return 0;
}

void CUpdaterApp::RestartClient()
{
    MutexHandle.Release();
    // No search of PATH: the client of the current (program) folder.
    execl(UPD_CLIENT_PROGRAM, UPD_CLIENT_PROGRAM, static_cast<char*>(nullptr));
}
