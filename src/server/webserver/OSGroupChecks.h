#pragma once
// Questions about the machine's accounts and files that decide the
// configuration and log-viewer rights: group membership, the configuration
// group "tdx-wheel", and the write and read bits of the configuration folder
// and the server log file. Every answer is computed afresh.

#include <string>

namespace kiv {

/// The OS group whose members may change the configuration.
extern const char* const kKivWheelGroup;

/// Whether user is a member of group (its first 17 groups, primary group
/// included). An unknown or empty user falls back to the process's own
/// supplementary groups.
bool userInGroup(std::string user, std::string group);
/// Whether the machine knows an account of that name. A lookup that fails
/// (other than finding none) answers true, so callers stay on the cautious path.
bool isOSAccount(std::string user);
/// Whether the local user may modify the configuration file: configuration
/// folder and file share one group and the user is in "tdx-wheel".
bool userInKivWheelGroup(std::string user);
/// Whether the configuration folder carries a group- or owner-write bit.
bool processCanUpdateConfFile();
/// Whether the server log file is a regular file with the owner-read bit.
bool processCanReadLogFiles();
/// Always true.
bool processInKivWheelGroup();
/// Gives the log files owner root and group "tdx-wheel" (unused).
void changeLogFileGroup();

} // namespace kiv
