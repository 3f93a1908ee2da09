#pragma once

#include "ClientSettings.h"

// Where the client's windows go on the desktop. Rectangles have an exclusive
// right and bottom edge.
class CWindowPlacement
{
public:
    // The same size, centred on the desktop; each halving rounds toward zero.
    static DesktopRect CentreOnDesktop(const DesktopRect& window, const DesktopRect& desktop);

    // The saved rectangle as it can be shown: at least the minimum size and at
    // most the desktop's, and centred on the desktop when no part of it lies
    // on the desktop (a screen that is gone, or a damaged profile), so the
    // window never opens unseen.
    static DesktopRect FitSavedRect(const DesktopRect& saved, const DesktopRect& desktop,
                                    int32_t minWidth, int32_t minHeight);
};
