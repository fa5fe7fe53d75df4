#pragma once
// A fake user-space server for tests: it creates one console user's FIFOs,
// opens them as the real one does, reads command frames and writes replies.

#include "UserSpacePipe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace user_space_test {

using namespace std::chrono_literals;

inline std::string i32(int32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

inline std::string u64(uint64_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

inline std::string uniqueUser()
{
    static std::atomic<int> counter{0};
    return "tdxt" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

inline void clearNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

/// Plays the user-space server of one console user: creates the two FIFOs
/// with mode 0700, opens the command pipe for reading and then the response
/// pipe for writing, reads frames and writes replies. Its opens never block
/// for long, so a server that does not come cannot hang the test.
class FakeUserSpaceServer
{
public:
    /// The code the link resynchronises with (TRANSLATE_PATH).
    static constexpr int32_t kTranslatePath = 9;

    explicit FakeUserSpaceServer(const std::string& user)
        : m_folder(kiv::userSpacePipeFolder(user).path()),
          m_cmdPath(kiv::userSpacePipePath(kiv::UserSpacePipe::Command, user)),
          m_respPath(kiv::userSpacePipePath(kiv::UserSpacePipe::Response, user)),
          m_dataPath(kiv::userSpacePipePath(kiv::UserSpacePipe::Data, user))
    {
    }
    ~FakeUserSpaceServer()
    {
        join();
        closeEnds();
        ::unlink(m_cmdPath.c_str());
        ::unlink(m_respPath.c_str());
        ::unlink(m_dataPath.c_str());
        ::rmdir(m_folder.c_str());
    }

    const std::string& folder() const { return m_folder; }
    const std::string& cmdPath() const { return m_cmdPath; }
    const std::string& respPath() const { return m_respPath; }

    /// The pipe folder of a user the account database does not know: this
    /// process's own, mode 0700 (the server makes none for such a user).
    bool makeFolder()
    {
        const std::string base = m_folder.substr(0, m_folder.rfind('/'));
        if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        return (::mkdir(m_folder.c_str(), 0700) == 0 || errno == EEXIST) && ::chmod(m_folder.c_str(), 0700) == 0;
    }

    bool makePipes()
    {
        return makeFolder() && ::mkfifo(m_cmdPath.c_str(), 0700) == 0 && ::mkfifo(m_respPath.c_str(), 0700) == 0;
    }

    bool openCommandEnd()
    {
        m_cmd = ::open(m_cmdPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_cmd < 0)
            return false;
        clearNonBlocking(m_cmd);
        return true;
    }

    /// Succeeds once the server reads (or waits to read) the response pipe.
    bool openResponseEnd(std::chrono::milliseconds deadline = 5s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end)
        {
            m_resp = ::open(m_respPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_resp >= 0)
            {
                clearNonBlocking(m_resp);
                return true;
            }
            if (errno != ENXIO)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    /// The user-space server exits: both ends close.
    void closeEnds()
    {
        if (m_cmd >= 0)
            ::close(m_cmd);
        if (m_resp >= 0)
            ::close(m_resp);
        m_cmd = -1;
        m_resp = -1;
    }
    void closeResponseEnd()
    {
        if (m_resp >= 0)
            ::close(m_resp);
        m_resp = -1;
    }

    /// Reads n bytes of the command pipe; false when they do not all come in time.
    bool readExact(void* dest, size_t n, std::chrono::milliseconds deadline = 3s)
    {
        char* p = static_cast<char*>(dest);
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got < n)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            struct pollfd entry = {m_cmd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t count = ::read(m_cmd, p + got, n - got);
            if (count <= 0)
                return false;
            got += static_cast<size_t>(count);
        }
        return true;
    }
    std::string readBytes(size_t n)
    {
        std::string bytes(n, '\0');
        if (!readExact(&bytes[0], n))
            return "(short: " + std::to_string(n) + " bytes expected)";
        return bytes;
    }
    /// True when no byte arrives on the command pipe within the wait.
    bool quiet(std::chrono::milliseconds wait = 50ms)
    {
        struct pollfd entry = {m_cmd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(wait.count())) == 0 || (entry.revents & POLLIN) == 0;
    }

    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            const ssize_t count = ::write(m_resp, bytes.data() + done, bytes.size() - done);
            if (count <= 0)
                return false;
            done += static_cast<size_t>(count);
        }
        return true;
    }

    /// Answers the link's resynchronisation as the user-space server does:
    /// reads its TRANSLATE_PATH frame and echoes the marker path. False when
    /// the next frame is something else (its bytes are then lost).
    bool answerResync(std::chrono::milliseconds deadline = 10s)
    {
        int32_t code = -1;
        int32_t length = -1;
        if (!readExact(&code, sizeof(code), deadline) || code != kTranslatePath ||
            !readExact(&length, sizeof(length)) || length <= 0)
            return false;
        std::string path(static_cast<size_t>(length), '\0');
        if (!readExact(&path[0], path.size()) || path.compare(0, 13, "/.tdx-resync/") != 0)
            return false;
        path.push_back('\0');
        return send(i32(static_cast<int32_t>(path.size())) + path);
    }
    /// Reads the next n bytes of frames, first answering any
    /// resynchronisations that come before them.
    std::string readBytesAnsweringResync(size_t n)
    {
        std::string bytes = readBytes(sizeof(int32_t));
        while (bytes == i32(kTranslatePath))
        {
            int32_t length = -1;
            if (!readExact(&length, sizeof(length)) || length <= 0)
                return "(short: resync length)";
            std::string path(static_cast<size_t>(length), '\0');
            if (!readExact(&path[0], path.size()))
                return "(short: resync path)";
            if (path.compare(0, 13, "/.tdx-resync/") != 0)
            {
                // A TRANSLATE_PATH of the test's own.
                bytes += i32(length) + path;
                break;
            }
            path.push_back('\0');
            send(i32(static_cast<int32_t>(path.size())) + path);
            bytes = readBytes(sizeof(int32_t));
        }
        if (bytes.size() >= n)
            return bytes.substr(0, n);
        return bytes + readBytes(n - bytes.size());
    }

    /// Runs body on a thread of its own (the serving loop of a test).
    void serve(std::function<void(FakeUserSpaceServer&)> body)
    {
        m_thread = std::thread([this, body] { body(*this); });
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::string m_folder;
    std::string m_cmdPath;
    std::string m_respPath;
    std::string m_dataPath; // removed with the others, so the folder can go
    int m_cmd = -1;
    int m_resp = -1;
    std::thread m_thread;
};

} // namespace user_space_test
