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
    /// name); why one could not is added to m_message. Stops
    /// (Stop::FolderNotTheUsers) when the folder is no longer the console
    /// user's own, closed to others.
    void publish();
    /// Reads the whole multipart body of the request: file parts go to
    /// handlePart, every other part becomes a field of form. The other
    /// parts may hold kFieldBytes in all (names and values). A body that
    /// is only the closing boundary is a form without parts. Whatever ends
    /// reading early throws, with m_stop saying why when it is known.
    void readForm(Poco::Net::HTTPServerRequest& request, Poco::Net::HTMLForm& form);

    /// Files received (whole or not).
    std::size_t fileCount() const { return m_fileCount; }
    /// The stored names of the files received, in order.
    std::vector<std::string> fileNames() const;
    /// File bytes read from the body; above the limit only once Stop::TooLarge.
    uint64_t bytesRead() const { return m_total; }

    /// Why reading stopped before the body's end, which decides the reply.
    enum class Stop
    {
        None,
        Refused,            ///< mayStore refused the request (it has been answered)
        TooLarge,           ///< a part went past the limit (413)
        FieldsTooLarge,     ///< the fields went past kFieldBytes (413)
        DesktopUnavailable, ///< the user-space server is not linked or did not answer (503)
        FolderNotTheUsers,  ///< the upload folder is not the console user's own, closed to others (409)
        Malformed,          ///< the body is no whole multipart form (400)
        TooSlow,            ///< the client stopped sending, or sent too slowly (408)
    };
    /// The HTTP status that answers a stop; 500 for Stop::None (an
    /// exception of the server's own).
    static int statusOf(Stop stop);

    bool m_success = false;
    int m_size = 0;
    /// Why the request fails, for the failure reply.
    std::string m_message;
    Stop m_stop = Stop::None;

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
    /// Opens the upload folder once per request; empty, or why it can't be
    /// used. Stops reading (Stop::FolderNotTheUsers) when the folder is not
    /// the console user's own.
    std::string openFolder();
    /// Stops reading unless the opened folder still belongs to m_owner and
    /// is closed to others.
    void requireUsersFolder();
    /// Reads one field's bytes into value, within what the fields may hold.
    void readField(std::istream& in, std::string& value);
    /// Reads the parts of a multipart body up to its closing boundary.
    void readParts(std::istream& body, const std::string& boundary, Poco::Net::HTMLForm& form);
    /// Notes why an exception of the body's reading stopped it, when
    /// nothing has said so yet: a malformed or cut body, or a slow client.
    void noteBodyFault(const Poco::Exception& fault, Poco::Net::HTTPServerRequest& request);
    /// Sends one part's bytes to the temporary; false when a piece failed
    /// (the rest of the part is still read, and dropped).
    bool receive(std::istream& stream, Received& file);
    void removeTemporary(const std::string& temporary) const;
    /// Stops reading for why, with message as the reply's reason.
    [[noreturn]] void stopReading(Stop why, const std::string& message);

    uint64_t m_limit;
    std::function<bool()> m_mayStore;
    bool m_mayStoreAsked = false;
    uint64_t m_total = 0;
    std::size_t m_fileCount = 0;
    std::size_t m_fieldBytes = 0;
    std::vector<char> m_piece;
    /// The upload folder, opened once: renames and clean-up go through it,
    /// so that the folder checked is the folder written.
    int m_folderFd = -1;
    /// The console user when the folder was opened, and its uid: the folder's owner.
    std::string m_user;
    uid_t m_owner = 0;
    bool m_ownerKnown = false;
    std::string m_folder;
    std::string m_folderFailure;
    std::vector<Received> m_received;
};

/// The upload endpoint; one object per request, on a web handler thread.
/// With sign-in on a request needs a valid session and its CSRF token;
/// files are written by the user-space server as the console user, each
/// under a temporary name that is renamed once the file is whole, only in
/// a folder of the console user's own that no one else may write. The upload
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
    /// upload temporaries, none of a running upload; nothing unless the
    /// folder belongs to owner and is closed to others. Returns how many went.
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
