#pragma once

#include <cstdint>

// Where the download worker's notifications go: the dialog, or a recorder in
// tests. SendMessage returns after the target has handled the message;
// PostMessage queues it and returns at once.
class CMessageTarget
{
public:
    virtual ~CMessageTarget() = default;
    virtual void SendMessage(uint32_t message, int64_t wParam, int64_t lParam) = 0;
    virtual void PostMessage(uint32_t message, int64_t wParam, int64_t lParam) = 0;
};
