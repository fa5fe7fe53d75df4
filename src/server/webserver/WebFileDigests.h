#pragma once
// The expected MD5 digests of the web client files shipped with this build,
// generated at build time from resources/wwwroot.

#include <map>
#include <string>

namespace kiv {

/// File name (no folder) to 32 lower-case hexadecimal characters. Built by
/// static initialisation, read-only afterwards.
extern const std::map<std::string, std::string> MD5_HASHES;

} // namespace kiv
