#pragma once
// The macOS release the server runs on, read once from the sw_vers tool: as
// numbers for feature decisions and as the platform text sent to clients.

#include <string>

namespace kiv {

/// The cached version (reading the tool first while the major number is -1);
/// -1 each while the tool cannot be run. A version text that is no number
/// raises Poco::SyntaxException.
void getOSVersion(int* major, int* minor, int* patch);
/// "<major>.<minor>.<patch>"; "-1.-1.-1" while the tool cannot be run.
std::string getOSVersionString();
bool isMojaveOrAbove();
bool isCatalinaOrAbove();
bool isBigSur();
bool isMontereyOrAbove();
/// "MacOS " + the version as the tool prints it, or "MacOS" when it cannot be
/// run; fixed by the first call for the life of the process.
std::string getOSPlatform();
/// Does nothing.
void logUsageInfo();

/// For tests: forgets the cached version and platform text.
void resetOSVersionCache();

} // namespace kiv
