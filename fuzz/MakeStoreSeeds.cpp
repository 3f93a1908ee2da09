// Writes the seed stores of fuzz_message_store with the client's own save
// code: the demo account's three messages as a fetch stores them, and a store
// whose long body crosses the loader's read chunk.
//
//   fuzz_make_store_seeds FOLDER
#include "CMessageStore.h"

#include <cstdio>
#include <string>

namespace
{
struct SeedMessage
{
    const char* subject;
    const char* body;
    const char* dateText;
};

// The demo scenario's messages, dated as the fetch formats them (UTC).
const SeedMessage DEMO[] = {
    {"Welcome to Zerkon",
     "<html><body><h2>Welcome!</h2><p>Thank you for choosing <b>Zerkon</b>. Your personal "
     "cabinet is at <a href=\"https://cabinet.example.net/\">cabinet.example.net</a>.</p>"
     "</body></html>",
     "01.03.2024 08:00:00"},
    {"Planned maintenance",
     "<html><body><p>On <b>20 March from 02:00 to 04:00</b> the network in your district will "
     "be under maintenance. Short interruptions are possible.</p></body></html>",
     "15.03.2024 08:00:00"},
    {"Your balance is running low",
     "<html><body><p>Your balance covers <i>less than 30 days</i> of service. Please top up "
     "your account in time.</p><ul><li>by card in the cabinet</li><li>at any payment "
     "terminal</li></ul></body></html>",
     "22.03.2024 00:00:00"},
};

bool Write(const std::string& path, bool longBody)
{
    std::remove(path.c_str());
    CMessageStore store(path);
    for (const SeedMessage& m : DEMO)
        store.Add(m.subject, m.body, m.dateText);
    if (longBody)
    {
        std::string body = "<html><body><pre>";
        while (body.size() < MSG_IO_CHUNK + 4096)
            body += "Line of a long operator notice. ";
        body += "</pre></body></html>";
        store.Add("Long notice", body, "23.03.2024 12:30:00");
    }
    return store.Save();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: fuzz_make_store_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    if (!Write(folder + "/demo_store", false) || !Write(folder + "/long_body_store", true))
    {
        std::fprintf(stderr, "fuzz_make_store_seeds: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
