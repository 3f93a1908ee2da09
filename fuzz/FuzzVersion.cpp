// Parses arbitrary text as a version. The input is split at its first line
// feed into an offered and an own version. A text is accepted exactly when it
// is canonical, so a parsed version prints back to the same text; IsNewer
// holds only between two valid versions, as their numeric order, and never
// both ways.
#include "CVersionCheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

namespace
{
void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "fuzz_version: %s\n", what);
        std::abort();
    }
}

// "a.b.c" with each part 0 or a digit 1-9 followed by at most
// VERSION_MAX_DIGITS - 1 digits, checked without the parser.
bool Canonical(const std::string& text)
{
    size_t pos = 0;
    for (int part = 0; part < 3; ++part)
    {
        if (part > 0 && (pos >= text.size() || text[pos++] != '.'))
            return false;
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        const size_t digits = pos - start;
        if (digits == 0 || digits > static_cast<size_t>(VERSION_MAX_DIGITS) ||
            (digits > 1 && text[start] == '0'))
            return false;
    }
    return pos == text.size();
}

struct Version
{
    bool valid = false;
    int part[3] = {-1, -1, -1};
};

Version Parse(const std::string& text)
{
    Version v;
    v.valid = CVersionCheck::ParseVersion(text, v.part[0], v.part[1], v.part[2]);
    Check(v.valid == Canonical(text), "accepted a non-canonical text or refused a canonical one");
    if (v.valid)
    {
        char printed[64];
        std::snprintf(printed, sizeof printed, "%d.%d.%d", v.part[0], v.part[1], v.part[2]);
        Check(text == printed, "a parsed version prints back differently");
    }
    else
    {
        Check(v.part[0] == -1 && v.part[1] == -1 && v.part[2] == -1,
              "a refused text changed the parts");
    }
    return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string offered = input.substr(0, split);
    const std::string own = split == std::string::npos ? std::string() : input.substr(split + 1);

    const Version a = Parse(offered);
    const Version b = Parse(own);
    const bool newer = CVersionCheck::IsNewer(offered, own);
    const bool older = CVersionCheck::IsNewer(own, offered);
    Check(!(newer && older), "each version newer than the other");
    Check(!CVersionCheck::IsNewer(offered, offered), "a version newer than itself");
    const bool expected =
        a.valid && b.valid &&
        std::tie(a.part[0], a.part[1], a.part[2]) > std::tie(b.part[0], b.part[1], b.part[2]);
    Check(newer == expected, "IsNewer differs from the numeric order");
    return 0;
}
