#pragma once
// The server's configuration class: wraps the application's layered
// configuration, supplies the server's key tree to the file writer, and
// installs the deprecated key names and the key aliases.

#include "KivBaseConfig.h"

#include <cstdio>
#include <string>

namespace Poco {
namespace Util {
class LayeredConfiguration;
}
} // namespace Poco

namespace kiv {

/// The one configuration object of the process, created by initInstance
/// during start-up and never destroyed. Its operations may run on any thread.
class ServerConfig final : public KivBaseConfig
{
public:
    /// Installs the deprecated keys and aliases; creates the configuration
    /// object unless one exists (a second call keeps the first object).
    static void initInstance(Poco::Util::LayeredConfiguration& config);

    bool getConfigFileEntry(int index, std::string& key, std::string& value) override;
    void writeConfigFileEntries(FILE* file, std::string section, int depth) override;
    const char* getConfTags(int index) override;
    bool getConfigFileEntryRecursive(int index, std::string& key, std::string& value, int& counter, std::string section,
                                     int depth);

    static bool updateRequiresRestart(const std::string& key);
    static bool updateRequiresNewSession(const std::string& key);

private:
    explicit ServerConfig(Poco::Util::LayeredConfiguration& config);
    ~ServerConfig() = default;
};

/// Whether a text ends with an ending (an empty ending always does).
bool hasEnding(const std::string& text, const std::string& ending);

/// Key order within a section of the file: keys holding ".Enabled" first
/// (among themselves equal, so a stable sort keeps registration order), the
/// others in byte order.
struct ConfigKeyComparator
{
    bool operator()(const std::string& a, const std::string& b) const;
};

} // namespace kiv
