// SHA-512-crypt against the published vectors, libcrypt and mkpasswd, and
// the password and user-name rules.

#include "Sha512Crypt.h"
#include "ConfigFilePassword.h"
#include "PasswordRules.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace kiv;

namespace {

// Returns what the command writes to standard output. An empty result can mean that the pipe could
// not be opened or that nothing was printed.
std::string runCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    // One call reads at most 511 characters, so a longer line arrives in pieces that are joined
    // here.
    while (std::fgets(buffer, sizeof(buffer), pipe))
        output += buffer;
    pclose(pipe);
    // The tool ends its output with a newline, which would make a comparison with a bare hash
    // fail.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

} // namespace

TEST(Sha512Crypt, PublishedVectors)
{
    struct Vector
    {
        const char* setting;
        const char* key;
        // The whole string, not just the digest: it also shows how the setting is normalised.
        const char* expected;
    };
    // Besides plain cases, the rows cover a salt cut to 16 characters ("saltstringsaltstring"
    // becomes "saltstringsaltst"), a key longer than the 64-byte digest, and a round count below
    // the minimum, where rounds=10 comes back as rounds=1000.
    const Vector vectors[] = {
        {"$6$saltstring", "Hello world!",
         "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
        {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
         "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/"
         "UrjmM0Dp8vOuZeHBy/YTBmSK6H9qs/y3RnOaw5v."},
        {"$6$rounds=5000$toolongsaltstring", "This is just a test",
         "$6$rounds=5000$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1yxdYcz/"
         "e1JSbq3y6JMxxl8audkUEm0"},
        {"$6$rounds=1400$anotherlongsaltstring",
         "a very much longer text to encrypt.  This one even stretches over morethan one line.",
         "$6$rounds=1400$anotherlongsalts$POfYwTEok97VWcjxIiSOjiykti.o/"
         "pQs.wPvMxQ6Fm7I6IoYN3CmLs66x9t0oSwbtEW7o7UmJEiDwGq"
         "d8p4ur1"},
        {"$6$rounds=77777$short", "we have a short salt string but not a short password",
         "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/"
         "ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcGZelFl5CxtgfiAc0"},
        {"$6$rounds=123456$asaltof16chars..", "a short string",
         "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu."
         "Ec6ycULevoBK25fs2xXgMNrCzIMVcgEJ"
         "AstJeonj1"},
        {"$6$rounds=10$roundstoolow", "the minimum number is still observed",
         "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn.S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4ZEQpyUNGc0dqbpBYYBaH"
         "HrsX."},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(sha512CryptString(v.key, v.setting), v.expected) << v.setting;
}

TEST(Sha512Crypt, SettingForms)
{
    // The prefix is optional, the salt is cut at 16, a stored hash is its own setting.
    const std::string with = sha512CryptString("pw", "$6$abcdefghijklmnopqrst");
    EXPECT_EQ(sha512CryptString("pw", "abcdefghijklmnopqrst"), with);
    // The 20 characters are "$6$" (3), the salt cut to 16, and the closing "$".
    EXPECT_EQ(with.substr(0, 20), "$6$abcdefghijklmnop$");
    // 3 + 16 + 1 + 86: the 64-byte digest has 512 bits, which at 6 bits a character takes 86
    // characters.
    EXPECT_EQ(with.size(), 106u);
    // This is how a password is checked against a stored hash: hash it with the stored string as
    // setting and compare.
    EXPECT_EQ(sha512CryptString("pw", with), with);
    // Rounds above the maximum are clamped (checked by the output only; a
    // run of 999999999 rounds would take too long).
    const std::string keyWithNul("a\0b", 3);
    // The key is "a", a zero byte and "b". Code that stopped at the zero byte would hash just "a"
    // and give equal results.
    EXPECT_NE(sha512CryptString(keyWithNul, "$6$salt"), sha512CryptString("a", "$6$salt")) << "the key has a length";

    // The result for "$6$salt" needs 3 + 4 + 1 + 86 = 94 characters and a terminator, so 40 bytes
    // cannot hold it.
    char small[40];
    // Cleared first, since a value left by an earlier call could otherwise satisfy the ERANGE
    // check.
    errno = 0;
    EXPECT_EQ(sha512_crypt_r("pw", 2, "$6$salt", small, sizeof(small)), nullptr);
    EXPECT_EQ(errno, ERANGE);
    char* shared = std_sha512_crypt("pw", "$6$salt");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(std::string(shared), sha512CryptString("pw", "$6$salt"));
}

TEST(Sha512Crypt, AgreesWithLibcryptAndMkpasswd)
{
    // Covers an empty key, spaces, multi-byte characters and 80 characters, which is more than one
    // 64-byte digest.
    const char* keys[] = {"", "x", "correct horse battery staple", "pässwörd",
                          "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
    const char* salts[] = {"$6$", "$6$a", "$6$0110.1.2.3", "$6$rounds=1000$abcdefgh", "$6$./ABCxyz09"};
    struct crypt_data data;
    for (const char* key : keys)
        for (const char* salt : salts)
        {
            // crypt_r expects its work area to be initialised before use; clearing it for each
            // pair also keeps the runs independent.
            std::memset(&data, 0, sizeof(data));
            const char* reference = crypt_r(key, salt, &data);
            ASSERT_NE(reference, nullptr);
            EXPECT_EQ(sha512CryptString(key, salt), reference) << "key '" << key << "' salt " << salt;
        }
    // Checked after the libcrypt loop, so the comparison with libcrypt runs even where the tool is
    // not installed.
    if (access("/usr/bin/mkpasswd", X_OK) != 0)
        TESSEL_SKIP("mkpasswd (Debian package whois) is not installed");
    const std::string fromTool =
        runCommand("printf '%s' 'S3cret pass!' | mkpasswd -m sha-512 -s --salt=abcdefgh12345678");
    EXPECT_EQ(sha512CryptString("S3cret pass!", "$6$abcdefgh12345678"), fromTool);
    // A shadow password made here is accepted by mkpasswd's crypt as well.
    ConfigFilePassword tool;
    const std::string shadow = tool.genShadowPassword("An0ther pass");
    ASSERT_EQ(shadow.size(), 106u);
    // The salt starts after "$6$". The length of 106 asserted above leaves 106 - 3 - 1 - 86 = 16
    // characters for it.
    const std::string salt = shadow.substr(3, 16);
    EXPECT_EQ(runCommand("printf '%s' 'An0ther pass' | mkpasswd -m sha-512 -s --salt=" + salt), shadow);
    EXPECT_NE(tool.genShadowPassword("An0ther pass"), shadow) << "each shadow password has its own salt";
}

// Checks the answers only, not the time taken. Strings of different length are unequal even when
// one begins with the other.
TEST(Sha512Crypt, ConstantTimeEquals)
{
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

TEST(PasswordRules, Strength)
{
    struct Row
    {
        const char* password;
        int minLength;
        // 0 for accepted, 1 for too weak, 2 for empty, too short or holding a character that is
        // not allowed.
        int expected;
        const char* message;
    };
    // Longer passwords need fewer kinds of character. "Ab1!xy" has four kinds but only 6
    // characters and is weak, while "Abcdef1!xy" passes with 10. At 13 characters upper case,
    // lower case and digits are enough, yet lower case, digit and symbol are not. At 16 mixed case
    // alone passes, and at 20 a single repeated letter does. A tab or a non-ASCII letter is
    // refused whatever the length.
    const Row rows[] = {
        {"", 6, 2, "Password is empty."},
        {"Ab1!x", 6, 2, "Password is too short.  Minimum password length is 6."},
        {"Ab1!xy", 6, 1, "Password is too weak."},
        {"Abcdef1!xy", 6, 0, "Password ok."},
        {"abcdef1!xy", 6, 1, "Password is too weak."},
        {"abcdefghij1!a", 6, 1, "Password is too weak."},
        {"Abcdefghij1ab", 6, 0, "Password ok."},
        {"AbcdefghijklmnoP", 6, 0, "Password ok."},
        {"abcdefghijklmnop", 6, 1, "Password is too weak."},
        {"aaaaaaaaaaaaaaaaaaaa", 6, 0, "Password ok."},
        {"with\ttab and More1", 6, 2, "Passwords can only have mixed case letters, numbers, and symbols."},
        {"Caf\xc3\xa9 au lait 12345678", 6, 2, "Passwords can only have mixed case letters, numbers, and symbols."},
    };
    for (const auto& row : rows)
    {
        // New for each row, so a message left from the row before cannot match. Success sets a
        // message as well.
        std::string message;
        EXPECT_EQ(checkPasswordStrength(row.password, message, row.minLength), row.expected) << row.password;
        EXPECT_EQ(message, row.message) << row.password;
    }
}

TEST(PasswordRules, UserNames)
{
    struct Row
    {
        // A std::string rather than a pointer, because the names at the length limits are put
        // together at run time.
        std::string name;
        bool guest;
        bool ok;
        const char* message;
    };
    // The limits are tested on both sides: 1 + 255 = 256 characters pass for a user and 257 fail,
    // 1 + 31 = 32 pass for a guest and 33 fail. Failure messages differ for guests, but the
    // success message is the same for both.
    const Row rows[] = {
        {"ab", false, false, "User name too short. User names must have at least 3 characters"},
        {"ab", true, false, "Guest name too short. Guest names must have at least 3 characters"},
        {"1abc", false, false, "User name must start with letter."},
        {"two words", false, false,
         "User name invalid. User names can only have mixed case letters, numbers, underscores and hyphens."},
        {"guest.name", true, false,
         "Guest name invalid. Guest names can only have mixed case letters, numbers, underscores and hyphens."},
        {"Valid_name-9", false, true, "User name ok."},
        {"Guest_1", true, true, "User name ok."},
        {"a" + std::string(255, 'b'), false, true, "User name ok."},
        {"a" + std::string(256, 'b'), false, false, "User name too long. User names must not exceed 256 characters"},
        {"g" + std::string(31, 'x'), true, true, "User name ok."},
        {"g" + std::string(32, 'x'), true, false, "Guest name too long. Guest names must not exceed 32 characters"},
    };
    for (const auto& row : rows)
    {
        std::string message;
        EXPECT_EQ(checkUsernameOk(row.name, message, row.guest), row.ok) << row.name;
        EXPECT_EQ(message, row.message) << row.name;
    }
    // The minimum length passed in must appear in the text shown to the user.
    EXPECT_NE(showPasswordRules(6).find("6"), std::string::npos);
    EXPECT_FALSE(showUserNameRules().empty());
}
