/*
 * Takes files posted as a multipart form and puts them into the console user's upload folder. The
 * headers are checked first; then the form is read part by part, and the user-space server writes
 * each file in pieces to a temporary in that folder. Once the form has ended properly and its
 * token is good, the temporaries are renamed to their final names; those not renamed are removed
 * with the part handler. A reason to stop early is stored before the exception is thrown, and the
 * catch block turns it into a status. Threads share the current folder and the list of live
 * temporaries under locks.
 */
#include "FileUploadHandler.h"

#include "KivAccount.h"
#include "KivBaseRunConfig.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "OSSession.h"
#include "ServerAPIRequestHandler.h"
#include "UserSession.h"
#include "UserSpaceServerInterface.h"
#include "WebHub.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiv {

ConfigBoolValue s_bFileUploadEnabled("Server.FileUpload.Enabled", true, 2, KIV_COMP_FILEUPLD);
ConfigShellStringValue s_fileUploadPath("Server.FileUpload.Directory", "${HOME}/Downloads", 2, KIV_COMP_FILEUPLD);
ConfigBoolValue s_bFileUploadCreateDir("Server.FileUpload.CreateDirectory", true, 2, KIV_COMP_FILEUPLD);
// The upper bound is the largest 32-bit int, as the limit is read into an int.
ConfigIntValue s_iFileUploadLimit("Server.FileUpload.MaxFileSize", std::string("100M"), 0, 2147483647, 2,
                                  KIV_COMP_FILEUPLD);

// Two separate reasons why uploads can't work now. Set-up writes them and uploadUsable() may read
// them on another thread, hence atomic.
std::atomic<bool> FileUploadHandler::m_errUploadDirNotFound{false};
std::atomic<bool> FileUploadHandler::m_errOnLoginScreen{false};

