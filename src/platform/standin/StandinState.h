#pragma once
// The state files of the stand-ins: small text files in the folder named by
// $TESSEL_STANDIN_DIR, which a test (or another process) rewrites to steer
// the stand-in of a running program.

#include <map>
#include <string>

namespace kiv {

/// Reading and writing stand-in state files. Stateless; any thread.
class StandinState
{
public:
    /// The stand-in folder: $TESSEL_STANDIN_DIR, or "" when unset.
    static std::string folder();
    /// Path of the state file name in the stand-in folder; "" without one.
    static std::string file(const std::string& name);
    /// The whole file; false when there is none.
    static bool read(const std::string& name, std::string& text);
    /// "key=value" lines ('#' starts a comment, blanks around both trimmed);
    /// empty without the file.
    static std::map<std::string, std::string> settings(const std::string& name);
    /// Replaces the file atomically (temporary file, then rename); false when
    /// there is no stand-in folder or the write fails.
    static bool write(const std::string& name, const std::string& text);
    /// The text without blanks, tabs and line ends at both ends.
    static std::string trim(const std::string& text);
};

} // namespace kiv
