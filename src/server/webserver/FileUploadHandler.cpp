#include "FileUploadHandler.h"

#include "KivBaseRunConfig.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "OSSession.h"
#include "ServerAPIRequestHandler.h"
#include "UserSession.h"
#include "UserSpaceServerInterface.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

ConfigBoolValue s_bFileUploadEnabled("Server.FileUpload.Enabled", true, 2, KIV_COMP_FILEUPLD);
ConfigShellStringValue s_fileUploadPath("Server.FileUpload.Directory", "${HOME}/Downloads", 2, KIV_COMP_FILEUPLD);
ConfigBoolValue s_bFileUploadCreateDir("Server.FileUpload.CreateDirectory", true, 2, KIV_COMP_FILEUPLD);
ConfigIntValue s_iFileUploadLimit("Server.FileUpload.MaxFileSize", std::string("100M"), 0, 2147483647, 2,
                                  KIV_COMP_FILEUPLD);

std::atomic<bool> FileUploadHandler::m_errUploadDirNotFound{false};
std::atomic<bool> FileUploadHandler::m_errOnLoginScreen{false};

namespace {

const char* const kPath = "/api/filetransfer/upload";
const uint64_t kLiftWeb = KIV_COMP_FILEUPLD | KIV_COMP_WEBSVR;
// Bytes read from the body at a time.
const std::size_t kReadChunk = 64 * 1024;

// The folder of the last successful set-up; set-ups run on several threads.
std::mutex s_pathMutex;
std::string s_currFileUploadPath;

void setUploadPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_pathMutex);
    s_currFileUploadPath = path;
}

void notifyClients(const std::string& key)
{
    KIV_COMP_DEBUG(KIV_COMP_ADVSET | KIV_COMP_FILEUPLD, "Updating clients, value for " + key + " changed");
    WebHub::get().notifyClientsConfigChanged();
}

bool reregisterUploadConfigValue(const std::string& key, std::string& value, bool&, bool&)
{
    KIV_COMP_DEBUG(KIV_COMP_ADVSET | KIV_COMP_FILEUPLD, "Updating " + key + " set to " + value);
    if (key == "Server.FileUpload.Enabled")
    {
        const bool before = FileUploadHandler::uploadUsable();
        s_bFileUploadEnabled.setString(value);
        if (s_bFileUploadEnabled.get())
            FileUploadHandler::initFileUpload();
        if (FileUploadHandler::uploadUsable() != before)
            notifyClients(key);
    }
    else if (key == "Server.FileUpload.MaxFileSize")
    {
        const int before = s_iFileUploadLimit.get();
        s_iFileUploadLimit.setString(value);
        if (s_iFileUploadLimit.get() != before)
            notifyClients(key);
    }
    else if (key == "Server.FileUpload.Directory")
    {
        const bool before = FileUploadHandler::uploadUsable();
        const std::string old = s_fileUploadPath.configValue();
        s_fileUploadPath.setString(value);
        if (s_fileUploadPath.configValue() != old)
            FileUploadHandler::initFileUpload();
        if (FileUploadHandler::uploadUsable() != before)
            notifyClients(key);
    }
    else if (key == "Server.FileUpload.CreateDirectory")
    {
        const bool before = FileUploadHandler::uploadUsable();
        const bool old = s_bFileUploadCreateDir.get();
        s_bFileUploadCreateDir.setString(value);
        if (!old && s_bFileUploadCreateDir.get())
        {
            FileUploadHandler::initFileUpload();
            if (FileUploadHandler::uploadUsable() != before)
                notifyClients(key);
        }
    }
    return true;
}

