#pragma once

#include <string>

// A message the billing operator sent to the account.
struct ServerMessage
{
    std::string dateText; // arrival time, "%d.%m.%Y %X" in local time
    std::string subject;
    std::string body; // HTML
};
