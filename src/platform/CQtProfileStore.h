#pragma once

#include "ProfileStore.h"

#include <memory>
#include <string>

class QSettings;

// The per-user profile on QSettings: organisation "Korvan", application
// "zerkon_vistel" ($XDG_CONFIG_HOME/Korvan/zerkon_vistel.conf), one group per
// section. The file holds the scrambled password, so it is kept readable by
// its owner only. Every write reaches the file at once and reports whether it
// did. Only the user's own file is read: Qt's fallbacks (the organisation-wide
// and system-wide files) are off, so a value missing there reads as absent.
class CQtProfileStore : public ProfileStore
{
public:
    CQtProfileStore();
    // An INI file at the given path (tests, tools).
    explicit CQtProfileStore(const std::string& filePath);
    ~CQtProfileStore() override;

    CQtProfileStore(const CQtProfileStore&) = delete;
    CQtProfileStore& operator=(const CQtProfileStore&) = delete;

    int32_t GetProfileInt(const std::string& section, const std::string& valueName,
                          int32_t defaultValue) override;
    std::string GetProfileString(const std::string& section, const std::string& valueName,
                                 const std::string& defaultValue) override;
    bool WriteProfileInt(const std::string& section, const std::string& valueName,
                         int32_t value) override;
    bool WriteProfileString(const std::string& section, const std::string& valueName,
                            const std::string& value) override;
    bool DeleteProfileValue(const std::string& section, const std::string& valueName) override;

    void Reload() override;
    std::string GetFilePath() const;

private:
    std::unique_ptr<QSettings> settings;

    bool Sync();
};