bool controlFree(const std::string& name)
{
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string realFolder(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

} // namespace

void FileTransferPartHandler::handlePart(const Poco::Net::MessageHeader& header, std::istream& stream)
{
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "File upload request received");
    if (!header.has("Content-Disposition"))
    {
        compLog(kLiftWeb, 3, "Content-Disposition header not found");
        return;
    }
    const std::string disposition = header.get("Content-Disposition");
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Content-Disposition:" + disposition);
    const std::string name = FileUploadHandler::storedName(FileUploadHandler::dispositionFileName(disposition));
    if (name.empty())
    {
        compLog(kLiftWeb, 3, "Can't find file name in request");
        m_message += "A file part has no usable file name. ";
        return;
    }
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Received file " + name);
    HeldFile held;
    held.name = name;
    char chunk[kReadChunk];
    while (stream)
    {
        stream.read(chunk, sizeof(chunk));
        const std::streamsize got = stream.gcount();
        if (got <= 0)
            break;
        m_total += static_cast<uint64_t>(got);
        if (m_total > m_limit)
        {
            // Reading stops here: the rest of the body is never taken in.
            m_tooLarge = true;
            m_message = "File '" + name + "' is larger than the upload limit of " + std::to_string(m_limit) + " bytes";
            throw Poco::Net::MessageException(m_message);
        }
        held.data.append(chunk, static_cast<std::size_t>(got));
    }
    m_size = static_cast<int>(held.data.size());
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Received file " + name + ", size " + std::to_string(held.data.size()));
    m_files.push_back(std::move(held));
}

std::string FileUploadHandler::dispositionFileName(const std::string& disposition)
{
    // The parameters follow the type, each "; name=value", a value either a
    // token or a quoted string, in which a ";" is part of the name. Browsers
    // escape nothing in a quoted file name with a backslash (a backslash is
    // sent as it is) but percent-encode a double quote, CR and LF; only the
    // double quote is decoded, as CR and LF could never be stored.
    std::string name;
    const std::size_t size = disposition.size();
    std::size_t at = disposition.find(';');
    while (at != std::string::npos && at < size)
    {
        ++at;
        const std::size_t equals = disposition.find_first_of("=;", at);
        const std::string key =
            Poco::toLower(Poco::trim(disposition.substr(at, (equals == std::string::npos ? size : equals) - at)));
        if (equals == std::string::npos || disposition[equals] == ';')
        {
            at = equals;
            continue;
        }
        at = disposition.find_first_not_of(" \t", equals + 1);
        std::string value;
        if (at != std::string::npos && disposition[at] == '"')
        {
            const std::size_t close = disposition.find('"', at + 1);
            value = disposition.substr(at + 1, (close == std::string::npos ? size : close) - at - 1);
            at = close == std::string::npos ? std::string::npos : disposition.find(';', close + 1);
        }
        else if (at != std::string::npos)
        {
            const std::size_t end = disposition.find(';', at);
            value = Poco::trim(disposition.substr(at, (end == std::string::npos ? size : end) - at));
            at = end;
        }
        if (key == "filename")
            name = Poco::replace(value, "%22", "\"");
    }
    return name;
}

std::string FileUploadHandler::storedName(const std::string& clientName)
{
    const std::string::size_type slash = clientName.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? clientName : clientName.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !controlFree(name))
        return std::string();
    return name;
}

std::string FileUploadHandler::currentUploadPath()
{
    std::lock_guard<std::mutex> lock(s_pathMutex);
    return s_currFileUploadPath;
}

bool FileUploadHandler::uploadUsable()
{
    return s_bFileUploadEnabled.get() && !m_errUploadDirNotFound.load() && !m_errOnLoginScreen.load();
}

