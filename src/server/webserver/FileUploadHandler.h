#pragma once
// The file upload endpoint "/api/filetransfer/upload" and its four settings.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigShellStringValue.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/PartHandler.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

extern ConfigBoolValue s_bFileUploadEnabled;    ///< "Server.FileUpload.Enabled"
extern ConfigShellStringValue s_fileUploadPath; ///< "Server.FileUpload.Directory"
extern ConfigBoolValue s_bFileUploadCreateDir;  ///< "Server.FileUpload.CreateDirectory"
extern ConfigIntValue s_iFileUploadLimit;       ///< "Server.FileUpload.MaxFileSize"

/// Receives the file parts of one upload form and holds them in memory
/// until the request has passed its checks. Refuses (by throwing) a part
/// that would take the request's file bytes past the limit, while reading.
/// One object per request, on its handler thread.
class FileTransferPartHandler : public Poco::Net::PartHandler
{
public:
    struct HeldFile
    {
        std::string name;
        std::string data;
    };

    explicit FileTransferPartHandler(uint64_t limit) : m_limit(limit) {}
    ~FileTransferPartHandler() override = default;

    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override;

    bool m_success = false;
    int m_size = 0;
    /// Why the request fails, for the failure reply.
    std::string m_message;
    std::vector<HeldFile> m_files;
    /// A part went past the limit; reading stopped there.
    bool m_tooLarge = false;

private:
    uint64_t m_limit;
    uint64_t m_total = 0;
};

/// The upload endpoint; one object per request, on a web handler thread.
/// With sign-in on a request needs a valid session and its CSRF token;
/// files are written by the user-space server as the console user, each
/// under a temporary name that is renamed once the file is whole. The upload
/// state (folder, error flags) is shared by every thread under a lock.
class FileUploadHandler : public Poco::Net::HTTPRequestHandler
{
public:
    FileUploadHandler() = default;
    ~FileUploadHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// Registers the four upload settings (start-up, main thread).
    static void configureInstance();
    /// Resolves, checks and if allowed creates the upload folder; true when usable.
    static bool initFileUpload();
    /// The upload folder of the last successful set-up; empty before one.
    static std::string currentUploadPath();
    /// Upload is on, its folder was found and the console is not at the
    /// sign-in window, as the last set-up saw it.
    static bool uploadUsable();

    /// The name a file is stored under: the part after the last "/" or "\";
    /// empty for a name that can't be stored (empty, ".", "..", NUL or
    /// control bytes).
    static std::string storedName(const std::string& clientName);
    /// The file name of a part's Content-Disposition value (the last
    /// "filename" parameter, a quoted string or a token); empty when there
    /// is none.
    static std::string dispositionFileName(const std::string& disposition);

    static std::atomic<bool> m_errUploadDirNotFound;
    static std::atomic<bool> m_errOnLoginScreen;

private:
    /// Saves one received file; why it could not, or empty.
    static std::string saveHeldFile(const FileTransferPartHandler::HeldFile& file);
    /// Why the upload folder can't be used, after a failed set-up.
    static std::string unusableFolderReason();
};

} // namespace kiv
