#pragma once

#include "AutostartEntry.h"

#include <string>

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/zerkon_vistel.desktop.
class CXdgAutostartEntry : public AutostartEntry
{
public:
    CXdgAutostartEntry();
    // An entry at the given path (tests, tools).
    explicit CXdgAutostartEntry(const std::string& filePath);

    // Writes the entry atomically, so a session start never sees half a file.
    bool Enable(const std::string& executablePath) override;
    bool Disable() override;

    const std::string& GetFilePath() const { return filePath; }

    // The whole desktop entry that starts executablePath.
    static std::string FormatDesktopEntry(const std::string& executablePath);
    // executablePath as the value of an Exec key: quoted when it holds a
    // reserved character, then escaped as a string value.
    static std::string FormatExecValue(const std::string& executablePath);

private:
    std::string filePath;
};
