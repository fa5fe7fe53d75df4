#pragma once
// What the server says about its build and how it identifies files: the
// version text, build platform and environment, MD5 digests, the version of an
// outside program and the folder the server was started from.

#include <string>

namespace kiv {

/// "14.0.0", followed by " (" + build details + ")" when the build has any.
std::string versionString();
/// The build system clients are told: "MacOS 12.7.6".
std::string getBuildPlatform();

/// MD5 of the whole file in lower-case hex; "" when it cannot be opened.
std::string md5sumFile(std::string path);
/// MD5 of the text up to its first zero byte.
std::string md5sumString(std::string text);
/// MD5 of the bytes before the terminating zero.
std::string md5sumBuffer(const char* buffer);

/// Runs the executable with "-version" and gives the first line of its output
/// (standard error merged) in version. False when it is not an executable file
/// or prints nothing; true with an empty version when no line ends.
bool getVersion(std::string name, std::string executablePath, std::string& version);

/// Compiler, language level, POCO and OpenSSL versions, then "\nBuild: " and the
/// build date and time; with verbose one line per build tool.
std::string logDevEnvString(bool verbose);
/// Logs the build environment (trace) and "Started on '<platform>'" (debug).
void logDevEnv();

/// The absolute folder of the program, ending in "/". Fixed by the first call
/// with a non-null argument; later arguments are ignored.
std::string kivAppDir(const char* programPath);

} // namespace kiv
