/*
 * Gives tests a temporary folder, a capture of the "KIV" log and waits with deadlines. While a
 * LogCapture lives, messages sent through that logger land in its CaptureChannel, where a mutex
 * guards the list and a condition variable wakes waitFor(). LogCapture works on process-wide
 * state, so captures must not overlap: the end of one detaches the logger for both. Deadlines in
 * this code are stretched by one factor read from the environment.
 */
#include "TestSupport.h"
#include "TestDeadline.h"

#include "KivLogger.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace tessel_test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessel-test-XXXXXX";
    // mkdtemp() replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = buffer.data();
}

TempDir::~TempDir()
{
    try
    {
        // An exception leaving a destructor would end the test program, so a folder that cannot be
        // removed is left behind.
        Poco::File(m_path).remove(true);
    }
    catch (...)
    {
    }
}

std::string TempDir::file(const std::string& name) const
{
    return m_path + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

void CaptureChannel::log(const Poco::Message& msg)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({static_cast<int>(msg.getPriority()), msg.getText(), msg.getSource()});
    }
    m_cond.notify_all();
}

std::vector<CapturedLine> CaptureChannel::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> CaptureChannel::texts() const
{
    std::vector<std::string> result;
    // lines() returns a copy, so the lock is already released while the loop runs.
    for (const auto& line : lines())
        result.push_back(line.text);
    return result;
}

bool CaptureChannel::contains(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& line : m_lines)
        if (line.text.find(text) != std::string::npos)
            return true;
    return false;
}

bool CaptureChannel::waitFor(const std::string& text, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each wake scans the list from its start, so a line logged before the call also counts. Call
    // clear() first to wait for a new occurrence.
    return m_cond.wait_for(lock, scaled(deadline), [&] {
        for (const auto& line : m_lines)
            if (line.text.find(text) != std::string::npos)
                return true;
        return false;
    });
}

void CaptureChannel::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

LogCapture::LogCapture(const std::string& level) : m_channel(new CaptureChannel), m_holder(nullptr)
{
    Poco::Logger& logger = Poco::Logger::get("KIV");
    logger.setChannel(m_channel);
    logger.setLevel(level);
    // Threads a test starts must end before the capture does: the holder is
    // freed with it.
    m_holder = new kiv::PocoLogger(&logger);
    kiv::KivLogger::m_kivPocoLogger = m_holder;
}

LogCapture::~LogCapture()
{
    // Flushing comes first, while the holder and the channel are still in place. The static
    // pointer is cleared before the holder is deleted, and the feature values return to 0 so that
    // they don't carry over into the next test.
    kiv::KivLogger::flushRepeated();
    kiv::KivLogger::m_kivPocoLogger = nullptr;
    Poco::Logger::get("KIV").setChannel(nullptr);
    kiv::KivLogger::m_featureDebug = 0;
    kiv::KivLogger::m_featureTrace = 0;
    delete m_holder;
}

void LogCapture::setLevel(const std::string& level)
{
    Poco::Logger::get("KIV").setLevel(level);
}

std::string testNameOf(const std::string& description)
{
    std::string name = description;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    // Descriptions that differ only in punctuation collide: "a b" and "a-b" both give "a_b", and
    // GoogleTest rejects duplicate names.
    return name;
}

bool requireAll()
{
    const char* value = std::getenv("TESSEL_REQUIRE_ALL");
    // Unset, empty and "0" mean no; other values, even "false", mean yes.
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

int deadlineScale()
{
    // Read once per process, so later changes to the variable have no effect. Values outside 1 to
    // 100 are not clamped but fall back to 1: "4" gives 4, while "abc" (parsed as 0) and "101"
    // give 1.
    static const int factor = [] {
        const char* value = std::getenv("TESSEL_DEADLINE_SCALE");
        const long parsed = value != nullptr ? std::strtol(value, nullptr, 10) : 1;
        return parsed >= 1 && parsed <= 100 ? static_cast<int>(parsed) : 1;
    }();
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds deadline)
{
    return deadline * deadlineScale();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + scaled(deadline);
    while (!condition())
    {
        // The condition gets one last look after the deadline, since it may have come true after
        // the previous check.
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tessel_test
