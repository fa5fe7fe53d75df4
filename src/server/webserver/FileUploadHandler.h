#pragma once
// The file upload endpoint "/api/filetransfer/upload" and its four settings.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigShellStringValue.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/PartHandler.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiv {

class UserSession;

extern ConfigBoolValue s_bFileUploadEnabled;    ///< "Server.FileUpload.Enabled"
extern ConfigShellStringValue s_fileUploadPath; ///< "Server.FileUpload.Directory"
extern ConfigBoolValue s_bFileUploadCreateDir;  ///< "Server.FileUpload.CreateDirectory"
extern ConfigIntValue s_iFileUploadLimit;       ///< "Server.FileUpload.MaxFileSize"

/// Receives the file parts of one upload form and passes each file on to the
/// user-space server as it arrives, in pieces of at most kPieceBytes, each a
/// request of its own, into a temporary file of the upload folder; nothing
/// holds a file whole. The temporaries take their names in publish(), once
/// the whole form has been read; the destructor removes every temporary
/// that did not, so a request that fails or is cut leaves no file. Refuses
/// (by throwing) a part that would take the request's file bytes past the
/// limit, while reading. One object per request, on its handler thread.
class FileTransferPartHandler : public Poco::Net::PartHandler
{
public:
    /// The largest piece of a file sent to the user-space server at once.
    static constexpr std::size_t kPieceBytes = 1024 * 1024;
    /// What the parts other than files may hold in all, names included.
    static constexpr std::size_t kFieldBytes = 64 * 1024;
    /// Parts of any kind one form may hold.
    static constexpr std::size_t kPartLimit = 100;

    /// mayStore is asked once, before the first file's first byte goes
    /// anywhere: true lets the files through; false means the request was
    /// refused and answered, and reading stops.
    FileTransferPartHandler(uint64_t limit, std::function<bool()> mayStore)
        : m_limit(limit), m_mayStore(std::move(mayStore))
    {
    }
    ~FileTransferPartHandler() override;
    FileTransferPartHandler(const FileTransferPartHandler&) = delete;
    FileTransferPartHandler& operator=(const FileTransferPartHandler&) = delete;

    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override;

    /// Gives every file received whole its name (replacing a file of that
    /// name); why one could not is added to m_message.
    void publish();
    /// Reads the whole multipart body of the request: file parts go to
    /// handlePart, every other part becomes a field of form. The other
    /// parts may hold kFieldBytes in all (names and values); past that
    /// m_fieldsTooLarge is set and reading stops (by throwing).
    void readForm(Poco::Net::HTTPServerRequest& request, Poco::Net::HTMLForm& form);

    /// Files received (whole or not).
    std::size_t fileCount() const { return m_fileCount; }
    /// The stored names of the files received, in order.
    std::vector<std::string> fileNames() const;
    /// File bytes read from the body; above the limit only once m_tooLarge.
    uint64_t bytesRead() const { return m_total; }

    bool m_success = false;
    int m_size = 0;
    /// Why the request fails, for the failure reply.
    std::string m_message;
    /// A part went past the limit; reading stopped there.
    bool m_tooLarge = false;
    /// mayStore refused the request (it has been answered); reading stopped.
    bool m_refused = false;
    /// The fields went past kFieldBytes; reading stopped.
    bool m_fieldsTooLarge = false;
    /// The user-space server is not linked or did not answer; reading stopped.
    bool m_desktopUnavailable = false;

private:
    struct Received
    {
        std::string name;
        std::string temporary;
        uint64_t size = 0;
        bool whole = false;
    };

    /// Reads up to kPieceBytes of the part into m_piece, counting the limit;
    /// fewer only at the part's end.
    std::size_t readPiece(std::istream& stream, const std::string& name);
    /// Opens the upload folder once per request; empty, or why it can't be used.
    std::string openFolder();
    /// Sends one part's bytes to the temporary; false when a piece failed
    /// (the rest of the part is still read, and dropped).
    bool receive(std::istream& stream, Received& file);
    void removeTemporary(const std::string& temporary) const;
    /// Stops reading: the desktop's side can't take files now.
    [[noreturn]] void desktopUnavailable();

    uint64_t m_limit;
    std::function<bool()> m_mayStore;
    bool m_mayStoreAsked = false;
    uint64_t m_total = 0;
    std::size_t m_fileCount = 0;
    std::vector<char> m_piece;
    /// The upload folder, opened once: renames and clean-up go through it,
    /// so that the folder checked is the folder written.
    int m_folderFd = -1;
    std::string m_folder;
    std::string m_folderFailure;
    std::vector<Received> m_received;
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

    /// Why the upload folder can't be used, after a failed set-up.
    static std::string unusableFolderReason();

    /// The prefix of an upload's temporary name, which ends in 16 random
    /// characters: short, so that every file name that fits the folder can
    /// be uploaded.
    static constexpr const char* kTemporaryPrefix = ".tessel-upload-";
    /// A name that an upload's temporary has, now (".tessel-upload-" and 16
    /// random characters) or in earlier versions ("." name ".upload-" and
    /// 16 random characters).
    static bool isTemporaryName(const std::string& name);
    /// Removes the temporaries that an upload cut short by the end of the
    /// server left in folder: regular files owned by owner whose names are
    /// upload temporaries, none of a running upload. Returns how many went.
    static int removeLeftTemporaries(const std::string& folder, uid_t owner);
    /// The same for the upload folder and the console user (the user-space
    /// link has come up).
    static int removeLeftTemporaries();

    /// May this web session upload now? Sign-in off: always; a host's
    /// session: always; a guest's session while one of its clients holds
    /// keyboard and mouse.
    static bool sessionMayUpload(const std::shared_ptr<UserSession>& session);
};

} // namespace kiv
