#pragma once

#include "ClientSettings.h"

// The primary screen's rectangle when a GUI application exists; otherwise
// SETTINGS_FALLBACK_DESKTOP (0, 0, 1920, 1080), as for tools and tests.
DesktopRect GetDesktopRect();
