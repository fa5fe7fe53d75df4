/*
 * Works out who is at the console from a small text file or, when that can't be opened, from the
 * owner of the X display's socket. A read picks the folder, parses the file if it opens, and
 * otherwise looks up the socket's user id in the user database. Running out of file descriptors is
 * kept apart from "nobody", so a passing shortage doesn't look like a logout. Writing produces the
 * same line format that parsing accepts, and both sources fill the same record type.
 */
#include "StandinConsoleUser.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Process.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

const char* const StandinConsoleUser::kStateFileName = "console-user";

namespace {

// Line feeds aren't in the blank set because the callers have already split the text into lines.
std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Accepts a whole decimal number that fits an int and leaves value untouched on failure. "501"
// gives 501, while "501x" stops at the x and 2147483648 is out of range, so both are refused.
bool parseInt(const std::string& text, int& value)
{
    // strtol would turn an empty text into 0 with end at the terminator, which would pass the
    // checks below.
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < -2147483647L - 1 || parsed > 2147483647L)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Splits at ';' and then at the first '=' of each part, so a value may contain '=' but not ';'.
// "console=1;user=ann;uid=501" gives a console session with user ann and id 501, without a long
// name. Parts without '=' and unknown keys are skipped.
ConsoleSessionInfo parseSession(const std::string& fields)
{
    ConsoleSessionInfo session;
    std::istringstream in(fields);
    std::string field;
    while (std::getline(in, field, ';'))
    {
        const auto eq = field.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(field.substr(0, eq));
        // Names keep their blanks; only the console and uid values are trimmed where they are
        // used.
        const std::string value = field.substr(eq + 1);
        if (key == "console")
            session.onConsole = trim(value) != "0" && !trim(value).empty();
        else if (key == "user")
        {
            session.hasUserName = true;
            session.userName = value;
        }
        else if (key == "long")
        {
            session.hasLongUserName = true;
            session.longUserName = value;
        }
        else if (key == "uid")
            session.hasUserID = parseInt(trim(value), session.userID);
    }
    return session;
}

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

} // namespace

StandinConsoleUser::StandinConsoleUser(std::string stateDir) : m_stateDir(std::move(stateDir)) {}

int StandinConsoleUser::read(ConsoleUserRecord& record) const
{
    // Starts from an empty record so that nothing from an earlier call survives, whichever way
    // this one ends.
    record = ConsoleUserRecord();
    std::string dir = m_stateDir;
    if (dir.empty())
    {
        const char* env = std::getenv("TESSEL_STANDIN_DIR");
        if (env)
            dir = env;
    }
    if (!dir.empty())
    {
        // Cleared first so that the check after a failed open sees the error of that open and not
        // an older one.
        errno = 0;
        std::ifstream in(dir + "/" + kStateFileName);
        if (in)
        {
            std::ostringstream text;
            text << in.rdbuf();
            return parseState(text.str(), record);
        }
        // Any other failure to open, such as a missing file, falls through to the X display.
        if (outOfDescriptors(errno))
            return NOT_NOW;
    }
    const char* display = std::getenv("DISPLAY");
    bool notNow = false;
    record = fromXDisplay(display ? display : "", "/tmp/.X11-unix", &notNow);
    if (notNow)
    {
        // The lookup also returns a "nobody" record in this case; it is wiped so the caller can't
        // take it for a real answer.
        record = ConsoleUserRecord();
        return NOT_NOW;
    }
    return OK;
}

// Later lines override earlier ones for error and name, while each session line adds a session. An
// error value that isn't a number leaves the result as it was.
int StandinConsoleUser::parseState(const std::string& text, ConsoleUserRecord& record)
{
    int result = OK;
    // A session list is assumed present, possibly empty, unless a line says otherwise.
    record.hasSessionInfo = true;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The emptiness test must come first, as the second test looks at the first character.
        if (trim(line).empty() || trim(line)[0] == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Only the first '=' splits, so "session=console=1;user=ann" has the key "session" and
        // hands the rest, '=' signs included, to parseSession.
        const std::string key = trim(line.substr(0, eq));
        const std::string value = line.substr(eq + 1);
        if (key == "error")
        {
            int code = OK;
            if (parseInt(trim(value), code))
                result = code;
        }
        else if (key == "name")
        {
            record.hasName = true;
            record.name = value;
        }
        else if (key == "sessioninfo" && trim(value) == "none")
            record.hasSessionInfo = false;
        else if (key == "session")
            record.sessions.push_back(parseSession(value));
    }
    // Done after the loop so that "sessioninfo=none" wins wherever it stands among the session
    // lines.
    if (!record.hasSessionInfo)
        record.sessions.clear();
    // A reported error comes with an empty record, even if the file also names a user.
    if (result != OK)
        record = ConsoleUserRecord();
    return result;
}