namespace {

const char* const kPath = "/api/filetransfer/upload";
const uint64_t kLiftWeb = KIV_COMP_FILEUPLD | KIV_COMP_WEBSVR;

// The folder of the last successful set-up; set-ups run on several threads.
std::mutex s_pathMutex;
std::string s_currFileUploadPath;

// The temporaries of the uploads under way (folder "/" name): the clean-up
// after a restart of the link leaves them alone. A name is listed before its
// file is made.
std::mutex s_liveMutex;
std::set<std::string> s_liveTemporaries;

const char* const kOldTemporaryMark = ".upload-";
const char* const kDesktopUnavailable =
    "The desktop's user-space server is not running or does not answer, so files can't be saved there now.";
// How much of a nonce goes into a temporary's name. The sweep recognises a temporary by exactly
// this length, so both sides must use the one constant.
const std::size_t kTemporaryRandom = 16;

void setLive(const std::string& path, bool live)
{
    // A sweep holds the same lock through all its removals, so a name can't be listed between the
    // look-up there and the unlink.
    std::lock_guard<std::mutex> lock(s_liveMutex);
    if (live)
        s_liveTemporaries.insert(path);
    else
        s_liveTemporaries.erase(path);
}

// The random end of a temporary's name: URL-safe Base64 characters.
bool randomTail(const std::string& name, std::size_t from)
{
    // The exact length also covers a name shorter than from, so the loop stays in bounds.
    if (name.size() != from + kTemporaryRandom)
        return false;
    for (std::size_t i = from; i < name.size(); ++i)
    {
        // isalnum() is defined only for unsigned char values and EOF; a negative char would be
        // undefined.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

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

// Called for the four settings registered in configureInstance(), told apart by key. Each branch
// takes the old state before it stores the new value, so clients are told only when something
// changed for them. For example, turning CreateDirectory on while the folder is in use runs the
// set-up but leaves uploadUsable() true, and no notice goes out.
bool reregisterUploadConfigValue(const std::string& key, std::string& value, bool&, bool&)
{
    KIV_COMP_DEBUG(KIV_COMP_ADVSET | KIV_COMP_FILEUPLD, "Updating " + key + " set to " + value);
    if (key == "Server.FileUpload.Enabled")
    {
        const bool before = FileUploadHandler::uploadUsable();
        s_bFileUploadEnabled.setString(value);
        if (s_bFileUploadEnabled.get())
            FileUploadHandler::initFileUpload();
        // Turning uploads on without a usable folder leaves the state false before and after, so
        // clients hear nothing.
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
        // The same value again starts no set-up; a changed one does even while uploads are
        // unusable, and may cure that.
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
        // Only the change from off to on can make a missing folder usable; turning the setting off
        // leaves a folder that exists in use.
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
    // The unsigned type lets bytes from 0x80 up pass, so UTF-8 names are kept; as negative chars
    // they would fail the first test.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string realFolder(const std::string& path)
{
    char resolved[PATH_MAX];
    // Links and ".." are resolved, so one folder has one spelling in the list of live temporaries.
    // A path that can't be resolved gives an empty string.
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The console user's uid from the account database; false at the sign-in
// window or for a name the database does not know.
bool consoleUserId(const std::string& user, uid_t& uid)
{
    const AccountLookup lookup = lookUpAccount(user);
    if (!lookup.found())
        return false;
    uid = lookup.account.uid;
    return true;
}

// The server runs as root, which neither the sticky bit nor a folder's mode
// holds back: it renames and removes only in a folder where the console user
// could do the same, one of the user's own that no one else may write.
bool usersOwnFolder(int folderFd, uid_t owner, struct stat& info)
{
    // With owner 501, a folder of uid 501 and mode 0755 passes, while 0775 and 0777 fail. fstat()
    // fills info before the tests, so a caller can log the owner and mode of a refused folder.
    return ::fstat(folderFd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string octal(mode_t mode)
{
    std::ostringstream text;
    // The mask drops the file type bits: 040755 gives "755".
    text << std::oct << (mode & 07777);
    return text.str();
}

// A stream that gives back the bytes already taken from a body, then the
// rest of the body.
class ReplayBuffer : public std::streambuf
{
public:
    ReplayBuffer(std::string taken, std::istream& rest) : m_taken(std::move(taken)), m_rest(rest)
    {
        // The get area must point into the member; the constructor's argument has been moved from
        // by now.
        setg(&m_taken[0], &m_taken[0], &m_taken[0] + m_taken.size());
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (!m_rest.good())
            return traits_type::eof();
        m_rest.read(m_chunk, sizeof(m_chunk));
        const std::streamsize got = m_rest.gcount();
        if (got <= 0)
            return traits_type::eof();
        // The taken bytes are used up at this point; from here the get area lies in m_chunk, which
        // each refill overwrites.
        setg(m_chunk, m_chunk, m_chunk + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string m_taken;
    std::istream& m_rest;
    char m_chunk[4096];
};

// Up to the end of the first line (its LF included), at most limit bytes.
std::string firstLine(std::istream& body, std::size_t limit)
{
    std::string line;
    while (line.size() < limit)
    {
        // Byte by byte, so that nothing after the line end is taken from the body.
        const int c = body.get();
        if (c == std::char_traits<char>::eof())
            break;
        line.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return line;
}

// What may follow the closing boundary: the line end and blank space, a
// little of it. Anything else means the boundary came early, inside a file.
void requireBlankEnd(std::istream& body)
{
    const std::size_t allowed = 1024;
    // Success means that the end of the body was reached within 1024 blank bytes; one more byte
    // throws, whatever it is.
    for (std::size_t seen = 0;; ++seen)
    {
        const int c = body.get();
        if (c == std::char_traits<char>::eof())
            return;
        if (seen >= allowed || (c != '\r' && c != '\n' && c != ' ' && c != '\t'))
            throw Poco::Net::MultipartException("The form goes on after its closing boundary");
    }
}

} // namespace

FileTransferPartHandler::~FileTransferPartHandler()
{
    // publish() clears the name of each temporary it renames, so a name still set here was not
    // published. The removal needs the folder's descriptor, which is therefore closed after it.
    for (const Received& file : m_received)
        if (!file.temporary.empty())
            removeTemporary(file.temporary);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

// Removes one temporary. The folder is tested again because its owner or mode may have changed
// since it was opened; the server unlinks the file itself only while the test holds.
void FileTransferPartHandler::removeTemporary(const std::string& temporary) const
{
    struct stat info;
    if (m_folderFd >= 0 && m_ownerKnown && usersOwnFolder(m_folderFd, m_owner, info))
        ::unlinkat(m_folderFd, temporary.c_str(), 0);
    else if (m_folderFd >= 0)
        // The folder was opened to others meanwhile: its user removes it.
        UserSpaceServerInterface::deleteFile(m_folder + "/" + temporary);
    // Unlisted even if the removal failed, so that a later sweep may take the file.
    setLive(m_folder + "/" + temporary, false);
}

// Never returns. The reason is stored before the throw because the exception carries only the
// text; noteBodyFault() leaves a stored reason as it is.
void FileTransferPartHandler::stopReading(Stop why, const std::string& message)
{
    m_stop = why;
    m_message = message;
    throw Poco::Net::MessageException(m_message);
}

// Gives 403, 413, 503, 409, 400 or 408 for a known reason and 500 for None. Without a default
// label a compiler can point out a new reason that has no case.
int FileTransferPartHandler::statusOf(Stop stop)
{
    switch (stop)
    {
    case Stop::Refused:
        return Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
    case Stop::TooLarge:
    case Stop::FieldsTooLarge:
        return Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE;
    case Stop::DesktopUnavailable:
        return Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE;
    case Stop::FolderNotTheUsers:
        return Poco::Net::HTTPResponse::HTTP_CONFLICT;
    case Stop::Malformed:
        return Poco::Net::HTTPResponse::HTTP_BAD_REQUEST;
    case Stop::TooSlow:
        return Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT;
    case Stop::None:
        break;
    }
    return Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
}

// Classes a failure met while reading the body; other exceptions leave m_stop at None and end in
// the general error reply. stopReading() throws a MessageException, which is a NetException too,
// so without the first test a file that is too large would change from 413 to 400.
void FileTransferPartHandler::noteBodyFault(const Poco::Exception& fault, Poco::Net::HTTPServerRequest& request)
{
    if (m_stop != Stop::None)
        return;
    // A read of the socket that failed may have been swallowed by the
    // stream, which then only ended early; the session kept what it was.
    const Poco::Exception* cause = &fault;
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
        if (const Poco::Exception* network = impl->session().networkException())
            cause = network;
    if (dynamic_cast<const Poco::TimeoutException*>(cause) != nullptr)
    {
        m_stop = Stop::TooSlow;
        m_message = cause->message().empty() ? std::string("The request body stopped coming.") : cause->message();
    }
    else if (dynamic_cast<const Poco::Net::NetException*>(cause) != nullptr)
    {
        // The library's reasons for a malformed body, a connection that
        // broke, and the cuts this reader finds itself.
        m_stop = Stop::Malformed;
        m_message = cause->displayText();
    }
}

// Appends a field's bytes to value until the stream ends. m_fieldBytes runs on over all fields of
// the request, so many small fields meet the same cap as one large one.
void FileTransferPartHandler::readField(std::istream& in, std::string& value)
{
    char chunk[4096];
    while (in.good())
    {
        in.read(chunk, sizeof(chunk));
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        m_fieldBytes += got;
        // Tested before the append, so the values kept never exceed the cap.
        if (m_fieldBytes > kFieldBytes)
            stopReading(Stop::FieldsTooLarge, "The form's fields other than files are larger than " +
                                                  std::to_string(kFieldBytes) + " bytes in all.");
        value.append(chunk, got);
    }
}

// Reads the body into form, with files going to handlePart() on the way. Fields are added as they
// come, which lets the token check at the first file see those sent before it. A library fault is
// classed first and then thrown on unchanged.
void FileTransferPartHandler::readForm(Poco::Net::HTTPServerRequest& request, Poco::Net::HTMLForm& form)
{
    std::string mediaType;
    Poco::Net::NameValueCollection typeParameters;
    Poco::Net::MessageHeader::splitParameters(request.getContentType(), mediaType, typeParameters);
    std::istream& body = request.stream();
    try
    {
        if (Poco::icompare(mediaType, "multipart/form-data") == 0)
        {
            readParts(body, typeParameters.get("boundary", ""), form);
            return;
        }
        // No file can come; the fields are read within their allowance.
        std::string fields;
        // The cap applies here, before the library parses anything; form.load() then works on a
        // string already in memory.
        readField(body, fields);
        std::istringstream in(fields);
        form.load(request, in);
    }
    catch (const Poco::Exception& e)
    {
        noteBodyFault(e, request);
        throw;
    }
}

// Splits a multipart body at its boundary. A part with a file name goes to handlePart(), any other
// becomes a field of the form. The method returns normally only if the closing boundary was found
// and nothing but a little blank space follows it.
void FileTransferPartHandler::readParts(std::istream& body, const std::string& boundary, Poco::Net::HTMLForm& form)
{
    if (boundary.empty())
        throw Poco::Net::MultipartException("The form names no boundary");
    // What an empty form sends is only the closing boundary, which the
    // library would take for an opening one; any other first line is given
    // back to it.
    const std::string closing = "--" + boundary + "--";
    // With boundary "abc", closing is "--abc--", 7 bytes, and at most 9 are taken. "--abc--" with
    // CR LF is an empty form; "--abc" with CR LF is an opening line and goes back through the
    // ReplayBuffer.
    std::string taken = firstLine(body, closing.size() + 2);
    if (taken.compare(0, closing.size(), closing) == 0 &&
        taken.find_first_not_of("\r\n", closing.size()) == std::string::npos)
    {
        requireBlankEnd(body);
        return;
    }
    ReplayBuffer replay(std::move(taken), body);
    std::istream replayed(&replay);
    // With the body's exception mask, a failed read shows itself on this stream as it would on the
    // body.
    replayed.exceptions(body.exceptions());
    Poco::Net::MultipartReader reader(replayed, boundary);
    std::size_t parts = 0;
    while (reader.hasNextPart())
    {
        // File parts count too, so a body of countless tiny parts ends here.
        if (++parts > kPartLimit)
            throw Poco::Net::HTMLFormException("Too many form fields");
        Poco::Net::MessageHeader header;
        reader.nextPart(header);
        std::string disposition;
        Poco::Net::NameValueCollection parameters;
        if (header.has("Content-Disposition"))
            Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition"), disposition, parameters);
        std::istream& part = reader.stream();
        // The parameter's presence decides, not its value: a file input left empty is still a file
        // part and must not become a field.
        if (parameters.has("filename"))
        {
            handlePart(header, part);
            // handlePart() may return with bytes of the part unread, for example when the name is
            // unusable. The reader gets to the next boundary only when the part has been read
            // through.
            while (part.good())
                part.ignore(std::numeric_limits<std::streamsize>::max());
            continue;
        }
        const std::string name = parameters.get("name", "");
        // Names use up the allowance as well, so many fields with long names and empty values are
        // stopped too; readField() makes the test.
        m_fieldBytes += name.size();
        std::string value;
        readField(part, value);
        form.add(name, value);
    }
    // Only the closing boundary ends the last part; a body that ends
    // before it (cut off, or too short for its parts) ends it otherwise.
    const auto* last = parts > 0 ? dynamic_cast<const Poco::Net::MultipartInputStream*>(&reader.stream()) : nullptr;
    // With no part read there is no stream to ask; the null pointer then counts as a form cut
    // short.
    if (last == nullptr || !last->lastPart())
        throw Poco::Net::MultipartException("The form ends before its closing boundary");
    requireBlankEnd(replayed);
}

// Fills m_piece and returns how much came; less than a full piece means that the part has ended,
// which receive() relies on. m_total runs on over the files of a request: with a limit of 10 and
// files of 6 and 5 bytes, reading stops in the second, at 11.
std::size_t FileTransferPartHandler::readPiece(std::istream& stream, const std::string& name)
{
    if (m_piece.empty())
        m_piece.resize(kPieceBytes);
    std::size_t filled = 0;
    while (filled < m_piece.size() && stream)
    {
        stream.read(m_piece.data() + filled, static_cast<std::streamsize>(m_piece.size() - filled));
        const std::streamsize got = stream.gcount();
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
        m_total += static_cast<uint64_t>(got);
        if (m_total > m_limit)
        {
            // Reading stops here: the rest of the body is never taken in.
            stopReading(Stop::TooLarge, "File '" + name + "' is larger than the upload limit of " +
                                            std::to_string(m_limit) + " bytes");
        }
    }
    return filled;
}

// Opens the folder at the first file of a request and keeps the descriptor, or the reason for the
// failure, for the files after it. A returned text lets the form be read on; a missing link to the
// desktop or a folder that isn't the user's throws instead.
std::string FileTransferPartHandler::openFolder()
{
    if (m_folderFd >= 0 || !m_folderFailure.empty())
        return m_folderFailure;
    // A folder that was missing at the last set-up may be there by now.
    if ((FileUploadHandler::currentUploadPath().empty() || FileUploadHandler::m_errUploadDirNotFound.load()) &&
        !FileUploadHandler::initFileUpload())
    {
        m_folderFailure = FileUploadHandler::unusableFolderReason();
        return m_folderFailure;
    }
    // The files are written by the user-space server: without its link
    // nothing can be kept, and the reply says whose side that is.
    if (!UserSpaceServerInterface::isConnected())
        stopReading(Stop::DesktopUnavailable, kDesktopUnavailable);
    const std::string configured = FileUploadHandler::currentUploadPath();
    m_folder = realFolder(configured);
    // The path has just been resolved, so O_NOFOLLOW matters only if its last component was turned
    // into a link since. From here the descriptor stands for the folder, even if the path is
    // pointed elsewhere.
    if (!m_folder.empty())
        m_folderFd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_folderFd < 0)
    {
        compLog(KIV_COMP_FILEUPLD, 3, "Opening the upload folder " + configured + " failed");
        m_folderFailure = "The upload folder '" + configured + "' can't be opened.";
        return m_folderFailure;
    }
    m_user = OSSession::getConsoleUser();
    // An unknown uid leaves m_ownerKnown false, and requireUsersFolder() then refuses the folder.
    m_ownerKnown = consoleUserId(m_user, m_owner);
    requireUsersFolder();
    return m_folderFailure;
}

// Throws unless the opened folder passes usersOwnFolder(). It runs when the folder is opened and
// again in publish(), as owner or mode may change during a long upload.
void FileTransferPartHandler::requireUsersFolder()
{
    // Zeroed because the log text below reads it even when the uid is unknown and fstat() was not
    // called.
    struct stat info = {};
    if (m_ownerKnown && usersOwnFolder(m_folderFd, m_owner, info))
        return;
    const std::string configured = FileUploadHandler::currentUploadPath();
    compLog(kLiftWeb, 3,
            "Refusing the upload folder " + configured + " (" + m_folder + ", owner uid " +
                std::to_string(info.st_uid) + ", mode " + octal(info.st_mode) + "): not a folder of " + m_user +
                " closed to others");
    m_folderFailure = "The upload folder '" + configured + "' must belong to " + m_user + " and be closed to others.";
    stopReading(Stop::FolderNotTheUsers, m_folderFailure);
}

// Sends one file to the user-space server and returns whether it is whole. With pieces of P bytes,
// a file of 2P + 1 bytes makes one saveFile() and two appendFile() calls, the last with 1 byte.
// One of exactly 2P bytes needs a third, empty read to find its end. An empty file still gets one
// saveFile() with 0 bytes, so that it exists.
bool FileTransferPartHandler::receive(std::istream& stream, Received& file)
{
    const std::string path = m_folder + "/" + file.temporary;
    // Without a temporary nothing is sent, but the loop still reads the part through, so the size
    // limit applies and the next part can be reached.
    bool failed = file.temporary.empty();
    bool first = true;
    for (;;)
    {
        const std::size_t filled = readPiece(stream, file.name);
        if (filled == 0 && !first)
            break;
        if (!failed)
        {
            // Each piece is an exchange of its own: other threads' requests
            // to the user-space server go between the pieces.
            const uint32_t size = static_cast<uint32_t>(filled);
            bool answered = false;
            failed = !(first ? UserSpaceServerInterface::saveFile(path, m_piece.data(), size, &answered)
                             : UserSpaceServerInterface::appendFile(path, m_piece.data(), size, file.size, &answered));
            // No answer at all is the desktop's side, not this file's: a
            // further piece would only wait as long again.
            if (failed && !answered)
                stopReading(Stop::DesktopUnavailable, kDesktopUnavailable);
            if (!failed)
                file.size += filled;
        }
        first = false;
        if (filled < m_piece.size())
            break;
    }
    if (failed)
        return false;
    // Only a regular file of the size sent may take the name later.
    struct stat info;
    // Looked up through the descriptor: the file was written by path, so one that landed in
    // another folder is not found here. A link under this name is not followed and fails the test
    // for a regular file.
    return ::fstatat(m_folderFd, file.temporary.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           static_cast<uint64_t>(info.st_size) == file.size;
}

// Receives one file part into a temporary. A fault of a single file is added to m_message and the
// form is read on, so one reply can name several; faults that concern the whole request throw from
// the methods called here.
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
    // Asked once, at the first file with a usable name; later files can rest on the answer, since
    // a no has thrown.
    if (!m_mayStoreAsked)
    {
        // The request's checks come before any byte of a file goes anywhere.
        m_mayStoreAsked = true;
        if (!m_mayStore())
            stopReading(Stop::Refused, "Upload refused before its first file");
    }
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Received file " + name);
    ++m_fileCount;
    // Entered with an empty temporary first: if openFolder() throws, the destructor finds nothing
    // to remove for this file.
    m_received.push_back(Received{name, std::string(), 0, false});
    const std::string folderFailure = openFolder();
    if (folderFailure.empty())
    {
        // The name must fit isTemporaryName(), or a sweep would not recognise the file if it were
        // left behind.
        m_received.back().temporary =
            FileUploadHandler::kTemporaryPrefix + createKivNonce().substr(0, kTemporaryRandom);
        setLive(m_folder + "/" + m_received.back().temporary, true);
    }
    // From here the destructor removes the temporary, whatever happens.
    Received& file = m_received.back();
    file.whole = receive(stream, file);
    // m_size is an int, so a larger size is held at INT_MAX instead of wrapping.
    m_size = static_cast<int>(std::min<uint64_t>(file.size, static_cast<uint64_t>(INT_MAX)));
    if (!folderFailure.empty())
    {
        // The same folder failure comes back for each file; the reply names it once.
        if (m_message.find(folderFailure) == std::string::npos)
            m_message += folderFailure + " ";
        return;
    }
    if (!file.whole)
    {
        // Removed at once rather than at the end of the request; the cleared name keeps publish()
        // and the destructor away from it.
        removeTemporary(file.temporary);
        file.temporary.clear();
        compLog(KIV_COMP_FILEUPLD, 3, "Saving file " + name + " to " + m_folder + " failed");
        m_message += "Can't write '" + name + "' to the upload folder. ";
        return;
    }
    KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Received file " + name + ", size " + std::to_string(file.size));
}

std::vector<std::string> FileTransferPartHandler::fileNames() const
{
    std::vector<std::string> names;
    // Files that could not be kept are listed as well.
    for (const Received& file : m_received)
        names.push_back(file.name);
    return names;
}

// Renames the temporaries of whole files to their final names. A file already there is replaced in
// one step, so a reader sees the old file or the new one, not a part of either. A failed rename
// adds to m_message and leaves its temporary to the destructor, while the other files still go
// through.
void FileTransferPartHandler::publish()
{
    // Without a descriptor no temporary was made, and there is no folder to test.
    if (m_folderFd >= 0)
        requireUsersFolder();
    for (Received& file : m_received)
    {
        if (!file.whole || file.temporary.empty())
            continue;
        if (::renameat(m_folderFd, file.temporary.c_str(), m_folderFd, file.name.c_str()) != 0)
        {
            compLog(KIV_COMP_FILEUPLD, 3, "Saving file " + file.name + " to " + m_folder + " failed");
            m_message += "Can't write '" + file.name + "' to the upload folder. ";
            continue;
        }
        setLive(m_folder + "/" + file.temporary, false);
        file.temporary.clear();
        KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Saved file " + file.name);
    }
}

// Returns the value of the last filename parameter, or an empty string. For form-data; name="f";
// filename="a;b%22.txt" the loop skips the type, passes over name and gives a;b".txt. The key
// filename* is a different one and is passed over too.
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
            // A parameter without a value: at now stands on the next ";" or at the end, and the
            // loop goes on from there.
            at = equals;
            continue;
        }
        at = disposition.find_first_not_of(" \t", equals + 1);
        std::string value;
        if (at != std::string::npos && disposition[at] == '"')
        {
            const std::size_t close = disposition.find('"', at + 1);
            // A quote that is never closed takes the rest of the header as the value and ends the
            // loop.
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

// Keeps the last path component: "dir/a.txt" and "C:\dir\a.txt" both give "a.txt", so the client
// can't choose the folder. An empty result means unusable, as for "dir/", ".." or a name with a
// control character.
std::string FileUploadHandler::storedName(const std::string& clientName)
{
    const std::string::size_type slash = clientName.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? clientName : clientName.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !controlFree(name))
        return std::string();
    return name;
}

bool FileUploadHandler::isTemporaryName(const std::string& name)
{
    const std::string prefix = kTemporaryPrefix;
    if (name.compare(0, prefix.size(), prefix) == 0 && randomTail(name, prefix.size()))
        return true;
    // "." name ".upload-" random, the name at least one byte.
    const std::size_t mark = std::strlen(kOldTemporaryMark);
    // The shortest name accepted has a dot, 1 byte of name, the 8 bytes of the mark and 16 random
    // ones, 26 in all, and markAt is then 2. The size test also keeps the subtraction below from
    // wrapping.
    if (name.size() < 2 + mark + kTemporaryRandom || name[0] != '.')
        return false;
    const std::size_t markAt = name.size() - kTemporaryRandom - mark;
    return name.compare(markAt, mark, kOldTemporaryMark) == 0 && randomTail(name, markAt + mark);
}

// Deletes the temporaries that no running upload lists and returns their number; 0 also stands for
// a folder that can't be opened or isn't the owner's. Names are gathered first and removed under
// s_liveMutex. As an upload lists its temporary before the file is made, a name found here is
// either still listed or no longer in use.
int FileUploadHandler::removeLeftTemporaries(const std::string& folder, uid_t owner)
{
    const std::string real = realFolder(folder);
    const int folderFd = real.empty() ? -1 : ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0)
        return 0;
    struct stat folderInfo = {};
    if (!usersOwnFolder(folderFd, owner, folderInfo))
    {
        compLog(KIV_COMP_FILEUPLD, 4,
                "Not sweeping the upload folder " + real + ": owner uid " + std::to_string(folderInfo.st_uid) +
                    ", mode " + octal(folderInfo.st_mode) + ", not a folder of uid " + std::to_string(owner) +
                    " closed to others");
        ::close(folderFd);
        return 0;
    }
    // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
    // and folderFd stays open for the unlinks.
    const int listFd = ::dup(folderFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr)
    {
        if (listFd >= 0)
            ::close(listFd);
        ::close(folderFd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir))
        if (isTemporaryName(item->d_name))
            names.push_back(item->d_name);
    ::closedir(dir);
    int removed = 0;
    std::lock_guard<std::mutex> lock(s_liveMutex);
    for (const std::string& name : names)
    {
        struct stat info;
        // The key must be built from the resolved path, as the uploads do it; with another
        // spelling a live temporary would not be found in the set and would be deleted.
        if (s_liveTemporaries.count(real + "/" + name) != 0 ||
            ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != owner)
            continue;
        if (::unlinkat(folderFd, name.c_str(), 0) == 0)
        {
            ++removed;
            KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Removed the upload temporary " + real + "/" + name + " left behind");
        }
    }
    ::close(folderFd);
    return removed;
}

// Sweeps the current folder on behalf of the console user; without a usable folder or a known uid
// nothing is touched.
int FileUploadHandler::removeLeftTemporaries()
{
    const std::string user = OSSession::getConsoleUser();
    const std::string folder = currentUploadPath();
    uid_t owner = 0;
    if (folder.empty() || !uploadUsable() || !consoleUserId(user, owner))
        return 0;
    return removeLeftTemporaries(folder, owner);
}

bool FileUploadHandler::sessionMayUpload(const std::shared_ptr<UserSession>& session)
{
    // Without a session there is no role to judge by, and the answer is yes. Only a guest has to
    // hold keyboard and mouse.
    if (!session || session->m_role != ROLE_GUEST)
        return true;
    return WebHub::get().sessionHoldsKeyboardAndMouse(session->m_sessionID);
}

std::string FileUploadHandler::currentUploadPath()
{
    std::lock_guard<std::mutex> lock(s_pathMutex);
    return s_currFileUploadPath;
}

bool FileUploadHandler::uploadUsable()
{
    // True when the setting is on and neither error flag is set; the settings callback compares
    // this before and after a change.
    return s_bFileUploadEnabled.get() && !m_errUploadDirNotFound.load() && !m_errOnLoginScreen.load();
}

// Finds or creates the upload folder and records the result in the two error flags. It runs when a
// setting changes and again when a file arrives while the folder is missing, so a folder that
// turns up later is noticed. After a false result unusableFolderReason() gives the text for the
// reply.
bool FileUploadHandler::initFileUpload()
{
    if (!s_bFileUploadEnabled.get())
        return false;
    if (!OSSession::isUserSession())
    {
        // The path of the last set-up stays as it was; this flag alone makes uploads unusable
        // until a set-up finds a user session.
        m_errOnLoginScreen.store(true);
        return false;
    }
    m_errOnLoginScreen.store(false);
    std::string path = s_fileUploadPath.value();
    if (path.find('$') != std::string::npos)
        path = KivBaseRunConfig::expandEnvironmentString(path);
    // Stored before the folder is known to exist, so that unusableFolderReason() can name it.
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
    // The user-space server gets the configured value and gives back a path, which replaces the
    // one expanded here.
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
    // The tests follow the order of those in initFileUpload(), so the text fits the step that
    // failed.
    if (!s_bFileUploadEnabled.get())
        return "File upload is turned off.";
    if (m_errOnLoginScreen.load())
        return "No user is signed in on the console.";
    return "The upload folder '" + currentUploadPath() + "' can't be found or created.";
}

// Checks what the headers show, reads the form, then publishes. No file gets its final name before
// the form has ended and the token check has passed, so a request that breaks off publishes
// nothing. Whole files are published even if another one failed; the reply is then a refusal that
// names the failure.
void FileUploadHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    std::shared_ptr<UserSession> session;
    if (!requireSessionWhenSignInOn(request, response, session))
    {
        // The body is still unread, and on a kept connection its bytes would be taken for the next
        // request.
        response.setKeepAlive(false);
        return;
    }
    // A missing session passes sessionMayUpload(), so session is not null inside the block.
    if (authEnabled() && !sessionMayUpload(session))
    {
        // Refused on the headers: nothing of the body is read.
        compLog(kLiftWeb, 4,
                "Upload refused for guest " + session->m_userName + " without keyboard and mouse from " +
                    request.clientAddress().toString());
        response.setKeepAlive(false);
        sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "Can't save file",
                       "A guest may upload files only while holding keyboard and mouse.");
        return;
    }
    const int limit = s_iFileUploadLimit.get();
    Poco::Net::HTMLForm form;
    // The form's fields read so far carry the token when it comes before the
    // files, as the page sends it; a request that can't show it by its first
    // file is refused then, before any byte is stored.
    FileTransferPartHandler parts(limit > 0 ? static_cast<uint64_t>(limit) : 0, [&]() {
        const bool keepAlive = response.getKeepAlive();
        // Cleared before the check because a refusal goes out while part of the body is still
        // unread; a good token puts the old value back.
        response.setKeepAlive(false);
        if (!checkCSRFToken(request, response, form))
            return false;
        response.setKeepAlive(keepAlive);
        return true;
    });
    try
    {
        parts.readForm(request, form);
        // Needed again after the whole form: the callback above runs only at a file, so a form
        // without one has not been checked yet.
        if (!checkCSRFToken(request, response, form))
            return;
        // Every file must arrive for a success reply, not only the last.
        if (parts.fileCount() == 0 && parts.m_message.empty())
            parts.m_message = "The request holds no file.";
        parts.publish();
        // publish() can add to m_message, so success is decided after it.
        parts.m_success = parts.fileCount() > 0 && parts.m_message.empty();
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
        using Stop = FileTransferPartHandler::Stop;
        // The failed token check has already dealt with the reply; a second one must not follow.
        if (parts.m_stop == Stop::Refused)
            return;
        // A reason stored while reading gets its own status and text; anything else goes to the
        // general reply below.
        if (parts.m_stop != Stop::None)
        {
            compLog(kLiftWeb, 3,
                    "Error calling " + std::string(kPath) + ": " + parts.m_message + " from " +
                        request.clientAddress().toString());
            if (!response.sent())
                sendAPIRefusal(response,
                               static_cast<Poco::Net::HTTPResponse::HTTPStatus>(
                                   FileTransferPartHandler::statusOf(parts.m_stop)),
                               "Can't save file", parts.m_message);
            return;
        }
        replyAPIException(request, response, kPath, kLiftWeb, e,
                          "Error calling /api/filetransfer/upload.  An unexpected error occurred.");
    }
}

void FileUploadHandler::configureInstance()
{
    // One callback serves the four settings, and the flag keeps a repeated call from registering
    // them twice.
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        s_bFileUploadEnabled.registerValue(2, false, false, reregisterUploadConfigValue);
        s_fileUploadPath.registerValue(2, false, false, reregisterUploadConfigValue);
        s_bFileUploadCreateDir.registerValue(2, false, false, reregisterUploadConfigValue);
        s_iFileUploadLimit.registerValue(2, false, false, reregisterUploadConfigValue);
    });
}

} // namespace kiv
