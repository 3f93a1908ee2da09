#include "CWindowPlacement.h"

#include <algorithm>

namespace
{
int32_t Clamp32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
} // namespace

DesktopRect CWindowPlacement::CentreOnDesktop(const DesktopRect& window, const DesktopRect& desktop)
{
    // 64-bit intermediates: a damaged rectangle must not overflow.
    int64_t width = int64_t{window.right} - window.left;
    int64_t height = int64_t{window.bottom} - window.top;
    int64_t left = desktop.left + (int64_t{desktop.right} - desktop.left - width) / 2;
    int64_t top = desktop.top + (int64_t{desktop.bottom} - desktop.top - height) / 2;
    return DesktopRect{Clamp32(left), Clamp32(top), Clamp32(left + width), Clamp32(top + height)};
}

DesktopRect CWindowPlacement::FitSavedRect(const DesktopRect& saved, const DesktopRect& desktop,
                                           int32_t minWidth, int32_t minHeight)
{
    int64_t width = std::max<int64_t>(int64_t{saved.right} - saved.left, minWidth);
    int64_t height = std::max<int64_t>(int64_t{saved.bottom} - saved.top, minHeight);
    DesktopRect r{saved.left, saved.top, Clamp32(saved.left + width), Clamp32(saved.top + height)};
    bool overlaps = r.left < desktop.right && r.right > desktop.left && r.top < desktop.bottom &&
                    r.bottom > desktop.top;
    return overlaps ? r : CentreOnDesktop(r, desktop);
}