void StandinConsoleUser::writeState(const std::string& dir, const ConsoleUserRecord& record, int result)
{
    Poco::File(dir).createDirectories();
    std::ostringstream out;
    out << "# console-user stand-in state\n";
    out << "error=" << result << "\n";
    if (record.hasName)
        out << "name=" << record.name << "\n";
    if (!record.hasSessionInfo)
        out << "sessioninfo=none\n";
    for (const auto& session : record.sessions)
    {
        out << "session=console=" << (session.onConsole ? 1 : 0);
        if (session.hasUserName)
            out << ";user=" << session.userName;
        if (session.hasLongUserName)
            out << ";long=" << session.longUserName;
        if (session.hasUserID)
            out << ";uid=" << session.userID;
        out << "\n";
    }
    // Readers in other processes must never see a half-written file.
    const std::string target = dir + "/" + kStateFileName;
    // The process id keeps writers in different processes from sharing a temporary file, and the
    // same folder lets rename replace the target in one step.
    const std::string temp = target + ".tmp." + std::to_string(Poco::Process::id());
    {
        std::ofstream file(temp, std::ios::trunc);
        if (!file)
            throw Poco::CreateFileException("Can't write stand-in state", temp);
        file << out.str();
        // Output is buffered, so an error such as a full disk may show only at the flush; checking
        // it keeps a truncated file from replacing the good one.
        if (!file.flush())
            throw Poco::WriteFileException("Can't write stand-in state", temp);
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0)
    {
        std::remove(temp.c_str());
        throw Poco::FileException("Can't replace stand-in state", target);
    }
}

// An empty user gives the name "loginwindow" with a session list that is present but empty.
// Otherwise the user gets one console session, whose long name counts as absent when it is empty.
ConsoleUserRecord StandinConsoleUser::recordFor(const std::string& user, const std::string& longName, int uid)
{
    ConsoleUserRecord record;
    record.hasSessionInfo = true;
    if (user.empty())
    {
        record.hasName = true;
        record.name = "loginwindow";
        return record;
    }
    record.hasName = true;
    record.name = user;
    ConsoleSessionInfo session;
    session.onConsole = true;
    session.hasUserName = true;
    session.userName = user;
    session.hasLongUserName = !longName.empty();
    session.longUserName = longName;
    session.hasUserID = true;
    session.userID = uid;
    record.sessions.push_back(session);
    return record;
}

ConsoleUserRecord StandinConsoleUser::fromXDisplay(const std::string& display, const std::string& socketDir,
                                                   bool* notNow)
{
    if (notNow != nullptr)
        *notNow = false;
    ConsoleUserRecord nobody;
    nobody.hasSessionInfo = true;
    // Only a local display (":<n>" or ":<n>.<screen>") has a socket here.
    if (display.empty() || display[0] != ':')
        return nobody;
    // For ":10.0" this leaves "10", which leads to the socket "X10".
    std::string number = display.substr(1);
    const auto dot = number.find('.');
    if (dot != std::string::npos)
        number = number.substr(0, dot);
    int n = 0;
    if (!parseInt(number, n) || n < 0)
        return nobody;
    struct stat info;
    // Built from the parsed number, so ":007" also looks for "X7".
    const std::string socketPath = socketDir + "/X" + std::to_string(n);
    if (::stat(socketPath.c_str(), &info) != 0)
        return nobody;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r returns its error code, but errno is examined too, so an old value must not
    // linger.
    errno = 0;
    const int looked = getpwuid_r(info.st_uid, &entry, buffer, sizeof(buffer), &found);
    if (looked != 0 || !found)
    {
        // The user database could not be opened: the owner is unknown, not nobody.
        if (notNow != nullptr && (outOfDescriptors(looked) || outOfDescriptors(errno)))
            *notNow = true;
        return nobody;
    }
    // By convention the full name is the part of this field before the first comma: "Ann Lee,Room
    // 5" gives "Ann Lee".
    std::string longName = found->pw_gecos ? found->pw_gecos : "";
    const auto comma = longName.find(',');
    if (comma != std::string::npos)
        longName = longName.substr(0, comma);
    // The entry's texts live in the local buffer; the record holds its own copies, so it may
    // outlive this call.
    return recordFor(found->pw_name, longName, static_cast<int>(found->pw_uid));
}

std::unique_ptr<ConsoleUser> ConsoleUser::create()
{
    return std::make_unique<StandinConsoleUser>();
}

} // namespace kiv
