/*
 * Checks the port and refresh-period texts and builds localized error messages. Validate checks
 * the port first and the refresh period second, stops at the first failure, keeps the message and
 * parsed numbers in members and reports which field failed. ParseInteger accepts blanks around an
 * optionally signed run of digits and saturates out-of-range values. Messages come from a table
 * chosen by language suffix, falling back to its first entry.
 */
#include "CSettingsValidator.h"

#include "ClientSettings.h"

#include <algorithm>
#include <cctype>

namespace
{
struct ValidationTexts
{
    const char* languageSuffix;
    const char* integer;
    // The range message: before the lower limit, between the limits, after.
    const char* rangeBefore;
    const char* rangeBetween;
    const char* rangeAfter;
};

// The first entry is the English fallback.
constexpr ValidationTexts SETVAL_TEXTS[] = {
    {"eng", "Please enter an integer.", "Please enter an integer between ", " and ", "."},
    {"rus",
     "\xd0\x92\xd0\xb2\xd0\xb5\xd0\xb4\xd0\xb8\xd1\x82\xd0\xb5 "
     "\xd1\x86\xd0\xb5\xd0\xbb\xd0\xbe\xd0\xb5 \xd1\x87\xd0\xb8\xd1\x81\xd0\xbb\xd0\xbe.",
     "\xd0\x92\xd0\xb2\xd0\xb5\xd0\xb4\xd0\xb8\xd1\x82\xd0\xb5 "
     "\xd1\x86\xd0\xb5\xd0\xbb\xd0\xbe\xd0\xb5 \xd1\x87\xd0\xb8\xd1\x81\xd0\xbb\xd0\xbe "
     "\xd0\xbe\xd1\x82 ",
     " \xd0\xb4\xd0\xbe ", "."},
    {"ukr",
     "\xd0\x92\xd0\xb2\xd0\xb5\xd0\xb4\xd1\x96\xd1\x82\xd1\x8c "
     "\xd1\x86\xd1\x96\xd0\xbb\xd0\xb5 \xd1\x87\xd0\xb8\xd1\x81\xd0\xbb\xd0\xbe.",
     "\xd0\x92\xd0\xb2\xd0\xb5\xd0\xb4\xd1\x96\xd1\x82\xd1\x8c "
     "\xd1\x86\xd1\x96\xd0\xbb\xd0\xb5 \xd1\x87\xd0\xb8\xd1\x81\xd0\xbb\xd0\xbe "
     "\xd0\xb2\xd1\x96\xd0\xb4 ",
     " \xd0\xb4\xd0\xbe ", "."},
};

// Matched ignoring case; an empty or unknown suffix gets the first entry.
const ValidationTexts& TextsFor(const std::string& languageSuffix)
{
    std::string lower;
    for (char c : languageSuffix)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const ValidationTexts& t : SETVAL_TEXTS)
    {
        if (lower == t.languageSuffix)
            return t;
    }
    return SETVAL_TEXTS[0];
}

// Only spaces and tabs count as blanks; other whitespace makes ParseInteger fail.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One check of the exchange: the integer, then its range.
bool CheckInteger(const std::string& text, int32_t low, int32_t high, int32_t& value,
                  const std::string& languageSuffix, std::string& message)
{
    // Text that does not parse gets the integer message; a number out of range gets the range
    // message.
    if (!CSettingsValidator::ParseInteger(text, value))
    {
        message = CSettingsValidator::IntegerMessage(languageSuffix);
        return false;
    }
    if (value < low || value > high)
    {
        message = CSettingsValidator::RangeMessage(low, high, languageSuffix);
        return false;
    }
    return true;
}
} // namespace

CSettingsValidator::Field CSettingsValidator::Validate()
{
    // Cleared first, so a successful check leaves the message empty.
    message.clear();
    if (!CheckInteger(portText, SET_MIN_PORT, SET_MAX_PORT, port, languageSuffix, message))
        return FIELD_PORT;
    if (!CheckInteger(refreshTimeText, SETTINGS_MIN_REFRESH_TIME, SETTINGS_MAX_REFRESH_TIME,
                      refreshTime, languageSuffix, message))
        return FIELD_REFRESH_TIME;
    return FIELD_NONE;
}

// " -12 " gives -12; "+", "" and "12a" fail; "99999999999" gives INT32_MAX.
bool CSettingsValidator::ParseInteger(const std::string& text, int32_t& value)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t digitsStart = i;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
    if (i == digitsStart)
        return false;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    // Anything but blanks after the digits is refused.
    if (i != text.size())
        return false;
    int64_t v = negative ? -magnitude : magnitude;
    value = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    return true;
}

std::string CSettingsValidator::IntegerMessage(const std::string& languageSuffix)
{
    return TextsFor(languageSuffix).integer;
}

std::string CSettingsValidator::RangeMessage(int32_t low, int32_t high,
                                             const std::string& languageSuffix)
{
    const ValidationTexts& t = TextsFor(languageSuffix);
    // With low 1 and high 10 the English entry gives "Please enter an integer between 1 and 10."
    return t.rangeBefore + std::to_string(low) + t.rangeBetween + std::to_string(high) +
           t.rangeAfter;
}

int32_t CSettingsValidator::StepRefreshTime(const std::string& text, int steps)
{
    int32_t value = 0;
    // Text that does not parse steps to the minimum.
    if (!ParseInteger(text, value))
        return SETTINGS_MIN_REFRESH_TIME;
    // Added in 64 bits so no step can overflow, then clamped into the allowed range.
    return static_cast<int32_t>(std::clamp<int64_t>(
        int64_t{value} + steps, SETTINGS_MIN_REFRESH_TIME, SETTINGS_MAX_REFRESH_TIME));
}
