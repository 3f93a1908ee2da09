/*
 * Groups one named account entry with its three lists of account items.
 */
#pragma once

#include "AccountItem.h"

#include <string>
#include <vector>

struct AccountEntry
{
    std::string name;
    std::vector<AccountItem> firstItems;
    std::vector<AccountItem> secondItems;
    std::vector<AccountItem> thirdItems;
};
