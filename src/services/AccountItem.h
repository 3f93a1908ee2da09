#pragma once

#include <cstdint>
#include <string>

// One item of an account entry; amount is in units of 1/amountScale.
struct AccountItem
{
    int32_t id = 0;
    std::string name;
    int64_t amount = 0;
};
