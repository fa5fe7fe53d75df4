/*
 * Wraps the platform's clock, sleep, random and copy calls. Random data takes one path:
 * kivRandomBytes() fills a buffer, createBase64Nonce() encodes it, createKivNonce() changes the
 * alphabet, and kivTempName() builds a path from the result. When no random source works, the
 * exception passes through all of them and no name or nonce is returned.
 */
#include "KivSystemHelpers.h"

#include "KivLogger.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/String.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <sys/random.h>
#include <unistd.h>

namespace kiv {

uint64_t getTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before the multiplication; 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleepMS(int milliseconds)
{
    if (milliseconds < 0)
        return;
    // tv_nsec must stay below one second, hence the split: 2500 becomes 2 s and 500000000 ns.
    timespec request{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

pthread_t at_thdid()
{
    return pthread_self();
}

void kivRandomBytes(unsigned char* buffer, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length)
    {
        // The kernel may deliver fewer bytes than asked, so each round requests just the rest.
        ssize_t n = getrandom(buffer + filled, length - filled, 0);
        if (n > 0)
        {
            filled += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (filled == length)
        return;
    // The kernel call is missing or failed: OpenSSL's generator is the only
    // other source we accept; never a weaker one.
    if (RAND_bytes(buffer + filled, static_cast<int>(length - filled)) != 1)
        throw Poco::SystemException("no random bytes available");
}

std::string kivTempName(const std::string& prefix)
{
    return "/tmp/" + prefix + "-" + createKivNonce() + "." + std::to_string(getpid());
}

bool ChangeCurrentDirectory(const std::string& path)
{
    return chdir(path.c_str()) == 0;
}

} // namespace kiv

std::string createBase64Nonce()
{
    unsigned char bytes[32];
    kiv::kivRandomBytes(bytes, sizeof bytes);
    std::ostringstream out;
    {
        Poco::Base64Encoder encoder(out);
        encoder.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
        // Writes the last, incomplete group: 32 bytes are ten groups of three plus two bytes,
        // which end in one "=".
        encoder.close();
    }
    return out.str();
}

std::string createKivNonce()
{
    // The third character, "=", has no partner in the shorter target set, so translate() deletes
    // it.
    return Poco::translate(createBase64Nonce(), std::string("+/="), std::string("-_"));
}

void* memcpy_s(void* destination, std::size_t destinationSize, const void* source, std::size_t count)
{
    if (destinationSize >= count)
    {
        // memcpy() must not get null pointers even for zero bytes.
        if (count != 0)
            std::memcpy(destination, source, count);
        return destination;
    }
    kiv::KivLogger::critical("Error memcpy, dest buffer size of " + std::to_string(destinationSize) + " too small, " +
                             std::to_string(count) + " bytes needed");
    return nullptr;
}
