/*
 * Runs the terminal dialogue that replaces a shadow password in the XML configuration file.
 * changePassword first checks the key and its user name setting, then the old password if one is
 * stored, then the new one typed twice, and only after that hashes it and rewrites the file. Every
 * refusal returns before the file is loaded, so it stays as it was.
 */
#include "ConfigFilePassword.h"

#include "KivBaseConfig.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "PasswordRules.h"
#include "Sha512Crypt.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/Exception.h>
#include <Poco/Random.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>
#include <Poco/XML/XMLWriter.h>

#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace kiv {

namespace {

struct PasswordKey
{
    const char* key;
    const char* section;
    const char* userKey;
    const char* exampleUser;
};

// The only keys changePassword accepts; another password setting needs a row here.
const PasswordKey kPasswordKeys[] = {
    {"Server.Auth.ShadowPassword", "Server.Auth", "Server.Auth.Username", "admin"},
    {"Server.Broker.ShadowPassword", "Server.Broker", "Server.Broker.Username", "broker"},
};

// A missing key and a missing configuration both read as empty text, which changePassword takes as
// no password stored yet.
std::string configString(const std::string& key)
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (!base)
        return std::string();
    return base->m_config.getString(key, "");
}

} // namespace

std::string ConfigFilePassword::readPassword(std::string prompt)
{
    struct termios saved;
    // Fails when standard input is not a terminal, for example a pipe.
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        throw Poco::ApplicationException("Unable to turn off terminal echo (1)");
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input that was typed but not yet read, so earlier keystrokes do not
    // end up in the password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        throw Poco::ApplicationException("Unable to turn off terminal echo (2)");
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    char line[1024];
    std::string text;
    // End of input or a read error leaves the text empty.
    if (std::fgets(line, sizeof(line), stdin))
        text = line;
    // With echo off the user's Enter key is not shown, so the line break is printed here.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    // Strips only line-end characters; spaces stay part of the password.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return text;
}

std::string ConfigFilePassword::genShadowPassword(std::string password)
{
    static const char kSaltChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
    Poco::Random random(256);
    random.seed(); // from the system's random source
    std::string salt;
    // The mask gives 0 to 63, matching the 64 characters of the table: 10 digits, 26 + 26 letters,
    // '.' and '/'. For example, 10 picks 'A' and 63 picks '/'.
    for (int i = 0; i < 16; ++i)
        salt += kSaltChars[random.next() & 0x3f];
    return sha512CryptString(password, "$6$" + salt);
}

bool ConfigFilePassword::changePassword(std::string key)
{
    const PasswordKey* entry = nullptr;
    for (const auto& candidate : kPasswordKeys)
        if (key == candidate.key)
            entry = &candidate;
    if (!entry)
    {
        KivLogger::error("Can't update password for unknown key '" + key + "'");
        return true;
    }
    const std::string userKey = entry->userKey;
    if (!KivBaseConfig::has(userKey))
    {
        KivLogger::error("Can't update password because '" + userKey +
                         "' element is missing from xml config file.  Create a " + userKey +
                         " tag (example: '<Username>" + entry->exampleUser + "</Username>') within " + entry->section +
                         " and try again.");
        return true;
    }
    const std::string stored = configString(key);
    // Empty pieces are dropped, so "$6$abc$xyz" gives "6", "abc" and "xyz". An empty setting gives
    // no pieces, and the question for the old password is skipped.
    Poco::StringTokenizer pieces(stored, "$",
                                 Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    if (pieces.count() != 0)
    {
        if (pieces.count() != 3)
        {
            KivLogger::error(key + " requires format: $6$<salt>$<hashed password>$.  Clear the value of " + key +
                             " in the xml config file and try again.");
            return true;
        }
        const std::string oldPassword = readPassword("Enter Old Password: ");
        // Hashes the typed password with the stored method and salt ("$6$abc" in the example
        // above), so the same password gives the same complete text as the one stored.
        const std::string check = sha512CryptString(oldPassword, "$" + pieces[0] + "$" + pieces[1]);
        // An empty result means no hash was made and is refused before the comparison.
        if (check.empty() || !constantTimeEquals(check, stored))
        {
            // The pause slows down repeated guessing.
            sleepMS(2000);
            KivLogger::error("Incorrect password.  If you don't remember your password, clear the value of " + key +
                             " in the xml config file and try again.");
            return true;
        }
    }
    const std::string newPassword = readPassword("Enter New Password: ");
    const std::string again = readPassword("Re-Enter New Password: ");
    if (newPassword != again)
    {
        KivLogger::error("New passwords do not match.");
        return true;
    }
    std::string message;
    // Result 2 refuses the password; result 1 only logs a recommendation, and the password is
    // still saved.
    const int strength = checkPasswordStrength(newPassword, message, s_iMinPasswordLength.get());
    if (strength == 2)
    {
        KivLogger::error("Can't update password: " + message);
        return true;
    }
    if (strength == 1)
        KivLogger::warning("Warning: A stronger password consisting of 8 or more upper and lowercase letters, "
                           "numbers, and symbols is recommended.");
    const std::string shadow = genShadowPassword(newPassword);
    if (shadow.empty())
    {
        KivLogger::error("Can't update password: the shadow password could not be made");
        return true;
    }
    // The path is put together from the application's own settings: "/etc/demo" and "server" give
    // "/etc/demo/server.xml".
    std::string path = configString("application.configDir");
    if (path.empty() || path.back() != '/')
        path += "/";
    path += configString("application.baseName") + ".xml";
    // The file is loaded into a configuration of its own, so values from other layers of the
    // running one are not written into it. The running configuration is not changed here.
    Poco::AutoPtr<Poco::Util::XMLConfiguration> xml(new Poco::Util::XMLConfiguration);
    xml->load(path);
    xml->setString(key, shadow);
    Poco::XML::DOMWriter writer;
    writer.setOptions(Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
    writer.setIndent("  ");
    writer.setNewLine("\n");
    // Writes the whole document back, not just the changed element. A load or save failure throws
    // to the caller, so the success message is logged only after a completed save.
    xml->save(writer, path);
    KivLogger::information("New password successfully saved to " + path);
    return false;
}

} // namespace kiv
