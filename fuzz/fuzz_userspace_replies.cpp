// Replies of the user-space server, read off its response pipe: status
// words, sizes, length-prefixed values and buffers, file listings and the
// clipboard, as each request reads them. The first byte picks the request;
// the rest is what the user-space server answers once the request's command
// arrives. The pipes are real; a responder thread plays the user-space
// server: when a command frame comes, it writes the reply and closes its end.
// Every input starts on a fresh link: one that an input put out of step (and
// that then failed to resynchronise and reset itself) is not carried over.

#include "FuzzSupport.h"

#include "FileInfoList.h"
#include "UserSpaceServerInterface.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kiv;

namespace {

/// Plays the user-space server's side of the two pipes.
class Responder
{
public:
    /// A new command pipe and response pipe for one request, with the reply
    /// to give.
    void arm(const uint8_t* data, std::size_t size)
    {
        int command[2];
        if (::pipe(command) != 0)
            std::abort();
        UserSpaceServerInterface::m_writeFilePtr.store(::fdopen(command[1], "w"));
        const int commandRead = command[0];
        std::thread([this, commandRead] {
            run(commandRead);
            ::close(commandRead);
        }).detach();
        int response[2];
        if (::pipe(response) != 0)
            std::abort();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reply.assign(reinterpret_cast<const char*>(data), size);
        m_replyWrite = response[1];
        UserSpaceServerInterface::m_readFilePtr.store(::fdopen(response[0], "r"));
    }

    /// After the request: the reply end closes (if no command came), the
    /// response stream goes.
    void disarm()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_replyWrite >= 0)
                ::close(m_replyWrite);
            m_replyWrite = -1;
        }
        FILE* file = UserSpaceServerInterface::m_readFilePtr.exchange(nullptr);
        if (file != nullptr)
            std::fclose(file);
        // Closes the command stream (its reader thread ends) and returns the
        // link to its start state.
        UserSpaceServerInterface::shutdown();
    }

private:
    void run(int commandRead)
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t got = ::read(commandRead, buffer, sizeof(buffer));
            if (got <= 0)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_replyWrite < 0)
                continue;
            // The pipe holds 64 KiB; a longer reply is cut there.
            ::fcntl(m_replyWrite, F_SETFL, O_NONBLOCK);
            std::size_t off = 0;
            while (off < m_reply.size())
            {
                const ssize_t n = ::write(m_replyWrite, m_reply.data() + off, m_reply.size() - off);
                if (n <= 0)
                    break;
                off += static_cast<std::size_t>(n);
            }
            ::close(m_replyWrite);
            m_replyWrite = -1;
        }
    }

    std::mutex m_mutex;
    std::string m_reply;
    int m_replyWrite = -1;
};

Responder* s_responder = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    UserSpaceServerInterface::installSignalHandler();
    s_responder = new Responder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    s_responder->arm(data + 1, size - 1);
    switch (data[0] % 10)
    {
    case 0:
    {
        std::string created;
        UserSpaceServerInterface::createDirectory("${HOME}/Uploads", created);
        break;
    }
    case 1:
    {
        std::string translated;
        UserSpaceServerInterface::translatePath("${HOME}/Downloads/a.txt", translated);
        break;
    }
    case 2:
    {
        const char content[] = "file content";
        UserSpaceServerInterface::saveFile("${HOME}/Downloads/a.txt", content, sizeof(content) - 1);
        break;
    }
    case 3:
    {
        char* buffer = nullptr;
        uint64_t got = 0;
        const uint64_t want = size > 1 ? data[1] * 97u : 0;
        const uint64_t modified = size > 2 ? data[2] * 1000003u : 0;
        if (UserSpaceServerInterface::getFileBuffer("${HOME}/a.txt", want, modified, buffer, got) && got > 0)
            std::free(buffer);
        break;
    }
    case 4:
    {
        char* buffer = nullptr;
        int length = 0;
        if (UserSpaceServerInterface::getClipboardBuffer(buffer, length) && length > 0)
            std::free(buffer);
        break;
    }
    case 5:
    case 6:
    {
        FileInfoList list;
        UserSpaceServerInterface::getFileInformation("${HOME}/Downloads", list, data[0] % 10 == 6);
        UserSpaceServerInterface::getFileInformation("${HOME}/Downloads", list, data[0] % 10 != 6);
        break;
    }
    case 7:
        UserSpaceServerInterface::deleteFile("${HOME}/Downloads/a.txt");
        break;
    case 8:
        UserSpaceServerInterface::updatePasteBuffer("pasted text");
        UserSpaceServerInterface::notifyUser("note");
        break;
    default:
    {
        // The primitives one after another on one reply stream.
        if (!UserSpaceServerInterface::sendCommand(1, 0, nullptr, 0, nullptr))
            break;
        int status = 0;
        UserSpaceServerInterface::receiveResponse(status);
        size_t count = 0;
        UserSpaceServerInterface::receiveResponseSizeTValue(count);
        char* value = nullptr;
        int length = 0;
        UserSpaceServerInterface::receiveResponseValue(value, length);
        std::free(value);
        char* buffer = nullptr;
        size_t bufferSize = 0;
        // A large allowance: memory must follow the bytes that come, not the size declared.
        UserSpaceServerInterface::receiveResponseBuffer(buffer, bufferSize, size_t(1) << 40);
        std::free(buffer);
        break;
    }
    }
    s_responder->disarm();
    return 0;
}
