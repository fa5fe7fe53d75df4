#pragma once
// Shared fixtures: temp folders, the log capture channel and the rule for
// tests that cannot run here.

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {
struct PocoLogger;
}

namespace tessel_test {

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    /// path() + "/" + name
    std::string file(const std::string& name) const;
    /// Writes a file below the folder and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};

/// One captured log line.
struct CapturedLine
{
    int priority;
    std::string text;
    std::string source;
};

/// A POCO channel that keeps every message for the test to read.
class CaptureChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> texts() const;
    /// True when a line containing text was captured.
    bool contains(const std::string& text) const;
    /// Waits until a line containing text arrives or the deadline passes.
    bool waitFor(const std::string& text, std::chrono::milliseconds deadline) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::vector<CapturedLine> m_lines;
};

/// Makes the main logger "KIV" exist, with a capture channel at the given
/// level, for the lifetime of the object; afterwards the logger is detached
/// again, as before logging set-up.
class LogCapture
{
public:
    explicit LogCapture(const std::string& level = "trace");
    ~LogCapture();

    CaptureChannel& channel() { return *m_channel; }
    void setLevel(const std::string& level);

private:
    Poco::AutoPtr<CaptureChannel> m_channel;
    kiv::PocoLogger* m_holder;
};

/// True when TESSEL_REQUIRE_ALL asks that no test be skipped.
bool requireAll();

/// Waits for a condition with a deadline, polling briefly.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

/// A case's description as a parameterised test's name: every character
/// GoogleTest does not take in a name becomes '_'.
std::string testNameOf(const std::string& description);

} // namespace tessel_test

// Skips a test that cannot run here and says why; under TESSEL_REQUIRE_ALL the
// skip is a failure instead.
#define TESSEL_SKIP(reason)                                                                                            \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::tessel_test::requireAll())                                                                               \
            FAIL() << "cannot run here (TESSEL_REQUIRE_ALL): " << (reason);                                            \
        GTEST_SKIP() << (reason);                                                                                      \
    } while (0)