bool FileUploadHandler::initFileUpload()
{
    if (!s_bFileUploadEnabled.get())
        return false;
    if (!OSSession::isUserSession())
    {
        m_errOnLoginScreen.store(true);
        return false;
    }
    m_errOnLoginScreen.store(false);
    std::string path = s_fileUploadPath.value();
    if (path.find('$') != std::string::npos)
        path = KivBaseRunConfig::expandEnvironmentString(path);
    setUploadPath(path);
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Using upload dir " + path);
    if (checkDirAttributes(path, IS_DIRECTORY) == 0)
    {
        m_errUploadDirNotFound.store(false);
        KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Upload directory '" + path + "' exists");
        return true;
    }
    if (!s_bFileUploadCreateDir.get())
    {
        m_errUploadDirNotFound.store(true);
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Sending create directory request to user server, dir: " + path);
    std::string created;
    if (!UserSpaceServerInterface::createDirectory(s_fileUploadPath.configValue(), created))
    {
        m_errUploadDirNotFound.store(true);
        return false;
    }
    setUploadPath(created);
    m_errUploadDirNotFound.store(false);
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Created upload directory '" + created + "'");
    return true;
}

std::string FileUploadHandler::unusableFolderReason()
{
    if (!s_bFileUploadEnabled.get())
        return "File upload is turned off.";
    if (m_errOnLoginScreen.load())
        return "No user is signed in on the console.";
    return "The upload folder '" + currentUploadPath() + "' can't be found or created.";
}

std::string FileUploadHandler::saveHeldFile(const FileTransferPartHandler::HeldFile& file)
{
    // A folder that was missing at the last set-up may be there by now.
    if ((currentUploadPath().empty() || m_errUploadDirNotFound.load()) && !initFileUpload())
        return unusableFolderReason();
    const std::string folder = realFolder(currentUploadPath());
    const std::string cantOpen = "The upload folder '" + currentUploadPath() + "' can't be opened.";
    if (folder.empty())
    {
        compLog(KIV_COMP_FILEUPLD, 3, "Saving file " + file.name + " to " + currentUploadPath() + " failed");
        return cantOpen;
    }
    // Renames and clean-up go through this descriptor, so that the folder
    // checked is the folder written, whatever happens to its path meanwhile.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
    {
        compLog(KIV_COMP_FILEUPLD, 3, "Saving file " + file.name + " to " + folder + " failed");
        return cantOpen;
    }
    const std::string temporary = "." + file.name + ".upload-" + createKivNonce().substr(0, 16);
    bool saved = UserSpaceServerInterface::saveFile(folder + "/" + temporary, file.data.data(),
                                                    static_cast<uint32_t>(file.data.size()));
    if (saved)
    {
        // Only a whole regular file of the received size takes the name.
        struct stat info;
        saved = ::fstatat(dir, temporary.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                static_cast<uint64_t>(info.st_size) == file.data.size() &&
                ::renameat(dir, temporary.c_str(), dir, file.name.c_str()) == 0;
    }
    if (!saved)
        ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    if (saved)
    {
        KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Saved file " + file.name);
        return std::string();
    }
    compLog(KIV_COMP_FILEUPLD, 3, "Saving file " + file.name + " to " + folder + " failed");
    return "Can't write '" + file.name + "' to the upload folder.";
}

void FileUploadHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    std::shared_ptr<UserSession> session;
    if (!requireSessionWhenSignInOn(request, response, session))
    {
        response.setKeepAlive(false);
        return;
    }
    const int limit = s_iFileUploadLimit.get();
    FileTransferPartHandler parts(limit > 0 ? static_cast<uint64_t>(limit) : 0);
    try
    {
        Poco::Net::HTMLForm form(request, request.stream(), parts);
        if (!checkCSRFToken(request, response, form))
            return;
        // Every file must arrive for a success reply, not only the last.
        if (parts.m_files.empty() && parts.m_message.empty())
            parts.m_message = "The request holds no file.";
        for (const FileTransferPartHandler::HeldFile& file : parts.m_files)
        {
            const std::string failure = saveHeldFile(file);
            if (!failure.empty())
                parts.m_message += failure + " ";
        }
        parts.m_success = !parts.m_files.empty() && parts.m_message.empty();
        if (parts.m_success)
        {
            sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, "{\"success\":true}");
            return;
        }
        // The reply says why, which the client shows its user.
        sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_OK, "Can't save file", Poco::trimRight(parts.m_message));
    }
    catch (const std::exception& e)
    {
        // The body was not read to its end: the connection can't carry another request.
        response.setKeepAlive(false);
        if (parts.m_tooLarge)
        {
            compLog(kLiftWeb, 3,
                    "Error calling " + std::string(kPath) + ": " + parts.m_message + " from " +
                        request.clientAddress().toString());
            if (!response.sent())
                sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, "Can't save file",
                               parts.m_message);
            return;
        }
        replyAPIException(request, response, kPath, kLiftWeb, e,
                          "Error calling /api/filetransfer/upload.  An unexpected error occurred.");
    }
}

void FileUploadHandler::configureInstance()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        s_bFileUploadEnabled.registerValue(2, false, false, reregisterUploadConfigValue);
        s_fileUploadPath.registerValue(2, false, false, reregisterUploadConfigValue);
        s_bFileUploadCreateDir.registerValue(2, false, false, reregisterUploadConfigValue);
        s_iFileUploadLimit.registerValue(2, false, false, reregisterUploadConfigValue);
    });
}

} // namespace kiv
