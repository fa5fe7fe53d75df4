#pragma once
// Helpers of the configuration tests: the process's one configuration object
// with a layer per test, and a way to run code that changes process-wide
// state (registry contents, working directory, the logger) in a child.

#include "KivBaseConfig.h"
#include "ServerConfig.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace config_test {

/// The process's configuration object, created on first use. Tests keep the
/// first object whoever created it and add layers to it.
inline Poco::Util::LayeredConfiguration& layered()
{
    if (kiv::KivBaseConfig::m_baseConfig.load() == nullptr)
    {
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
        kiv::ServerConfig::initInstance(*config);
    }
    return kiv::KivBaseConfig::m_baseConfig.load()->m_config;
}

/// A configuration layer that lives as long as the object: an XML text, or
/// plain properties.
class Layer
{
public:
    /// Loads the XML text; the layer takes precedence over earlier ones.
    static Layer xml(const std::string& text)
    {
        Poco::AutoPtr<Poco::Util::XMLConfiguration> config(new Poco::Util::XMLConfiguration);
        std::istringstream stream(text);
        config->load(stream);
        return Layer(config.cast<Poco::Util::AbstractConfiguration>());
    }

    static Layer properties(const std::vector<std::pair<std::string, std::string>>& values)
    {
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        for (const auto& value : values)
            config->setString(value.first, value.second);
        return Layer(config.cast<Poco::Util::AbstractConfiguration>());
    }

    Layer(Layer&& other) noexcept : m_config(other.m_config) { other.m_config = nullptr; }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    ~Layer()
    {
        if (!m_config.isNull())
            layered().removeConfiguration(m_config);
    }

private:
    explicit Layer(Poco::AutoPtr<Poco::Util::AbstractConfiguration> config) : m_config(config)
    {
        static std::atomic<int> s_priority{0};
        layered().add(m_config, "test-layer-" + std::to_string(s_priority.load()), --s_priority, true);
    }

    Poco::AutoPtr<Poco::Util::AbstractConfiguration> m_config;
};

/// A key no other test uses: "Server." + prefix + a running number + "." + leaf.
inline std::string uniqueKey(const std::string& section, const std::string& leaf)
{
    static std::atomic<int> s_counter{0};
    return "Server." + section + std::to_string(++s_counter) + "." + leaf;
}

/// The files in a folder, those whose names begin with "." left out; -1
/// when it can't be read.
inline int filesIn(const std::string& folder)
{
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return -1;
    while (dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count;
}

struct ChildResult
{
    int exitCode = -1;
    std::string output;
};

/// Runs body in a forked child and returns what it returned; the child's
/// state (registry, working directory, logger) dies with it. An exception in
/// the child gives exit code 3 and its text.
inline ChildResult runInChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        int code = 0;
        std::string output;
        try
        {
            output = body();
        }
        catch (const std::exception& e)
        {
            output = std::string("EXCEPTION: ") + e.what();
            code = 3;
        }
        catch (...)
        {
            output = "EXCEPTION";
            code = 3;
        }
        std::size_t done = 0;
        while (done < output.size())
        {
            const ssize_t n = write(fds[1], output.data() + done, output.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    ChildResult result;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

/// Checks made inside a child: failures are collected as text, which the
/// child returns and the parent expects to be empty.
class ChildChecks
{
public:
    template <typename A, typename B>
    void eq(const A& actual, const B& expected, const char* what, int line)
    {
        if (!(actual == expected))
        {
            std::ostringstream message;
            message << "line " << line << ": " << what << "\n    actual:   " << actual << "\n    expected: " << expected
                    << "\n";
            m_failures += message.str();
        }
    }
    void ok(bool condition, const char* what, int line)
    {
        if (!condition)
            m_failures += "line " + std::to_string(line) + ": expected " + what + "\n";
    }
    const std::string& failures() const { return m_failures; }

private:
    std::string m_failures;
};

/// Runs a body that fills a ChildChecks in a child; its output is the
/// failures.
inline ChildResult runChecksInChild(const std::function<void(ChildChecks&)>& body)
{
    return runInChild([&]() -> std::string {
        ChildChecks checks;
        body(checks);
        return checks.failures();
    });
}

/// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        result.push_back(line);
    return result;
}

} // namespace config_test

#define CHILD_EQ(checks, actual, expected) (checks).eq((actual), (expected), #actual, __LINE__)
#define CHILD_TRUE(checks, condition) (checks).ok((condition), #condition, __LINE__)
#define CHILD_FALSE(checks, condition) (checks).ok(!(condition), "not " #condition, __LINE__)
/// Runs the body in a child and reports the checks that failed there.
#define EXPECT_CHILD_PASSES(...)                                                                                       \
    do                                                                                                                 \
    {                                                                                                                  \
        const ::config_test::ChildResult childResult_ = ::config_test::runChecksInChild(__VA_ARGS__);                  \
        EXPECT_EQ(childResult_.exitCode, 0) << childResult_.output;                                                    \
        EXPECT_EQ(childResult_.output, "");                                                                            \
    } while (0)
