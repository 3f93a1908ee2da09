#include "CSettingsValidator.h"

#include "ClientSettings.h"

#include <algorithm>

namespace
{
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One check of the exchange: the integer, then its range.
bool CheckInteger(const std::string& text, int32_t low, int32_t high, int32_t& value,
                  std::string& message)
{
    if (!CSettingsValidator::ParseInteger(text, value))
    {
        message = CSettingsValidator::IntegerMessage();
        return false;
    }
    if (value < low || value > high)
    {
        message = CSettingsValidator::RangeMessage(low, high);
        return false;
    }
    return true;
}
} // namespace

CSettingsValidator::Field CSettingsValidator::Validate()
{
    message.clear();
    if (!CheckInteger(portText, SET_MIN_PORT, SET_MAX_PORT, port, message))
        return FIELD_PORT;
    if (!CheckInteger(refreshTimeText, SETTINGS_MIN_REFRESH_TIME, SETTINGS_MAX_REFRESH_TIME,
                      refreshTime, message))
        return FIELD_REFRESH_TIME;
    return FIELD_NONE;
}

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
    if (i != text.size())
        return false;
    int64_t v = negative ? -magnitude : magnitude;
    value = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    return true;
}

std::string CSettingsValidator::IntegerMessage()
{
    return "Please enter an integer.";
}

std::string CSettingsValidator::RangeMessage(int32_t low, int32_t high)
{
    return "Please enter an integer between " + std::to_string(low) + " and " +
           std::to_string(high) + ".";
}

int32_t CSettingsValidator::StepRefreshTime(const std::string& text, int steps)
{
    int32_t value = 0;
    if (!ParseInteger(text, value))
        return SETTINGS_MIN_REFRESH_TIME;
    return static_cast<int32_t>(std::clamp<int64_t>(
        int64_t{value} + steps, SETTINGS_MIN_REFRESH_TIME, SETTINGS_MAX_REFRESH_TIME));
}
