/*
 * Holds the updater's English texts as an id-to-text table and hands them out through a
 * process-wide map. LoadResourceString scans the table. The first call to GetResourceText, under
 * the mutex, fills the map with every id from IDS_FIRST_CACHED to IDS_LAST_CACHED; later calls
 * only look the id up.
 */
#include "ResourceText.h"

#include <map>
#include <mutex>

namespace
{
struct ResourceEntry
{
    int id;
    const char* text;
};

// 133, 134, 138 and 146 are in the table but nothing shows them.
constexpr ResourceEntry RESOURCE_STRINGS[] = {
    {130, "This application should only be run from Zerkon Vistel"},
    {131, "Zerkon Vistel Update"},
    {132, "Couldn't connect to"},
    {133, "Couldn't send the request"},
    {134, "Couldn't read the answer"},
    {135, "Error reading configuration from system registry"},
    {136, "Connecting to"},
    {137, "Cancel"},
    {138, "Retry"},
    {139, "Download error!"},
    {140, "Error while creating local copy of update!"},
    {141, "Proceed"},
    {142, "Downloading update..."},
    {143, "Unpacking update..."},
    {144, "Server returned error ="},
    {145, "Getting update file..."},
    {146, "Update complete"},
};

std::mutex g_cacheMutex;
// The map is created on the first GetResourceText call and never deleted.
std::map<int, std::string>* g_cache = nullptr; // lives until the process ends
} // namespace

std::string LoadResourceString(int id)
{
    // The scan goes through the table in order; an id that is not in it gives an empty string.
    for (const auto& entry : RESOURCE_STRINGS)
    {
        if (entry.id == id)
            return entry.text;
    }
    return std::string();
}

std::string GetResourceText(int id)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (g_cache == nullptr)
    {
        g_cache = new std::map<int, std::string>();
        for (int i = IDS_FIRST_CACHED; i <= IDS_LAST_CACHED; ++i)
            (*g_cache)[i] = LoadResourceString(i);
    }
    // operator[] inserts an empty entry for an id outside the cached range, so such an id returns
    // empty and stays in the map.
    return (*g_cache)[id];
}
