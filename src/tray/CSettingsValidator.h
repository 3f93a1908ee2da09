#pragma once

#include <cstdint>
#include <string>

inline constexpr int32_t SET_MIN_PORT = 1;
inline constexpr int32_t SET_MAX_PORT = 65535;

// Checks the settings dialog's numeric entries the way the dialog framework's
// data exchange does: in exchange order, stopping at the first bad value, with
// the framework's standard messages in the interface language.
class CSettingsValidator
{
public:
    enum Field
    {
        FIELD_NONE = 0, // every value is good
        FIELD_PORT,
        FIELD_REFRESH_TIME,
    };

    // The strings file's suffix of the interface language: the messages are
    // given in it (English where there is no translation).
    std::string languageSuffix;
    // The entered texts and, once Validate has passed, their values.
    std::string portText;
    std::string refreshTimeText;
    int32_t port = 0;
    int32_t refreshTime = 0;
    // The message for the first bad value; empty when none is bad.
    std::string message;

    // Fills port and refreshTime and returns FIELD_NONE, or returns the first
    // bad field with its message.
    Field Validate();

    // An integer as the framework reads one: optional blanks, an optional sign,
    // at least one digit, optional blanks. A number beyond the 32-bit range is
    // still an integer; it comes back clamped, so the range check refuses it.
    static bool ParseInteger(const std::string& text, int32_t& value);

    // UTF-8, in the language of the suffix, the numbers written as digits.
    static std::string IntegerMessage(const std::string& languageSuffix);
    static std::string RangeMessage(int32_t low, int32_t high, const std::string& languageSuffix);

    // The refresh period after one step of the up-down arrows: within the
    // range; an entry that is no integer starts from the lower limit.
    static int32_t StepRefreshTime(const std::string& text, int steps);
};
