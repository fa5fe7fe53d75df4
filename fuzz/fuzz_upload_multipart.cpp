// Upload bodies: a multipart/form-data body through POCO's form reader and
// the upload endpoint's part handler, which names the files, passes them on
// (here to no user-space server) and stops at the byte limit. Input: the boundary up to the first newline, then
// the body; the first byte of the boundary line also picks the limit.

#include "FuzzSupport.h"

#include "FileUploadHandler.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

using namespace kiv;

namespace {

// A stored name never leads out of the upload folder nor hides a byte.
bool nameIsStorable(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string::npos || newline == 0)
        return 0;
    const std::string boundary = input.substr(0, newline);
    const uint64_t limits[] = {0, 16, 1000, 1u << 20};
    const uint64_t limit = limits[static_cast<unsigned char>(boundary[0]) % 4];

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/api/filetransfer/upload",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("multipart/form-data; boundary=" + boundary);
    std::istringstream body(input.substr(newline + 1));
    FileTransferPartHandler parts(limit, [] { return true; });
    bool threw = false;
    try
    {
        Poco::Net::HTMLForm form(request, body, parts);
    }
    catch (const std::exception&)
    {
        // A malformed body is refused; what counts is what was taken in.
        threw = true;
    }
    for (const std::string& name : parts.fileNames())
    {
        if (!nameIsStorable(name) || FileUploadHandler::storedName(name) != name)
            std::abort();
    }
    // Nothing past the limit is ever read on, and only a refusal says too large.
    const bool tooLarge = parts.m_stop == FileTransferPartHandler::Stop::TooLarge;
    if ((parts.bytesRead() > limit && !tooLarge) || (tooLarge && !threw))
        std::abort();
    return 0;
}
