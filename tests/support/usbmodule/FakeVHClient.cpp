// Test stand-in of the USB forwarding client program. Started with the
// configuration file path; answers one command per connection on
// "<configuration>.sock", from a scripted state:
//   "<configuration>.state"   the reply to GET CLIENT STATE (XML)
//   "<configuration>.reply"   the reply to USE and STOP USING (default "OK")
// Every command is appended to "<configuration>.commands". On
// "MANUAL HUB ADD,127.0.0.1:<port>" it connects there, sends a probe and
// writes "intact" or "broken" to "<configuration>.hub" after reading it back.
// Manual hubs the program remembers from an earlier run are listed in
// "<configuration>.hubs", one "127.0.0.1:<port>" a line; it probes each the
// same way once it has started, beside answering commands.
// A stop (SIGTERM) ends it and appends "STOPPED" to the commands.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t s_stop = 0;

void onTerm(int)
{
    s_stop = 1;
}

std::string readFile(const std::string& path, const std::string& fallback)
{
    std::ifstream in(path);
    if (!in)
        return fallback;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void appendLine(const std::string& path, const std::string& line)
{
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

std::string probeHub(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "broken";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return "broken";
    }
    std::string probe;
    for (int i = 0; i < 4096; ++i)
        probe += static_cast<char>('A' + (i * 7) % 26);
    std::size_t sent = 0;
    while (sent < probe.size())
    {
        const ssize_t n = write(fd, probe.data() + sent, probe.size() - sent);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string back;
    char buffer[4096];
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    while (back.size() < probe.size())
    {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        back.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return back == probe ? "intact" : "broken";
}

/// The ports of the remembered hubs: lines "127.0.0.1:<port>", others ignored.
std::vector<int> rememberedHubs(const std::string& config)
{
    std::vector<int> ports;
    std::istringstream lines(readFile(config + ".hubs", ""));
    const std::string loopback = "127.0.0.1:";
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.compare(0, loopback.size(), loopback) != 0)
            continue;
        const int port = std::atoi(line.c_str() + loopback.size());
        if (port > 0 && port <= 65535)
            ports.push_back(port);
    }
    return ports;
}

std::string answer(const std::string& config, const std::string& command)
{
    if (command == "PING")
        return "PONG";
    appendLine(config + ".commands", command);
    if (command == "GET CLIENT STATE")
        return readFile(config + ".state", "<state></state>");
    const std::string hubAdd = "MANUAL HUB ADD,127.0.0.1:";
    if (command.compare(0, hubAdd.size(), hubAdd) == 0)
    {
        const std::string result = probeHub(std::atoi(command.c_str() + hubAdd.size()));
        std::ofstream(config + ".hub") << result;
        return "OK";
    }
    if (command == "MANUAL HUB REMOVE ALL")
        return "OK";
    if (command.compare(0, 4, "USE,") == 0 || command.compare(0, 10, "STOP USING") == 0)
        return readFile(config + ".reply", "OK");
    return "ERROR: unknown command";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string config = argv[1];
    const std::string socketPath = config + ".sock";
    // No restart of the wait: a stop must end accept().
    struct sigaction action
    {
    };
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server < 0 || socketPath.size() >= sizeof(address.sun_path))
        return 3;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    unlink(socketPath.c_str());
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(server, 8) != 0)
        return 4;
    const std::vector<int> hubs = rememberedHubs(config);
    if (!hubs.empty())
    {
        // Probed beside the command loop: the module waits for an answer
        // to its first command while the probe's bytes are still under way.
        std::thread([config, hubs] {
            for (const int port : hubs)
                std::ofstream(config + ".hub") << probeHub(port);
        }).detach();
    }
    while (!s_stop)
    {
        // Waiting with a timeout: a stop arriving just before a blocking
        // accept() would otherwise go unnoticed.
        pollfd waiting{server, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0)
            continue;
        const int fd = accept(server, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string line;
        char byte = 0;
        while (read(fd, &byte, 1) == 1 && byte != '\n')
            line += byte;
        const std::string reply = answer(config, line);
        if (write(fd, reply.data(), reply.size()) < 0)
        {
            // The caller went away; nothing to tell it.
        }
        close(fd);
    }
    close(server);
    unlink(socketPath.c_str());
    appendLine(config + ".commands", "STOPPED");
    return 0;
}
