/*
 * Judges new passwords and user or guest names by fixed ASCII classes and explains each verdict in
 * a message. The password check runs from the refusals (bad byte, empty, too short) to a strength
 * grade in which longer passwords need fewer kinds of characters. Both checks start with the
 * success text and overwrite it on the path that fails. The help texts spell out the same limits
 * as literals, so a changed limit has to be changed there too.
 */
#include "PasswordRules.h"

namespace kiv {

namespace {

// C-locale classes on single bytes; bytes of 0x80 and above are in none.
bool isUpper(unsigned char c)
{
    return c >= 'A' && c <= 'Z';
}
bool isLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}
bool isAlpha(unsigned char c)
{
    return isUpper(c) || isLower(c);
}
bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
bool isPrint(unsigned char c)
{
    // The range includes the blank (0x20), which therefore counts as a symbol in the strength
    // check, and leaves out tabs, line breaks and DEL (0x7f).
    return c >= 0x20 && c <= 0x7e;
}

} // namespace

int checkPasswordStrength(std::string password, std::string& message, int minLength)
{
    message = "Password ok.";
    bool upper = false, lower = false, digit = false, symbol = false;
    for (unsigned char c : password)
    {
        // One bad byte refuses the password at once, so this message wins over the one for a short
        // password.
        if (!isPrint(c))
        {
            message = "Passwords can only have mixed case letters, numbers, and symbols.";
            return 2;
        }
        if (isUpper(c))
            upper = true;
        else if (isLower(c))
            lower = true;
        else if (isDigit(c))
            digit = true;
        else
            symbol = true;
    }
    const std::size_t length = password.size();
    if (length == 0)
    {
        message = "Password is empty.";
        return 2;
    }
    // A minLength of zero or less turns this test off; testing the sign first also keeps a
    // negative value from becoming a huge size_t in the cast.
    if (minLength > 0 && length < static_cast<std::size_t>(minLength))
    {
        message = "Password is too short.  Minimum password length is " + std::to_string(minLength) + ".";
        return 2;
    }
    // The length picks the rule: "Abcdefg1" has 8 bytes and no symbol, so it is weak, while
    // "Abcdefghijk1" with 12 bytes passes on its digit. Below 8 bytes the result is weak even when
    // minLength allows such a length.
    bool good;
    if (length < 8)
        good = false;
    else if (length < 12)
        good = upper && lower && digit && symbol;
    else if (length < 16)
        good = upper && lower && (digit || symbol);
    else if (length < 20)
        good = upper && lower;
    else
        good = true;
    if (!good)
    {
        message = "Password is too weak.";
        return 1;
    }
    return 0;
}

bool checkUsernameOk(std::string name, std::string& message, bool guest)
{
    message = "User name ok.";
    const std::string word = guest ? "Guest" : "User";
    if (name.size() < 3)
    {
        message = word + " name too short. " + word + " names must have at least " + "3" + " characters";
        return false;
    }
    const std::size_t maxLength = guest ? 32 : 256;
    if (name.size() > maxLength)
    {
        message =
            word + " name too long. " + word + " names must not exceed " + std::to_string(maxLength) + " characters";
        return false;
    }
    // The length test above guarantees that name[0] exists.
    if (!isAlpha(static_cast<unsigned char>(name[0])))
    {
        message = word + " name must start with letter.";
        return false;
    }
    for (unsigned char c : name)
    {
        if (!isAlpha(c) && !isDigit(c) && c != '_' && c != '-')
        {
            message = word + " name invalid. " + word +
                      " names can only have mixed case letters, numbers, underscores and hyphens.";
            return false;
        }
    }
    return true;
}

std::string showPasswordRules(int minLength)
{
    return "Password rules:\n"
           "  - at least " +
           std::to_string(minLength) +
           " characters; only letters, numbers, symbols and blanks\n"
           "  - 8 to 11 characters: upper and lower case letters, a number and a symbol\n"
           "  - 12 to 15 characters: upper and lower case letters and a number or a symbol\n"
           "  - 16 to 19 characters: upper and lower case letters\n"
           "  - 20 characters or more: any printable characters\n";
}

std::string showUserNameRules()
{
    return "User name rules:\n"
           "  - 3 to 256 characters (guest names: 3 to 32)\n"
           "  - starts with a letter\n"
           "  - only letters, numbers, underscores and hyphens\n";
}

} // namespace kiv
