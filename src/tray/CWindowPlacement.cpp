/*
 * Computes window rectangles in 64-bit arithmetic and clamps each edge back to 32 bits.
 * FitSavedRect bounds the saved size, then keeps the saved position if it overlaps the desktop, or
 * else places the window with CentreOnDesktop.
 */
#include "CWindowPlacement.h"

#include <algorithm>

namespace
{
// Values outside the int32 range saturate at INT32_MIN or INT32_MAX instead of wrapping.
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
    // Example: a desktop spanning 0..1920 and a window 800 wide give 0 + (1920 - 800) / 2 = 560,
    // so the window spans 560..1360.
    int64_t left = desktop.left + (int64_t{desktop.right} - desktop.left - width) / 2;
    int64_t top = desktop.top + (int64_t{desktop.bottom} - desktop.top - height) / 2;
    return DesktopRect{Clamp32(left), Clamp32(top), Clamp32(left + width), Clamp32(top + height)};
}

DesktopRect CWindowPlacement::FitSavedRect(const DesktopRect& saved, const DesktopRect& desktop,
                                           int32_t minWidth, int32_t minHeight)
{
    int64_t desktopWidth = int64_t{desktop.right} - desktop.left;
    int64_t desktopHeight = int64_t{desktop.bottom} - desktop.top;
    // The upper bound is never below minWidth, so the clamp stays valid when the desktop is
    // narrower than the minimum; the window is then minWidth wide.
    int64_t width = std::clamp<int64_t>(int64_t{saved.right} - saved.left, minWidth,
                                        std::max<int64_t>(minWidth, desktopWidth));
    int64_t height = std::clamp<int64_t>(int64_t{saved.bottom} - saved.top, minHeight,
                                         std::max<int64_t>(minHeight, desktopHeight));
    int64_t right = int64_t{saved.left} + width;
    int64_t bottom = int64_t{saved.top} + height;
    // Edges are exclusive, so a rectangle that only touches the desktop's edge does not count as
    // overlapping.
    bool overlaps = saved.left < desktop.right && right > desktop.left &&
                    saved.top < desktop.bottom && bottom > desktop.top;
    if (overlaps)
        return DesktopRect{saved.left, saved.top, Clamp32(right), Clamp32(bottom)};
    // Only the bounded size is kept; the position comes entirely from the desktop.
    DesktopRect sized{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    return CentreOnDesktop(sized, desktop);
}
