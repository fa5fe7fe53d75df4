/*
 * Builds the texts that describe this build and gives MD5 digests of files and strings, the first
 * output line of an outside program and the program's own folder. The digest functions keep no
 * state between calls, while kivAppDir remembers its first answer for the whole process under a
 * mutex. logDevEnv logs the short form of logDevEnvString, whose versions come partly from
 * compile-time macros and partly from the library in use.
 */
#include "KivBuildInfo.h"

#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivExecuteCmd.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivOSVersion.h"

#include <Poco/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/Environment.h>
#include <Poco/MD5Engine.h>
#include <Poco/Path.h>
#include <Poco/Version.h>

#include <openssl/opensslv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace kiv {

namespace {

const int kVersionMajor = 14;
const int kVersionMinor = 0;
const int kVersionPatch = 0;

// Texts the build may add behind the version; this build adds none.
const char* const kBuildDetails[] = {"", ""};

const size_t kMaxAppPath = 8192;

// Guards the two variables below. s_strPathSet, not an empty s_strPath, tells whether the folder
// is fixed.
std::mutex s_strPathMutex;
bool s_strPathSet = false;
std::string s_strPath;

// Takes one number from each byte, starting at the top, and drops the lowest byte: 0x01090400
// gives "1.9.4". Three numbers of at most 255 fit the buffer.
std::string threePart(unsigned value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>((value >> 24) & 0xff),
                  static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff));
    return text;
}

std::string compilerText()
{
#if defined(__clang__)
    return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
           std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__);
#else
    return "unknown compiler";
#endif
}

// Each call has its own engine, so calls on different threads share nothing. A length of 0 gives
// the digest of no bytes, not an empty text.
std::string hexDigestOf(const char* bytes, size_t length)
{
    Poco::MD5Engine engine;
    engine.update(bytes, length);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace

std::string versionString()
{
    std::string text =
        std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." + std::to_string(kVersionPatch);
    std::string details;
    for (const char* detail : kBuildDetails)
    {
        // Blank entries are skipped so that they leave neither a stray comma nor empty brackets.
        // Details "a" and "b" would give "14.0.0 (a, b)".
        if (detail[0] == '\0')
            continue;
        if (!details.empty())
            details += ", ";
        details += detail;
    }
    if (!details.empty())
        text += " (" + details + ")";
    return text;
}

std::string getBuildPlatform()
{
    return "MacOS 12.7.6";
}

// Reads the file through a digest stream, which feeds the engine as a side effect of reading, so
// the chunk's contents are never looked at. An empty file skips the loop and gives the digest of
// no bytes, which keeps it apart from the empty text that marks a failure.
std::string md5sumFile(std::string path)
{
    std::ifstream file(Poco::Path(path).toString(), std::ios::in | std::ios::binary);
    if (!file.is_open())
        return std::string();
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // tellg gives -1 when the stream has failed, for example because it can't seek.
    if (size < 0)
        return std::string();
    file.seekg(0, std::ios::beg);

    Poco::MD5Engine engine;
    Poco::DigestInputStream digestStream(engine, file);
    std::vector<char> chunk(65536);
    std::streamoff remaining = size;
    while (remaining > 0)
    {
        // The last read is cut to what is left: 150000 bytes are read as 65536, 65536 and 18928.
        const std::streamsize want = static_cast<std::streamsize>(std::min<std::streamoff>(remaining, chunk.size()));
        digestStream.read(chunk.data(), want);
        const std::streamsize got = digestStream.gcount();
        // A file that became shorter meanwhile ends the loop here; remaining would otherwise never
        // reach 0.
        if (got <= 0)
            break;
        remaining -= got;
    }
    const std::string digest = Poco::DigestEngine::digestToHex(engine.digest());
    file.close();
    return digest;
}

// Measuring with strlen rather than size() makes the result equal to md5sumBuffer for the same
// text, even with a zero byte inside.
std::string md5sumString(std::string text)
{
    return hexDigestOf(text.c_str(), std::strlen(text.c_str()));
}

std::string md5sumBuffer(const char* buffer)
{
    // Null counts as empty text, so the digest doesn't tell the two apart.
    if (buffer == nullptr)
        return hexDigestOf("", 0);
    return hexDigestOf(buffer, std::strlen(buffer));
}

// version keeps its old content when the file check fails, but is cleared before the program runs,
// so a failed run leaves it empty.
bool getVersion(std::string name, std::string executablePath, std::string& version)
{
    if (checkFileAttributes(executablePath, IS_EXECUTABLE) != 0)
    {
        KivLogger::warning("Can't find executable '" + executablePath + "', '" + std::strerror(errno) + "'");
        return false;
    }
    version.clear();
    std::string output;
    if (!executeCmd(name, executablePath, "-version", output, true))
        return false;
    const size_t lineFeed = output.find('\n');
    if (lineFeed != std::string::npos)
        version = output.substr(0, lineFeed);
    return true;
}

std::string logDevEnvString(bool verbose)
{
    // The POCO number here is that of the library in use, the one in the verbose list that of the
    // headers, so a mismatch shows. OpenSSL comes from its headers in both places.
    std::string text = compilerText() + ", c++ " + std::to_string(__cplusplus) + ", poco " +
                       threePart(Poco::Environment::libraryVersion()) + ", openssl " +
                       HEXTOSTD(static_cast<unsigned int>(OPENSSL_VERSION_NUMBER));
    // Both macros are fixed when this source is compiled; a build that doesn't recompile it keeps
    // the older time.
    text += std::string("\nBuild: ") + __DATE__ + __TIME__;
    if (verbose)
    {
        // The tools as they reported themselves when this file was compiled.
        const std::pair<const char*, std::string> tools[] = {
            {"Compiler", __VERSION__},
            {"POCO headers", threePart(POCO_VERSION)},
            {"OpenSSL headers", OPENSSL_VERSION_TEXT},
        };
        for (const auto& tool : tools)
        {
            if (!tool.second.empty())
                text += std::string("\n") + tool.first + ": " + tool.second;
        }
    }
    return text;
}

void logDevEnv()
{
    const std::string text = logDevEnvString(false);
    KIV_COMP_TRACE(KIV_COMP_CONF, text);
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Started on '" + getOSPlatform() + "'");
}

// Turns "/opt/x/bin/prog" into "/opt/x/bin/". A relative argument is resolved against the current
// working directory, so the first call must come before the process changes it. A null argument
// before that gives an empty text and leaves the folder open for a later call.
std::string kivAppDir(const char* programPath)
{
    std::lock_guard<std::mutex> lock(s_strPathMutex);
    if (s_strPathSet)
        return s_strPath;
    if (programPath == nullptr)
        return std::string();
    std::string path = Poco::Path(programPath).makeAbsolute().toString();
    if (path.size() > kMaxAppPath)
    {
        KivLogger::critical("Path too long: " + path);
        // The cut comes before the search for the slash, so a partial last name is removed as
        // well.
        path.resize(kMaxAppPath);
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash >= 1)
        path.resize(slash + 1);
    s_strPath = path;
    s_strPathSet = true;
    return s_strPath;
}

} // namespace kiv
