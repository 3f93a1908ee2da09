#pragma once

#include <QUrl>

class ClientSettings;

// The operator's web cabinet: "https://" + WebServerAddress + text 3, joined as
// they are (no separator, nothing trimmed or escaped; an empty address is not
// refused), opened in the default browser.
class CWebCabinet
{
public:
    static QString Address(const ClientSettings& s);
    static QUrl Url(const ClientSettings& s);
    // Whether a browser takes it is not looked at.
    static void Open(const ClientSettings& s);
};
