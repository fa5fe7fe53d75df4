// The file transfer endpoints over real HTTP: uploads saved through a
// user-space peer that writes what it is sent (as the real one does, into a
// real folder, a full tmpfs included), and downloads of the files that the
// real download monitor offers from a folder.

#include "../ServerTestSupport.h"
#include "../UserSpaceTestSupport.h"
#include "AuthTestHelpers.h"
#include "WebHandlerTestSupport.h"

#include "DownloadHub.h"
#include "FakeServerExchange.h"
#include "FileDownloadHandler.h"
#include "FileDownloadMonitor.h"
#include "FileInfoList.h"
#include "FileUploadHandler.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "ServerFileDownloadEvent.h"
#include "UserSession.h"
#include "UserSpacePipe.h"
#include "UserSpaceServerInterface.h"
#include "WebFrontServer.h"
#include "WebSocketServer.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

using namespace kiv;
using namespace std::chrono_literals;
using web_handler_test::HandlerServer;
using web_handler_test::readFile;
using web_handler_test::writeFile;

namespace {

// Throws when the text is not JSON or its top level is not an object, so a test that gets an
// unexpected reply fails by exception and does not go on with a null pointer.
Poco::JSON::Object::Ptr json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Hidden names are included, so a temporary left behind shows up in the tests' comparisons. The
// names are sorted because readdir gives them in no fixed order. A folder that cannot be opened
// gives the same empty list as an empty one.
std::vector<std::string> listFolder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str()))
    {
        while (dirent* item = ::readdir(dir))
            if (std::string(item->d_name) != "." && std::string(item->d_name) != "..")
                names.push_back(item->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The value as it stands in the Content-Type header. In the body two more dashes go before it, and
// the closing line has two after it as well.
const std::string kBoundary = "----tessel-test-boundary";

// The disposition is put into the body as it is, without escaping, so a test can write names that
// are malformed on purpose.
struct Part
{
    std::string disposition; ///< the Content-Disposition value
    std::string body;
};

// The line end after a part's data belongs to the next boundary line and not to the data, so a
// saved file must equal the part's body exactly. With no parts the result is just the closing
// line.
std::string multipart(const std::vector<Part>& parts)
{
    std::string text;
    for (const Part& part : parts)
        text += "--" + kBoundary + "\r\nContent-Disposition: " + part.disposition +
                "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.body + "\r\n";
    return text + "--" + kBoundary + "--\r\n";
}

// Takes the filename parameter whole, quotes included or left out, so that the syntax itself can
// be tested.
Part filePart(const std::string& filenameParameter, const std::string& body)
{
    return {"form-data; name=\"file\"; " + filenameParameter, body};
}

Part field(const std::string& name, const std::string& value)
{
    return {"form-data; name=\"" + name + "\"", value};
}

/// Plays the user-space server for saving: a SAVE_FILE writes its bytes to
/// the named path (never through a link), an APPEND_FILE adds its bytes to
/// an existing file whose size is the offset sent, a DELETE_FILE removes the
/// named path, each answered with the empty value on success or an error
/// text; pings are read and ignored. It counts the commands and keeps the
/// largest piece it was sent.
class SavingPeer
{
public:
    SavingPeer(const std::string& user, uid_t uid, gid_t gid) : m_peer(user), m_uid(uid), m_gid(gid) {}
    // The flag has to be set before the join: loop() looks at it between commands and would
    // otherwise keep waiting for the next one. Joining here also ends the thread's use of the
    // members before they are destroyed.
    ~SavingPeer()
    {
        m_stop = true;
        m_peer.join();
    }

    // Goes through the steps of connecting in a fixed order on the caller's thread and returns
    // false at the first that fails. The serving thread starts last, once the server reports the
    // link as up, so loop() does not read while the link is still being made.
    bool start()
    {
        // The pipe folder is the account's own, as the server makes it.
        if (!m_peer.makePipes() || ::chown(m_peer.folder().c_str(), m_uid, m_gid) != 0 || !m_peer.openCommandEnd())
            return false;
        UserSpaceServerInterface::pingServer();
        if (!m_peer.openResponseEnd())
            return false;
        if (!tessel_test::waitUntil([] { return UserSpaceServerInterface::isConnected(); }, 5s))
            return false;
        m_peer.serve([this](user_space_test::FakeUserSpaceServer& peer) { loop(peer); });
        return true;
    }

    // These counters are written on the peer's thread and read by the test, hence atomic. They
    // count commands received, including those that fail or stay unanswered.
    std::atomic<int> m_saves{0};
    std::atomic<int> m_appends{0};
    std::atomic<int> m_deletes{0};
    std::atomic<std::size_t> m_largestPiece{0};
    /// Takes every command and answers none, as a stopped user-space server.
    std::atomic<bool> m_silent{false};
    /// Runs action once, before the next save is written.
    void beforeNextSave(std::function<void()> action)
    {
        // The action is set on the test's thread and taken out on the peer's, so both sides hold
        // this lock.
        std::lock_guard<std::mutex> lock(m_hookMutex);
        m_beforeSave = std::move(action);
    }

private:
    // Reads one parameter as sent over the pipe: a 32-bit length, then that many bytes, so "abc"
    // is the number 3 and three bytes. A length of zero has no bytes after it, and a negative one
    // is refused. After false the position in the stream is unknown, which is why loop() then
    // returns instead of reading on.
    bool readParameter(user_space_test::FakeUserSpaceServer& peer, std::string& value)
    {
        int32_t length = 0;
        if (!peer.readExact(&length, sizeof(length), 10s) || length < 0)
            return false;
        value.assign(static_cast<std::size_t>(length), '\0');
        return length == 0 || peer.readExact(&value[0], value.size(), 30s);
    }

    void loop(user_space_test::FakeUserSpaceServer& peer)
    {
        while (!m_stop)
        {
            int32_t code = -1;
            // The short timeout is not an error: it brings the loop back to the stop flag about
            // ten times a second while nothing is sent.
            if (!peer.readExact(&code, sizeof(code), 100ms))
                continue;
            if (code == DELETE_FILE)
            {
                std::string name;
                if (!readParameter(peer, name))
                    return;
                ++m_deletes;
                const std::string error = "Can't delete file";
                // A reply is a 32-bit length followed by an error text of that length, so a bare
                // zero means success.
                peer.send(::unlink(name.c_str()) == 0
                              ? user_space_test::i32(0)
                              : user_space_test::i32(static_cast<int32_t>(error.size())) + error);
                continue;
            }
            // Other commands are dropped after their code alone. That suits pings; a command with
            // parameters would leave these in the pipe to be read as codes.
            if (code != SAVE_FILE && code != APPEND_FILE)
                continue;
            std::string name;
            std::string data;
            uint64_t offset = 0;
            // An append carries its offset after the name and the data. A save carries none, and
            // its offset stays 0, which the size check below relies on.
            if (!readParameter(peer, name) || !readParameter(peer, data) ||
                (code == APPEND_FILE && !peer.readExact(&offset, sizeof(offset), 10s)))
                return;
            ++(code == SAVE_FILE ? m_saves : m_appends);
            // Checked after all parameters were read, so the stream stays in step and the next
            // command can still be read while this one goes unanswered.
            if (m_silent)
                continue;
            if (data.size() > m_largestPiece)
                m_largestPiece = data.size();
            std::function<void()> action;
            {
                std::lock_guard<std::mutex> lock(m_hookMutex);
                // The exchange takes the action out, so it runs for one save only. It is called
                // after the lock is released, so an action may set another one without a deadlock.
                if (code == SAVE_FILE)
                    action = std::exchange(m_beforeSave, nullptr);
            }
            if (action)
                action();
            // An append gets neither flag: without O_CREAT it fails on a file that is not there,
            // and without O_TRUNC it keeps the pieces already written.
            const int flags = code == SAVE_FILE ? O_CREAT | O_TRUNC : 0;
            // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
            const int fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
            struct stat info;
            // The file's size must equal the offset. After a save's truncation both are 0; for a
            // second piece after one of 1,048,576 bytes both must be 1,048,576. A piece that was
            // lost, repeated or out of order is thus answered with an error.
            bool written = fd >= 0 && ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) == offset;
            std::size_t done = 0;
            // pwrite may take less than it is given, so the loop goes on from what was written. On
            // a full file system a call finally returns an error, and the command counts as failed
            // although some bytes are in the file. Empty data skips the loop and succeeds.
            while (written && done < data.size())
            {
                const ssize_t n =
                    ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
                written = n > 0;
                if (written)
                    done += static_cast<std::size_t>(n);
            }
            if (fd >= 0)
                ::close(fd);
            const std::string error = "Can't write file";
            peer.send(written ? user_space_test::i32(0)
                              : user_space_test::i32(static_cast<int32_t>(error.size())) + error);
        }
    }

    user_space_test::FakeUserSpaceServer m_peer;
    uid_t m_uid;
    gid_t m_gid;
    std::mutex m_hookMutex;
    std::function<void()> m_beforeSave;
    std::atomic<bool> m_stop{false};
};

/// An upload endpoint on loopback, the console user (an account of the
/// test's own) and its upload folder, and a saving user-space peer; sign-in
/// as the fixture sets it.
class UploadWorld
{
protected:
    // Called from SetUp. The account comes first, since the peer, the folder and the console state
    // all need its name and ids; the HTTP server comes last, when everything a request touches is
    // in place.
    void startUploads(bool signIn)
    {
        std::string why;
        if (!auth_test::canChangeTheMachine(why))
            TESSEL_SKIP("the console user is an account of the test's own: " + why);
        ASSERT_TRUE(m_account.ok()) << "useradd failed";
        // getpwnam returns storage that a later call may overwrite, so the two ids are copied out
        // at once.
        const struct passwd* entry = ::getpwnam(m_account.name().c_str());
        ASSERT_NE(entry, nullptr);
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
        config_test::layered();
        web_test::setValue(Server::m_useHTTPS, false);
        web_test::setValue(s_webAuthenticationEnabled, signIn);
        FileUploadHandler::configureInstance();
        // Ends a link that an earlier test may have left, so that the peer's start waits for its
        // own connection.
        UserSpaceServerInterface::shutdown();
        m_user = m_account.name();
        m_console.setUser(m_user, "", static_cast<int>(m_uid));
        m_peer = std::make_unique<SavingPeer>(m_user, m_uid, m_gid);
        ASSERT_TRUE(m_peer->start()) << "the user-space peer did not connect";
        useFolder(m_dir.path() + "/Uploads");
        // The folder is given to the console user and closed to others, because uploads into any
        // other kind of folder are refused with 409.
        ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0700));
        ASSERT_EQ(0, ::chown(m_folder.c_str(), m_uid, m_gid));
        web_test::setValue(s_iFileUploadLimit, 1048576);
        m_server = std::make_unique<HandlerServer>([] { return new FileUploadHandler; });
    }
    // Takes things down in reverse: first the HTTP server, so that no new request comes in, then
    // the link, then the peer at its other end. Sign-in is switched on again because the setting
    // is global and outlives the fixture. It also works after a skipped start, when the pointers
    // are still null.
    void stopUploads()
    {
        m_server.reset();
        UserSpaceServerInterface::shutdown();
        m_peer.reset();
        web_test::setValue(s_webAuthenticationEnabled, true);
    }

    // Creating the folder is switched off, so a folder that is missing stays missing and the test
    // for it gets its error. initFileUpload comes last because it has to see the new settings.
    void useFolder(const std::string& folder)
    {
        m_folder = folder;
        web_test::setText(s_fileUploadPath, folder);
        web_test::setValue(s_bFileUploadCreateDir, false);
        web_test::setValue(s_bFileUploadEnabled, true);
        FileUploadHandler::initFileUpload();
    }

    // Posts a body made by multipart(); the boundary in the header must be the one used there. The
    // headers carry the session cookie where a test signs in.
    web_test::Reply upload(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        web_test::Request request;
        request.method = "POST";
        request.uri = "/api/filetransfer/upload";
        request.body = body;
        request.contentType = "multipart/form-data; boundary=" + kBoundary;
        request.headers = std::move(headers);
        return web_test::fetch(m_server->port(), request);
    }

    auth_test::TestUser m_account{"Upload-Pass-42"};
    // Owner of the upload folder, taken from the account's password entry in startUploads.
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    tessel_test::TempDir m_dir;
    auth_test::ConsoleState m_console;
    std::string m_user;
    std::string m_folder;
    std::unique_ptr<SavingPeer> m_peer;
    std::unique_ptr<HandlerServer> m_server;
};

/// Uploads with sign-in off unless a test turns it on.
class UploadIntegration : public ::testing::Test, protected UploadWorld
{
protected:
    void SetUp() override
    {
        startUploads(false);
    }
    void TearDown() override { stopUploads(); }
};

/// Uploads with sign-in on beside a running hub whose clients hold
/// keyboard and mouse or not.
class GuestUploadIntegration : public server_test::HubTest, protected UploadWorld
{
protected:
    // The hub is set up before the uploads, and TearDown ends it before it stops them, so the
    // hub's clients are gone when the user-space link goes down.
    void SetUp() override
    {
        HubTest::SetUp();
        startUploads(true);
        // The saving peer answers saves only: no folder listings for it.
        web_test::setValue(FileDownloadMonitor::m_bFileDownloadEnabled, false);
        // The clients are told of uploads only while the link is up.
        UserSpaceServerInterface::setIsOnline();
    }
    void TearDown() override
    {
        HubTest::TearDown();
        web_test::setValue(FileDownloadMonitor::m_bFileDownloadEnabled, true);
        UserSpaceServerInterface::setIsOffline();
        stopUploads();
    }

    /// A web session and the form part and cookie that prove it.
    struct Signed
    {
        std::string id;
        Part token;
        std::pair<std::string, std::string> cookie;
    };
    // Makes the session directly in the process rather than through the sign-in page, and returns
    // what a browser would send with an upload: the cookie and the token field.
    Signed signIn(const std::string& name, UserRole role, const Poco::AutoPtr<GuestInvite>& invite)
    {
        web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
        web_test::FakeServerResponse response;
        // Signed in as the sign-in pages do it: guests too as their own admins.
        const std::string id = UserSession::createSessionID(name, true, false, request, response, invite, role);
        // If the session cannot be found the token is left empty, so the upload is refused and the
        // test fails there instead of using a null pointer.
        const auto session = UserSession::lookupUserSession(id);
        return {id, field("CSRFToken", session ? session->m_csrfToken : std::string()),
                {"Cookie", getCookieName(false) + "=" + id}};
    }
};

} // namespace

TEST(FileUploadNames, StoredNamesStayInTheFolder)
{
    // Both kinds of slash separate folders, and what follows the last one is the name. An empty
    // result means no usable name: nothing after the slash, "." or "..", or a control character.
    // Bytes above ASCII pass, and so does a leading dot. The NUL row gives its length of 5,
    // because the string would otherwise end at "nul" and the row would test an ordinary name.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"report.pdf", "report.pdf"},
        {"../x", "x"},
        {"..\\..\\y.txt", "y.txt"},
        {"/etc/passwd", "passwd"},
        {"a/b/", ""},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"dir/..", ""},
        {"tab\tname", ""},
        {std::string("nul\0x", 5), ""},
        {"del\x7f", ""},
        {".hidden", ".hidden"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
    };
    for (const auto& row : table)
        EXPECT_EQ(FileUploadHandler::storedName(row.first), row.second) << row.first;
}

TEST(FileUploadNames, TheFilenameParameterWithOrWithoutQuotes)
{
    // The rows fix these rules: the last filename parameter wins; a semicolon inside quotes does
    // not end the value; %22 becomes a quote while %0A stays as it is; a backslash is no escape,
    // so a quote after it closes the value; the parameter's name may be in capitals and have
    // spaces around it; a quote that is not closed takes the rest of the header. Text that looks
    // like a filename inside another parameter's value does not count.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"form-data; name=\"file\"; filename=\"report.pdf\"", "report.pdf"},
        {"form-data; name=\"file\"; filename=report.pdf", "report.pdf"},
        {"form-data; name=\"file\"; filename=", ""},
        {"form-data; name=\"file\"; filename=\"\"", ""},
        {"form-data; name=\"filename=evil\"", ""},
        {"form-data; name=\"file\"", ""},
        {"form-data; filename=\"a\"; filename=\"b\"", "b"},
        // As Chromium sends them: ";" as it is, a double quote as %22, a
        // backslash as it is, CR and LF as %0D and %0A.
        {"form-data; name=\"file\"; filename=\"meeting; notes.txt\"", "meeting; notes.txt"},
        {"form-data; name=\"file\"; filename=\";;\"; name=\"x\"", ";;"},
        {"form-data; name=\"file\"; filename=\"say %22hi%22.txt\"", "say \"hi\".txt"},
        {"form-data; name=\"file\"; filename=\"back\\slash.txt\"", "back\\slash.txt"},
        {"form-data; name=\"file\"; filename=\"ends with\\\"", "ends with\\"},
        {"form-data; name=\"file\"; filename=\"two%0Alines.txt\"", "two%0Alines.txt"},
        {"form-data; name=\"file\"; filename=\"a=b; filename=c.txt\"", "a=b; filename=c.txt"},
        {"form-data; name=\"x; filename=evil.txt\"; filename=\"good.txt\"", "good.txt"},
        {"form-data; name=\"file\"; FILENAME=\"upper.txt\"", "upper.txt"},
        {"form-data; name=\"file\"; filename = \"spaced.txt\" ", "spaced.txt"},
        {"form-data; name=\"file\"; filename=\"open", "open"},
    };
    for (const auto& row : table)
        EXPECT_EQ(FileUploadHandler::dispositionFileName(row.first), row.second) << row.first;
}

TEST_F(UploadIntegration, NamesQuotedUnquotedEmptyAndMissing)
{
    struct Row
    {
        std::string parameter;
        bool saved;
        std::string storedAs;
    };
    const std::vector<Row> table = {
        {"filename=\"report.pdf\"", true, "report.pdf"},
        {"filename=plain.txt", true, "plain.txt"},
        {"filename=\"../x\"", true, "x"},
        {"filename=", false, ""},
        {"filename=\"..\"", false, ""},
    };
    for (const Row& row : table)
    {
        // The contents name the row, so a file stored by another row could not pass for this one.
        const std::string bytes = "bytes of " + row.parameter;
        const web_test::Reply reply = upload(multipart({filePart(row.parameter, bytes)}));
        // A name that cannot be used still gets status 200; the failure is told in the JSON alone,
        // so a client has to look at "success".
        EXPECT_EQ(reply.status, 200) << row.parameter;
        if (row.saved)
        {
            EXPECT_EQ(reply.body, "{\"success\":true}") << row.parameter;
            EXPECT_EQ(readFile(m_folder + "/" + row.storedAs), bytes) << row.parameter;
        }
        else
            EXPECT_EQ(reply.body, "{\"error\":\"Can't save file\",\"message\":\"A file part has no usable file "
                                  "name.\",\"success\":false}")
                << row.parameter;
    }
    EXPECT_EQ(listFolder(m_folder), (std::vector<std::string>{"plain.txt", "report.pdf", "x"}));
    // "../x" was stored as "x" inside the folder; had the dots been followed, "x" would stand
    // beside Uploads here.
    EXPECT_EQ(listFolder(m_dir.path()), (std::vector<std::string>{"Uploads"})) << "nothing lands outside";

    const web_test::Reply none = upload(multipart({field("note", "no file here")}));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body,
              "{\"error\":\"Can't save file\",\"message\":\"The request holds no file.\",\"success\":false}");

    web_test::Request get;
    get.uri = "/api/filetransfer/upload";
    EXPECT_EQ(web_test::fetch(m_server->port(), get).status, 405);
}

TEST_F(UploadIntegration, NamesWithSemicolonsQuotesAndBackslashesAreKeptWhole)
{
    // The multipart names as Chromium sends them, and the names stored.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"meeting; notes.txt", "meeting; notes.txt"},
        {"meeting; minutes.txt", "meeting; minutes.txt"},
        {"say %22hi%22.txt", "say \"hi\".txt"},
        {"C:\\Users\\me\\plan.txt", "plan.txt"},
    };
    // All files go in one request, so names cut at the semicolon would collide: both "meeting;
    // ..." files would become "meeting" and the second would replace the first. The count at the
    // end would then be 3 and not 4.
    std::vector<Part> parts;
    for (const auto& row : table)
        parts.push_back(filePart("filename=\"" + row.first + "\"", "bytes of " + row.second));
    const web_test::Reply reply = upload(multipart(parts));
    EXPECT_EQ(reply.body, "{\"success\":true}");
    for (const auto& row : table)
        EXPECT_EQ(readFile(m_folder + "/" + row.second), "bytes of " + row.second) << row.first;
    EXPECT_EQ(listFolder(m_folder).size(), table.size()) << "no file took another's place";
}

TEST_F(UploadIntegration, AFolderThatCannotBeFoundIsNamedInTheReply)
{
    // This folder is not made, and useFolder has switched its creation off.
    const std::string missing = m_dir.path() + "/Missing";
    useFolder(missing);
    const web_test::Reply reply = upload(multipart({filePart("filename=\"lost.txt\"", "lost")}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json(reply.body)->getValue<std::string>("error"), "Can't save file");
    EXPECT_EQ(json(reply.body)->getValue<std::string>("message"),
              "The upload folder '" + missing + "' can't be found or created.");
    EXPECT_FALSE(json(reply.body)->getValue<bool>("success"));
}

TEST_F(UploadIntegration, WithSignInOnASessionAndItsTokenAreNeeded)
{
    web_test::setValue(s_webAuthenticationEnabled, true);
    // The fixture starts with sign-in off, so the session is made here, directly in the process.
    web_test::FakeServerRequest signIn("POST", "/auth/signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse signedIn;
    const std::string id = UserSession::createSessionID("alice", true, false, signIn, signedIn, nullptr, ROLE_USER);
    const auto session = UserSession::lookupUserSession(id);
    ASSERT_TRUE(session);
    const std::pair<std::string, std::string> cookie = {"Cookie", getCookieName(false) + "=" + id};
    const Part file = filePart("filename=\"signed.txt\"", "signed");

    // The refusals go step by step: no cookie and an unknown session give 403, a session without
    // the token gives 400 because a field is missing, and a wrong token gives 403.
    const web_test::Reply anonymous = upload(multipart({file}));
    EXPECT_EQ(anonymous.status, 403);
    EXPECT_EQ(json(anonymous.body)->getValue<std::string>("error"), "Not signed in");
    const web_test::Reply unknown = upload(multipart({file}), {{"Cookie", getCookieName(false) + "=nope"}});
    EXPECT_EQ(unknown.status, 403);
    const web_test::Reply missing = upload(multipart({file}), {cookie});
    EXPECT_EQ(missing.status, 400);
    EXPECT_NE(missing.body.find("CSRFToken is required"), std::string::npos);
    const web_test::Reply wrong = upload(multipart({field("CSRFToken", "wrong"), file}), {cookie});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_NE(wrong.body.find("CSRFToken is invalid"), std::string::npos);
    EXPECT_EQ(listFolder(m_folder), std::vector<std::string>{}) << "no refused request leaves a file";

    const web_test::Reply right = upload(multipart({field("CSRFToken", session->m_csrfToken), file}), {cookie});
    EXPECT_EQ(right.body, "{\"success\":true}");
    EXPECT_EQ(readFile(m_folder + "/signed.txt"), "signed");
    // Sessions live in a store shared by the process, so the test takes its own out again.
    UserSession::removeUserSession(id);
}

TEST_F(UploadIntegration, AFileOverTheLimitIsRefusedWhileReadingAndLeavesNothing)
{
    web_test::setValue(s_iFileUploadLimit, 4096);
    // 4,096 bytes are exactly the limit and pass, 4,097 are one too many. The limit applies to the
    // file's bytes and not to the request, whose boundary lines and part headers already take the
    // first body past 4,096.
    const web_test::Reply fits = upload(multipart({filePart("filename=\"fits.bin\"", std::string(4096, 'f'))}));
    EXPECT_EQ(fits.body, "{\"success\":true}");
    const web_test::Reply over = upload(multipart({filePart("filename=\"over.bin\"", std::string(4097, 'o'))}));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(json(over.body)->getValue<std::string>("error"), "Can't save file");
    EXPECT_NE(json(over.body)->getValue<std::string>("message").find("upload limit of 4096 bytes"), std::string::npos);
    EXPECT_EQ(listFolder(m_folder), std::vector<std::string>{"fits.bin"});
}

TEST_F(UploadIntegration, ALargeFileGoesOnInPiecesOfAtMostOneMebibyte)
{
    // The limit is raised because the file alone is over two pieces long and the fixture allows 1
    // MiB.
    web_test::setValue(s_iFileUploadLimit, 8 * 1048576);
    std::string bytes(2 * FileTransferPartHandler::kPieceBytes + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 5);
    const std::string exact(FileTransferPartHandler::kPieceBytes, 'e');
    const web_test::Reply reply =
        upload(multipart({filePart("filename=\"large.bin\"", bytes), filePart("filename=\"exact.bin\"", exact)}));
    EXPECT_EQ(reply.body, "{\"success\":true}");
    // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of binary data.
    EXPECT_TRUE(readFile(m_folder + "/large.bin") == bytes) << "the pieces arrive whole and in order";
    EXPECT_TRUE(readFile(m_folder + "/exact.bin") == exact);
    // The large file is two full pieces and 12,345 bytes: one save and two appends. The other is
    // exactly one piece: one save, and no append of zero bytes after it. That makes two of each.
    EXPECT_EQ(m_peer->m_saves.load(), 2) << "each file begins with a save";
    EXPECT_EQ(m_peer->m_appends.load(), 2) << "the large file's two further pieces; none empty";
    EXPECT_EQ(m_peer->m_largestPiece.load(), FileTransferPartHandler::kPieceBytes);
    EXPECT_EQ(listFolder(m_folder), (std::vector<std::string>{"exact.bin", "large.bin"}));
}

namespace {

// Gives a new upload handler for each request, whatever its path or method, so the front's own
// limits are tested together with the handler.
class UploadHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new FileUploadHandler;
    }
};

/// The web front as the server runs it, on loopback, with every request an
/// upload that may send a long body (the handler checks the rest).
class UploadFront
{
public:
    explicit UploadFront(const Poco::Timespan& bodyPause)
        : m_listener(Poco::Net::SocketAddress("127.0.0.1", 0)),
          m_front(m_listener, nullptr, new UploadHandlerFactory, limits(bodyPause))
    {
        // Set before start, so that the first request already meets it.
        m_front.setLongBodyCheck([](const Poco::Net::HTTPRequest&) { return true; });
        m_front.start();
    }
    // Stopped before the members are destroyed, while the handler factory and the listening socket
    // still exist.
    ~UploadFront() { m_front.stop(true); }
    unsigned short port() const { return m_listener.address().port(); }

private:
    static WebFrontLimits limits(const Poco::Timespan& bodyPause)
    {
        // Changes the allowed pause in a body and leaves the other limits at their defaults.
        WebFrontLimits limits;
        limits.bodyPause = bodyPause;
        return limits;
    }
    // Must stay declared before m_front, which is constructed from it. It is bound to port 0, so
    // the system picks a free port that port() then reports.
    Poco::Net::ServerSocket m_listener;
    WebFrontServer m_front;
};

/// Stands for more body than the sockets' buffers can hold (both ends
/// together), which a client still sends when the server refuses the
/// request; rawUpload sends those bytes in its place.
const std::string kFlood = "<flood>";
constexpr std::size_t kFloodBytes = 40 * 1048576;

/// The bytes a body with kFlood in it stands for.
std::size_t sentSize(const std::string& body)
{
    // The number for Content-Length: "note=<flood>" has 12 characters, and with the 7 of the
    // marker replaced by 41,943,040 bytes it announces 41,943,045.
    return body.find(kFlood) == std::string::npos ? body.size() : body.size() - kFlood.size() + kFloodBytes;
}

/// What the server answered on a raw connection, read until it closed it;
/// status 0 and failure set when the request could not be sent whole.
struct RawReply
{
    // Stays 0 when the reply does not begin with an HTTP/1.1 status line.
    int status = 0;
    std::string body;
    std::string message;
    std::string failure;
};

/// As a client that writes the whole request before it reads: sends head
/// and body (kFlood in it sent as its bytes); with pauseAfter set, only that
/// much of the body, then waits until the server's answer is there (without
/// reading it) before it sends the rest. Then reads the reply until the
/// server closes the connection. The head is the caller's: use sentSize.
RawReply rawUpload(unsigned short port, const std::string& head, const std::string& body, std::size_t pauseAfter = 0)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // Long timeouts that still end: a server that neither reads nor answers turns into a recorded
    // failure instead of a test that hangs.
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    socket.setSendTimeout(Poco::Timespan(60, 0));
    RawReply result;
    // Built once and shared by all calls, because it is 40 MiB.
    static const std::string flood(kFloodBytes, 'l');
    // Pointers and lengths only, so the flood is sent without being copied into a request string.
    // They point into head, body and flood, which all outlive the sending. The marker is looked up
    // once, so a body may hold it a single time.
    std::vector<std::pair<const char*, std::size_t>> pieces = {{head.data(), head.size()}};
    const std::size_t at = body.find(kFlood);
    if (at == std::string::npos)
        pieces.emplace_back(body.data(), body.size());
    else
        pieces.insert(pieces.end(), {{body.data(), at},
                                     {flood.data(), flood.size()},
                                     {body.data() + at + kFlood.size(), body.size() - at - kFlood.size()}});
    // Where the client stops, counted from the start of the connection.
    const std::size_t stop = pauseAfter != 0 ? head.size() + pauseAfter : SIZE_MAX;
    // Counts the bytes sent over all pieces, so that it can be compared with the stopping point,
    // which also counts from the start of the head.
    std::size_t offset = 0;
    try
    {
        for (const auto& piece : pieces)
        {
            for (std::size_t done = 0; done < piece.second;)
            {
                // Waits until something can be read, but reads nothing. Without a pause the
                // stopping point is SIZE_MAX, which the offset does not reach.
                if (offset == stop && !socket.poll(Poco::Timespan(60, 0), Poco::Net::Socket::SELECT_READ))
                    result.failure = "no answer while the client waited";
                std::size_t size = std::min<std::size_t>(piece.second - done, 65536);
                // Shortens the last send before the stop so that the offset lands on it exactly.
                // With full 65,536-byte sends it would jump past, the comparison above would not
                // match and the client would not pause.
                if (offset < stop)
                    size = std::min(size, stop - offset);
                // The socket may take less than it was offered, so both counters move by what was
                // really sent.
                const int sent = socket.sendBytes(piece.first + done, static_cast<int>(size));
                done += static_cast<std::size_t>(sent);
                offset += static_cast<std::size_t>(sent);
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        result.failure = "sending the request failed: " + e.displayText();
        return result;
    }
    std::string reply;
    char buffer[4096];
    for (;;)
    {
        int n = 0;
        try
        {
            n = socket.receiveBytes(buffer, sizeof(buffer));
        }
        catch (const Poco::Exception& e)
        {
            // A reset after a whole reply (a client that sent more than its
            // head announced) loses nothing that is checked.
            if (reply.empty())
                result.failure = "reading the reply failed: " + e.displayText();
            break;
        }
        // Zero means that the server closed the connection, which is how the end of the reply is
        // found; the head asks for that with "Connection: close".
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    // The text checked is 9 characters long, so the number starts right after it: "HTTP/1.1 413
    // ..." gives 413.
    if (reply.compare(0, 9, "HTTP/1.1 ") == 0)
        result.status = std::atoi(reply.c_str() + 9);
    const std::size_t bodyAt = reply.find("\r\n\r\n");
    if (bodyAt != std::string::npos && reply.size() > bodyAt + 4)
    {
        result.body = reply.substr(bodyAt + 4);
        // A body that is not a JSON object throws here. The message is read with a default because
        // a successful reply has none.
        const Poco::JSON::Object::Ptr object = json(result.body);
        result.message = object->optValue<std::string>("message", "");
    }
    return result;
}

// The length is the caller's, so that a test can announce another one than it sends.
std::string uploadHead(std::size_t contentLength,
                       const std::string& contentType = "multipart/form-data; boundary=" + kBoundary)
{
    return "POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
           contentType + "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// Asks the handler's own name check, so it finds both forms of temporary names that the handler
// knows.
bool holdsTemporary(const std::string& folder)
{
    for (const std::string& name : listFolder(folder))
        if (FileUploadHandler::isTemporaryName(name))
            return true;
    return false;
}

} // namespace

TEST_F(UploadIntegration, FieldsOtherThanFilesHold64KiBInAll)
{
    const std::size_t allowance = FileTransferPartHandler::kFieldBytes;
    UploadFront front(Poco::Timespan(5, 0));
    struct Row
    {
        const char* name;
        std::vector<Part> fields; ///< before the file
        int status;
    };
    // Names count towards the allowance of 65,536 bytes: "note" takes 4, so a value of 65,532
    // fills it exactly and one of 65,533 exceeds it. The small fields take 4,097 bytes each with
    // their names; 15 of them hold 61,455 and the 16th goes over, so the sum matters and not the
    // single field.
    const std::vector<Row> table = {
        {"one field of exactly the allowance, name included",
         {field("note", std::string(allowance - 4, 'n'))},
         200},
        {"one byte more", {field("note", std::string(allowance - 3, 'n'))}, 413},
        {"many small fields past it",
         std::vector<Part>(20, field("f", std::string(allowance / 16, 's'))),
         413},
    };
    int n = 0;
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        // A new name for each row, so a file stored by an earlier one is not taken for this one's.
        const std::string name = "fields" + std::to_string(++n) + ".txt";
        std::vector<Part> parts = row.fields;
        // A refused form goes on with a long file, sent whole before the reply is read.
        parts.push_back(filePart("filename=\"" + name + "\"", row.status == 200 ? "file bytes" : kFlood));
        const std::string body = multipart(parts);
        const RawReply reply = rawUpload(front.port(), uploadHead(sentSize(body)), body);
        EXPECT_EQ(reply.failure, "");
        EXPECT_EQ(reply.status, row.status);
        if (row.status == 200)
        {
            EXPECT_EQ(reply.body, "{\"success\":true}");
            EXPECT_EQ(readFile(m_folder + "/" + name), "file bytes");
        }
        else
        {
            EXPECT_NE(reply.body.find("\"error\":\"Can't save file\""), std::string::npos) << reply.body;
            EXPECT_NE(reply.message.find("65536 bytes"), std::string::npos) << reply.message;
            EXPECT_FALSE(::access((m_folder + "/" + name).c_str(), F_OK) == 0) << "nothing stored";
        }
    }
    // A form without files is held to the same allowance.
    const std::string formType = "application/x-www-form-urlencoded";
    // Here the whole body is one field, in the other form encoding, with no boundary and no file.
    const std::string over = "note=" + kFlood;
    const RawReply refused = rawUpload(front.port(), uploadHead(sentSize(over), formType), over);
    EXPECT_EQ(refused.failure, "");
    EXPECT_EQ(refused.status, 413);
    EXPECT_NE(refused.message.find("65536 bytes"), std::string::npos) << refused.message;
    // "note=short" is 10 bytes, well inside the allowance, and shows that this encoding as such is
    // not what was refused.
    EXPECT_EQ(rawUpload(front.port(), uploadHead(10, formType), "note=short").status, 200);
    EXPECT_FALSE(holdsTemporary(m_folder));
}

TEST_F(UploadIntegration, NamesUpTo255BytesUploadUnderAShortTemporary)
{
    // 255 bytes is the longest file name on Linux file systems in general. A temporary of the form
    // "." + name + ".upload-" + 16 characters adds 25 bytes, which makes 256 for a name of 231.
    // From there on an upload can succeed only under a temporary name that does not contain the
    // whole target name.
    for (const std::size_t length : {std::size_t(231), std::size_t(250), std::size_t(255)})
    {
        const std::string name = std::string(length - 4, 'L') + ".bin";
        const web_test::Reply reply = upload(multipart({filePart("filename=\"" + name + "\"", "long " + name)}));
        EXPECT_EQ(reply.body, "{\"success\":true}") << length;
        EXPECT_EQ(readFile(m_folder + "/" + name), "long " + name) << length;
    }
    // One byte longer than a name may be: refused, and the folder still holds just the three files
    // from above.
    const std::string tooLong(256, 'x');
    const web_test::Reply refused = upload(multipart({filePart("filename=\"" + tooLong + "\"", "x")}));
    EXPECT_EQ(json(refused.body)->getValue<std::string>("error"), "Can't save file");
    EXPECT_EQ(listFolder(m_folder).size(), 3u) << "no temporary stays behind";
}

TEST_F(UploadIntegration, TemporariesLeftBehindAreRemovedByExactPatternOnly)
{
    const std::string random = "Ab3-_x9ZqR7t0KmP"; // 16 URL-safe characters
    struct Row
    {
        std::string name;
        enum Kind
        {
            File,
            OtherOwner,
            Link,
            Folder
        } kind;
        bool removed;
    };
    // Two forms count as temporaries: ".tessel-upload-" or "." + name + ".upload-", each followed
    // by exactly 16 URL-safe characters. The rows that stay miss this by one character more or
    // less, by having no name or no leading dot, or by a dot in the random part. The last letter
    // is changed in two rows so that they match the form but do not clash with the first; they
    // stay for their owner and their type.
    const std::vector<Row> table = {
        {".tessel-upload-" + random, Row::File, true},
        {".report.pdf.upload-" + random, Row::File, true},
        {".a.upload-" + random, Row::File, true},
        {".tessel-upload-" + random.substr(1), Row::File, false},
        {".tessel-upload-" + random + "x", Row::File, false},
        {".upload-" + random, Row::File, false},
        {"report.pdf.upload-" + random, Row::File, false},
        {".report.pdf.upload-Ab3.x9ZqR7t0KmP", Row::File, false},
        {".tessel-upload-" + random.substr(0, 15) + "Q", Row::OtherOwner, false},
        {".linked.upload-" + random, Row::Link, false},
        {".tessel-upload-" + random.substr(0, 15) + "D", Row::Folder, false},
        {"report.pdf", Row::File, false},
    };
    const std::string target = m_dir.path() + "/target.txt";
    writeFile(target, "kept");
    for (const Row& row : table)
    {
        const std::string path = m_folder + "/" + row.name;
        switch (row.kind)
        {
        case Row::File:
            writeFile(path, "left");
            ASSERT_EQ(0, ::chown(path.c_str(), m_uid, m_gid));
            break;
        // No chown here: the file keeps the owner that runs the test, which is not the console
        // user.
        case Row::OtherOwner:
            writeFile(path, "left");
            break;
        case Row::Link:
            // The link has a matching name and its target must survive, which is checked at the
            // end.
            ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
            break;
        case Row::Folder:
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
            break;
        }
    }
    // The same name outside the upload folder is not the folder's.
    const std::string outside = m_dir.path() + "/.tessel-upload-" + random;
    writeFile(outside, "elsewhere");

    // Nothing is swept in a folder open to others or of another owner.
    for (const std::pair<uid_t, mode_t>& folder : {std::make_pair(m_uid, mode_t(0770)), std::make_pair(m_uid, mode_t(01777)),
                                                   std::make_pair(uid_t(0), mode_t(0700))})
    {
        // Each pair breaks one condition: writable by the group, writable by all with the sticky
        // bit, and owned by root. Matching files are in the folder all the time, so a result of 0
        // means that the folder itself was turned down.
        ASSERT_EQ(0, ::chown(m_folder.c_str(), folder.first, m_gid));
        ASSERT_EQ(0, ::chmod(m_folder.c_str(), folder.second));
        EXPECT_EQ(FileUploadHandler::removeLeftTemporaries(m_folder, m_uid), 0) << folder.first << " " << folder.second;
    }
    EXPECT_EQ(listFolder(m_folder).size(), table.size());
    ASSERT_EQ(0, ::chown(m_folder.c_str(), m_uid, m_gid));
    ASSERT_EQ(0, ::chmod(m_folder.c_str(), 0700));
    // Three is the number of rows marked as removed.
    EXPECT_EQ(FileUploadHandler::removeLeftTemporaries(m_folder, m_uid), 3);
    for (const Row& row : table)
    {
        struct stat info;
        // lstat looks at the entry itself, so the link counts as present for its own sake and not
        // because its target exists. A result other than 0 means that the entry is gone.
        EXPECT_EQ(::lstat((m_folder + "/" + row.name).c_str(), &info) != 0, row.removed) << row.name;
    }
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_EQ(readFile(outside), "elsewhere");
}

TEST_F(UploadIntegration, WithTheDesktopsSideDownAnUploadIs503)
{
    // Linked, but nothing answers: the first piece's wait ends the request.
    m_peer->m_silent.store(true);
    const web_test::Reply silent = upload(multipart({filePart("filename=\"silent.bin\"", std::string(4096, 's'))}));
    EXPECT_EQ(silent.status, 503);
    EXPECT_NE(json(silent.body)->getValue<std::string>("message").find("desktop's user-space server"),
              std::string::npos)
        << silent.body;
    // No link at all: refused before anything is sent.
    UserSpaceServerInterface::shutdown();
    // Taken now because the unanswered save was counted too; the second upload must not add to it.
    const int saves = m_peer->m_saves.load();
    const web_test::Reply gone = upload(multipart({filePart("filename=\"gone.bin\"", "gone")}));
    EXPECT_EQ(gone.status, 503);
    EXPECT_EQ(json(gone.body)->getValue<std::string>("error"), "Can't save file");
    EXPECT_NE(json(gone.body)->getValue<std::string>("message").find("desktop's user-space server"), std::string::npos);
    EXPECT_EQ(m_peer->m_saves.load(), saves);
    EXPECT_EQ(listFolder(m_folder), std::vector<std::string>{});
}

TEST_F(UploadIntegration, OnlyAFolderOfTheConsoleUsersOwnClosedToOthersTakesUploads)
{
    web_test::setValue(s_iFileUploadLimit, 8 * 1048576);
    struct Row
    {
        const char* name;
        bool usersOwn;  ///< else root's
        mode_t mode;    ///< at the start
        mode_t opened;  ///< given to it once the first piece is being saved; 0: kept
        bool stored;
    };
    // "Closed to others" means not writable by them: mode 01755 can be read by all and is
    // accepted, while write access for the group is enough for a refusal, and the sticky bit does
    // not make up for it. The last row passes the check at the start and fails because the folder
    // is opened while the file is under way, so the check has to be made again before the file
    // gets its name.
    const std::vector<Row> table = {
        {"the user's own, closed to others", true, 0700, 0, true},
        {"the user's own, sticky and readable by all", true, 01755, 0, true},
        {"the user's, writable by its group", true, 0770, 0, false},
        {"the user's, writable by all and sticky", true, 01777, 0, false},
        {"root's, closed to others", false, 0700, 0, false},
        {"the user's own, opened to its group during the upload", true, 0700, 0770, false},
    };
    // Small: a refusal sent before the file is read reaches the client
    // before it is done sending.
    const std::string bytes = "uploaded bytes";
    int n = 0;
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        const std::string folder = m_dir.path() + "/folder" + std::to_string(++n);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        // mkdir's mode is reduced by the process's umask, for instance 0770 to 0750 under 022, so
        // the exact mode is set separately.
        ASSERT_EQ(0, ::chmod(folder.c_str(), row.mode));
        if (row.usersOwn)
        {
            ASSERT_EQ(0, ::chown(folder.c_str(), m_uid, m_gid));
        }
        // The upload's target already exists. A refused upload must leave the old contents, and an
        // accepted one replaces them.
        writeFile(folder + "/kept.txt", "kept");
        useFolder(folder);
        // Runs on the peer's thread just before it writes the first piece. It refers to the folder
        // and the row, which live until this turn of the loop ends.
        if (row.opened != 0)
            m_peer->beforeNextSave([&] { ::chmod(folder.c_str(), row.opened); });
        const web_test::Reply reply = upload(multipart({filePart("filename=\"kept.txt\"", bytes)}));
        if (row.stored)
        {
            EXPECT_EQ(reply.body, "{\"success\":true}");
            EXPECT_EQ(readFile(folder + "/kept.txt"), bytes);
        }
        else
        {
            EXPECT_EQ(reply.status, 409);
            EXPECT_EQ(json(reply.body)->optValue<std::string>("error", ""), "Can't save file");
            EXPECT_EQ(json(reply.body)->optValue<std::string>("message", ""),
                      "The upload folder '" + folder + "' must belong to " + m_user + " and be closed to others.");
            EXPECT_EQ(readFile(folder + "/kept.txt"), "kept");
        }
        // One name is left in either case, kept.txt. The wait allows for a temporary that is
        // removed after the reply has gone out.
        EXPECT_TRUE(tessel_test::waitUntil([&] { return listFolder(folder).size() == 1; }, 10s))
            << "no temporary stays";
    }
    EXPECT_GE(m_peer->m_deletes.load(), 1) << "the temporary in the folder opened meanwhile went through its user";
}

TEST_F(GuestUploadIntegration, AGuestUploadsOnlyWhileItsSessionHoldsKeyboardAndMouse)
{
    // The order matters: the host's client connects first and takes keyboard and mouse, so the
    // guest starts as a viewer.
    const Signed host = signIn("alice", ROLE_USER, nullptr);
    Poco::AutoPtr<GuestInvite> invite(new GuestInvite("gus", "key-gus"));
    const Signed guest = signIn("gus", ROLE_GUEST, invite);
    server_test::SocketOptions hostOptions;
    hostOptions.sessionToken = host.id;
    auto hostClient = handshakenClient(hostOptions);
    server_test::SocketOptions guestOptions;
    guestOptions.userName = "gus";
    guestOptions.invite = invite;
    guestOptions.sessionToken = guest.id;
    auto guestClient = handshakenClient(guestOptions);
    ASSERT_FALSE(guestClient->id.empty());
    // Makes a condition for waitFor that matches a parameter message with bit 0x2000 of the
    // features set or clear. In this test the bit follows whether the guest may upload.
    const auto uploadBit = [](bool set) {
        return [set](const KivMessage& m) {
            return ((m.getIntValue(KvlCSCom::KIV_SVR_PARAM_FEATURES) & 0x2000) != 0) == set;
        };
    };
    ASSERT_NE(guestClient->waitFor(KvlCSCom::SVR_SERVER_PARAM, uploadBit(false)), nullptr);

    // The token goes before the file in the form, and the cookie names the session it belongs to.
    const auto send = [&](const Signed& who, const std::string& name) {
        return upload(multipart({who.token, filePart("filename=\"" + name + "\"", "from " + name)}), {who.cookie});
    };
    const web_test::Reply refused = send(guest, "viewer.txt");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json(refused.body)->getValue<std::string>("message"),
              "A guest may upload files only while holding keyboard and mouse.");
    // The peer saw no save at all, so the refusal came before any of the file was passed on.
    EXPECT_EQ(m_peer->m_saves.load(), 0) << "refused on its headers";

    // Earlier messages are dropped so that the wait below is met by a new one and not by one from
    // before the change.
    guestClient->received.clear();
    ASSERT_TRUE(Server::enableKBMAccess(guestClient->id));
    EXPECT_NE(guestClient->waitFor(KvlCSCom::SVR_SERVER_PARAM, uploadBit(true)), nullptr)
        << "told it may upload now";
    EXPECT_EQ(send(guest, "controller.txt").body, "{\"success\":true}");

    guestClient->received.clear();
    // Giving control to the host takes it from the guest, whose next upload is refused although
    // its session and token are the same.
    ASSERT_TRUE(Server::enableKBMAccess(hostClient->id));
    EXPECT_NE(guestClient->waitFor(KvlCSCom::SVR_SERVER_PARAM, uploadBit(false)), nullptr)
        << "told it may no longer upload";
    EXPECT_EQ(send(guest, "again.txt").status, 403);
    EXPECT_EQ(send(host, "host.txt").body, "{\"success\":true}");
    // Neither viewer.txt nor again.txt is there: the refused uploads left no file.
    EXPECT_EQ(listFolder(m_folder), (std::vector<std::string>{"controller.txt", "host.txt"}));
    UserSession::removeUserSession(host.id);
    UserSession::removeUserSession(guest.id);
}

TEST_F(UploadIntegration, ABodyCutOffMidwayLeavesNothing)
{
    // The client does not read a reply in this test, so the log is how it learns that the server
    // has given up on the request.
    tessel_test::LogCapture log("debug");
    web_test::setValue(s_iFileUploadLimit, 8 * 1048576);
    // Several pieces have reached the folder under a temporary name when the body ends.
    const std::string body = multipart({filePart("filename=\"cut.bin\"", std::string(6 * 1048576, 'c'))});
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", m_server->port()));
    const std::string head = "POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "multipart/form-data; boundary=" +
                             kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Half of the body is about 3 MiB, so at least two full pieces of 1 MiB can go out, the first
    // as a save and the next as an append, while Content-Length still announces all of it.
    const std::string sent = head + body.substr(0, body.size() / 2);
    socket.sendBytes(sent.data(), static_cast<int>(sent.size()));
    // Closes the sending side only. The server sees the body end at once and does not have to wait
    // for a pause to run out.
    socket.shutdownSend();
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] { return log.channel().contains("Error calling /api/filetransfer/upload: "); }, 20s));
    socket.close();
    EXPECT_GE(m_peer->m_appends.load(), 1) << "pieces went out before the cut";
    // Waited for, since the log line may come before the temporary is deleted.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return listFolder(m_folder).empty(); }, 5s)) << "the temporary is removed";
}

TEST_F(UploadIntegration, ClientFaultsInTheBodyAre400Or408AndLeaveNothing)
{
    web_test::setValue(s_iFileUploadLimit, 8 * 1048576);
    // The front as the server runs it, with a pause of a second: a client
    // that stops sending is cut off after seconds.
    UploadFront front(Poco::Timespan(1, 0));
    const auto file = [](const std::string& name, const std::string& bytes) {
        return filePart("filename=\"" + name + "\"", bytes);
    };
    const std::string whole = multipart({file("f.bin", "file bytes")});
    // Refused forms go on with more than the sockets' buffers hold, which
    // the client sends whole before it reads the reply.
    const std::string big = multipart({file("f.bin", kFlood)});
    struct Row
    {
        const char* name;
        std::string body;
        std::size_t contentLength; ///< what the head says; 0: the body's size
        std::size_t pauseAfter;    ///< the client stops after this much of the body until answered; 0: no stop
        int status;
        std::string reason;        ///< a part of the reply's message
        // Last, with a default, so that the rows leave it out unless the header itself is at
        // fault.
        std::string contentType = "multipart/form-data; boundary=" + kBoundary;
    };
    // The given number of small fields and then one file, whose flood goes on after the count has
    // been exceeded.
    const auto parts = [&](std::size_t count) {
        std::vector<Part> many(count, field("f", "v"));
        many.push_back(file("f.bin", kFlood));
        return multipart(many);
    };
    const std::string longLine(1048576, 'h');
    std::string bareCR = whole;
    // Takes the line feed out of each CR LF pair and keeps the CR. The search goes on from the
    // same place, where that pair is gone, so it finds the next one and ends.
    for (std::size_t at = bareCR.find("\r\n"); at != std::string::npos; at = bareCR.find("\r\n", at))
        bareCR.erase(at + 1, 1);
    // Cutting 12 bytes falls inside the closing boundary line, which is 30 bytes long. The row
    // with the short Content-Length sends everything but announces the same cut, so the server
    // must go by the announced length. The long header row drops the first boundary line, its 24
    // characters and 4 more for the dashes and the line end, and writes it anew with the header
    // after it. The last row stops after 2 MiB, longer than the one-second pause allows.
    const std::vector<Row> table = {
        {"a whole form", whole, 0, 0, 200, ""},
        {"a body that is only the closing boundary", "--" + kBoundary + "--\r\n", 0, 0, 200,
         "The request holds no file."},
        {"no boundary parameter", big, 0, 0, 400, "names no boundary", "multipart/form-data"},
        {"a boundary parameter that the body does not use", big, 0, 0, 400, "No boundary line found",
         "multipart/form-data; boundary=other"},
        {"a body that uses another boundary",
         "--other\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" + kFlood +
             "\r\n--other--\r\n",
         0, 0, 400, "No boundary line found"},
        {"a part header line of 1 MiB",
         "--" + kBoundary + "\r\nX-Long: " + longLine + "\r\n" + big.substr(kBoundary.size() + 4), 0, 0, 400,
         "too long"},
        {"a file name of 1 MiB", multipart({file(longLine, kFlood)}), 0, 0, 400, "too long"},
        {"5,000 parts", parts(5000), 0, 0, 400, "Too many form fields"},
        {"200 parts", parts(200), 0, 0, 400, "Too many form fields"},
        {"a part boundary inside file data", multipart({file("f.bin", "abc\r\n--" + kBoundary + "\r\n" + kFlood)}),
         0, 0, 400, ""},
        {"the closing boundary inside file data",
         multipart({file("f.bin", "abc\r\n--" + kBoundary + "--\r\n" + kFlood)}), 0, 0, 400,
         "goes on after its closing boundary"},
        {"a body cut before its closing boundary", whole.substr(0, whole.size() - 12), 0, 0, 400,
         "ends before its closing boundary"},
        {"a Content-Length too short", whole, whole.size() - 12, 0, 400, "ends before its closing boundary"},
        {"a complete part without its closing boundary", whole.substr(0, whole.rfind("--" + kBoundary + "--")), 0, 0,
         400, "ends before its closing boundary"},
        {"bare CR line ends", bareCR, 0, 0, 400, ""},
        {"a client that stops sending, then sends the rest", big, 0, 2 * 1048576, 408, "Request body too slow"},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        const std::size_t length = row.contentLength != 0 ? row.contentLength : sentSize(row.body);
        const RawReply reply = rawUpload(front.port(), uploadHead(length, row.contentType), row.body, row.pauseAfter);
        EXPECT_EQ(reply.failure, "");
        EXPECT_EQ(reply.status, row.status);
        // An empty reason is found in every text, so the rows without one check the status, and
        // for refusals also that some message is there.
        EXPECT_NE(reply.message.find(row.reason), std::string::npos) << reply.message;
        if (row.status != 200)
        {
            EXPECT_FALSE(reply.message.empty()) << "the reply says why";
        }
        // All rows use the name f.bin. It is deleted after the check, so that the file of one row
        // cannot pass for the next one's.
        const bool stored = ::access((m_folder + "/f.bin").c_str(), F_OK) == 0;
        EXPECT_EQ(stored, std::string(row.name) == "a whole form") << "only the whole form stores its file";
        ::unlink((m_folder + "/f.bin").c_str());
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !holdsTemporary(m_folder); }, 10s)) << "no temporary stays";
    }
    // The whole form accounts for one save, so a second one must come from a form that was refused
    // later on.
    EXPECT_GE(m_peer->m_saves.load(), 2) << "files went out before the faults were found";
}

TEST_F(UploadIntegration, AFullFolderLeavesNoPartialFile)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("mounting a small tmpfs needs root");
    const std::string small = m_dir.path() + "/small";
    ASSERT_EQ(0, ::mkdir(small.c_str(), 0700));
    // The mount belongs to the console user and is closed to others. Otherwise the upload would be
    // refused for its folder and would not get as far as running out of space.
    const std::string options =
        "size=64k,mode=0700,uid=" + std::to_string(m_uid) + ",gid=" + std::to_string(m_gid);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0)
        TESSEL_SKIP(std::string("mount of a tmpfs failed: ") + std::strerror(errno));
    useFolder(small);
    // 512 KiB is below the fixture's limit of 1 MiB and above the 64 KiB of the mount, so the size
    // check passes and the write itself fails.
    const web_test::Reply reply = upload(multipart({filePart("filename=\"big.bin\"", std::string(512 * 1024, 'b'))}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json(reply.body)->getValue<std::string>("error"), "Can't save file");
    EXPECT_EQ(json(reply.body)->getValue<std::string>("message"), "Can't write 'big.bin' to the upload folder.");
    EXPECT_EQ(listFolder(small), std::vector<std::string>{}) << "neither the file nor its temporary stays";
    ::umount(small.c_str());
}

namespace {

// Seconds and nanoseconds in one number, so 2 s and 5 ns give 2,000,000,005. Keeping the
// nanoseconds lets two changes within one second be told apart.
uint64_t modifiedNs(const struct stat& info)
{
    return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(info.st_mtim.tv_nsec);
}

/// The console user's download folder for the real monitor: listed, read
/// and deleted in a temporary home; offers are kept for the test.
class DownloadFolderHost : public DownloadHub
{
public:
    explicit DownloadFolderHost(std::string home) : m_home(std::move(home)) {}

    void postToServer(BaseInternalEvent* event) override
    {
        // Offers are posted by the monitor while the test waits in nextOffer, so both take this
        // lock. The host owns the event from here on.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_offers.emplace_back(dynamic_cast<ServerFileDownloadEvent*>(event));
    }
    void sendWarningToControllers(int, const std::string&) override {}
    void sendConfigUpdateToClients() override {}
    bool isUserSession() override { return true; }
    // Adds the regular files that the list does not hold yet with the same name and size, and
    // returns how many were added. A file that has grown is therefore added again. A clipboard
    // request finds nothing.
    int getFileInformation(const std::string& path, FileInfoList& list, bool clipboard) override
    {
        int added = 0;
        for (const std::string& name : clipboard ? std::vector<std::string>{} : listFolder(path))
        {
            struct stat info;
            const std::string file = path + "/" + name;
            // Skipping hidden names is what placeWhole relies on: a file still being written is
            // not listed.
            if (name[0] == '.' || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                list.contains(file, static_cast<unsigned long>(info.st_size)))
                continue;
            list.emplace_back(file, static_cast<unsigned long>(info.st_size), 1);
            // Kept with the entry so that getFileBuffer can later compare it with the file's time
            // on disk.
            list.back().modified = modifiedNs(info);
            ++added;
        }
        return added;
    }
    /// Refuses a file whose size or time differs from its listing, as the
    /// user-space server does.
    bool getFileBuffer(const std::string& path, uint64_t size, uint64_t modified, char*& buffer, uint64_t& bufferSize,
                       bool& changed) override
    {
        struct stat info;
        // Reported as changed when the file is there but its size or time is no longer the listed
        // one. The caller gets this apart from the false result, which by itself would not say why
        // there is no data.
        changed = ::stat(path.c_str(), &info) == 0 &&
                  (static_cast<uint64_t>(info.st_size) != size || modifiedNs(info) != modified);
        if (changed)
            return false;
        const std::string bytes = readFile(path);
        // The buffer is handed to the caller through the pointer. The extra byte keeps the
        // allocation above zero for an empty file; it is not counted in the size.
        buffer = static_cast<char*>(std::malloc(bytes.size() + 1));
        std::memcpy(buffer, bytes.data(), bytes.size());
        bufferSize = bytes.size();
        return true;
    }
    bool deleteFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
    bool createDirectory(const std::string& path, std::string& createdPath) override
    {
        return translatePath(path, createdPath) && ::mkdir(createdPath.c_str(), 0700) == 0;
    }
    bool translatePath(const std::string& path, std::string& translatedPath) override
    {
        translatedPath = path;
        const std::size_t at = translatedPath.find("${HOME}");
        // Replaces the first "${HOME}", which is 7 characters long, so "${HOME}/Downloads" becomes
        // the Downloads folder in the temporary home. A path without it is returned as it is.
        if (at != std::string::npos)
            translatedPath.replace(at, 7, m_home);
        return true;
    }

    /// The next offer, within 10 s.
    std::unique_ptr<ServerFileDownloadEvent> nextOffer()
    {
        // Stays null when no offer comes in time, so callers check it before use.
        std::unique_ptr<ServerFileDownloadEvent> offer;
        tessel_test::waitUntil(
            [&] {
                // Locked anew for each look, so the monitor can post between two of them. Offers
                // are handed out oldest first.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_offers.empty())
                    return false;
                offer = std::move(m_offers.front());
                m_offers.erase(m_offers.begin());
                return true;
            },
            15s);
        return offer;
    }

private:
    std::string m_home;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<ServerFileDownloadEvent>> m_offers;
};

class DownloadIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        web_test::setValue(Server::m_useHTTPS, false);
        web_test::setValue(s_webAuthenticationEnabled, false);
        // The monitor is stopped before it gets a new host, so that one still running from before
        // does not change hosts in the middle of its work.
        FileDownloadMonitor::shutdownMonitor();
        FileDownloadMonitor::setHost(&m_host);
        web_test::setText(FileDownloadMonitor::m_fileDownloadPath, m_folder);
        web_test::setValue(FileDownloadMonitor::m_iFileDownloadLimit, 104857600);
        // With automatic cleaning off, a download that names no action leaves its file in place;
        // one test switches it on.
        web_test::setValue(FileDownloadMonitor::m_bFileDownloadAutoCleanDownloads, false);
        ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0700));
        m_server = std::make_unique<HandlerServer>([] { return new FileDownloadHandler; });
    }
    // The server goes first, then the monitor, and only then is the host taken away, because
    // m_host is a member and is destroyed with the fixture.
    void TearDown() override
    {
        m_server.reset();
        FileDownloadMonitor::shutdownMonitor();
        FileDownloadMonitor::setHost(nullptr);
        web_test::setValue(s_webAuthenticationEnabled, true);
    }

    /// Starts monitoring once a first file is in the folder (files found at
    /// the start are taken as old), then offers a new one.
    std::unique_ptr<ServerFileDownloadEvent> offer(const std::string& name, const std::string& bytes)
    {
        if (!m_started)
        {
            placeWhole("old.txt", "old");
            FileDownloadMonitor::startFileDownloadMonitor("Client_1");
            // Waits until the first listing has taken in old.txt, whose contents are 3 bytes long.
            // A new file placed before that could be counted as old and would not be offered.
            tessel_test::waitUntil([&] { return FileDownloadMonitor::listedState(m_folder + "/old.txt", 3) != 0; },
                                   10s);
            m_started = true;
        }
        placeWhole(name, bytes);
        return m_host.nextOffer();
    }

    /// Puts the file into the watched folder whole, as a browser's download
    /// appears (written under a hidden name, then renamed): the monitor lists
    /// the folder at any moment, and a file it lists half-written is offered
    /// with the wrong size, which the download then refuses.
    void placeWhole(const std::string& name, const std::string& bytes)
    {
        // Same folder as the target, so the rename is a single step on one file system; the
        // leading dot keeps the file out of the listing until then.
        const std::string hidden = m_folder + "/." + name + ".part";
        writeFile(hidden, bytes);
        ASSERT_EQ(0, ::rename(hidden.c_str(), (m_folder + "/" + name).c_str()));
    }

    web_test::Reply post(const std::vector<std::pair<std::string, std::string>>& fields)
    {
        web_test::Request request;
        request.method = "POST";
        request.uri = "/api/filetransfer/download";
        request.body = auth_test::form(fields);
        return web_test::fetch(m_server->port(), request);
    }

    // Must stay declared first: the folder path and the host below are both initialised from it.
    tessel_test::TempDir m_home;
    std::string m_folder = m_home.path() + "/Downloads";
    DownloadFolderHost m_host{m_home.path()};
    std::unique_ptr<HandlerServer> m_server;
    bool m_started = false;
};

} // namespace

TEST_F(DownloadIntegration, EachActionSendsTheFileAndCleansUpAsAsked)
{
    struct Row
    {
        std::string action; ///< "" leaves the field out
        bool sent;
        bool stays;
    };
    // Action 0 sends the file and deletes it, 1 sends and keeps it, 2 keeps it without sending. A
    // missing action and the two that are not plain numbers end alike here, sent and kept, with
    // automatic cleaning off.
    const std::vector<Row> table = {
        {"0", true, false}, {"1", true, true},  {"2", false, true},
        {"", true, true},   {"x1", true, true}, {"1,000", true, true},
    };
    int n = 0;
    for (const Row& row : table)
    {
        const std::string name = "file" + std::to_string(++n) + ".bin";
        // The length is given because the text starts with a NUL, at which the string would
        // otherwise end. With it the download is checked for bytes that are not text.
        const std::string bytes = std::string("\0\x01\xff payload ", 12) + name;
        const auto offered = offer(name, bytes);
        ASSERT_TRUE(offered) << "no offer for " << name;
        EXPECT_EQ(offered->m_fileName, name);
        // The name is sent with a space on either side and must still be accepted.
        std::vector<std::pair<std::string, std::string>> fields = {{"filekey", offered->m_downloadKey},
                                                                   {"filename", " " + name + " "}};
        if (!row.action.empty())
            fields.emplace_back("fileAction", row.action);
        const web_test::Reply reply = post(fields);
        EXPECT_EQ(reply.status, 200) << row.action;
        if (row.sent)
        {
            EXPECT_EQ(reply.body, bytes) << row.action;
            EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(bytes.size()));
        }
        else
            EXPECT_EQ(reply.body, "{\"success\":true}") << row.action;
        // The contents are not empty, so reading nothing means that the file is gone.
        EXPECT_EQ(readFile(m_folder + "/" + name).empty(), !row.stays) << row.action;
        // Monitoring pauses while an offer is open. It has to resume, or the next row would get no
        // offer.
        EXPECT_TRUE(tessel_test::waitUntil([] { return FileDownloadMonitor::m_isMonitoring.load(); }, 5s))
            << "the monitor resumes after action " << row.action;
    }
}

TEST_F(DownloadIntegration, OtherActionsForgetTheOfferAndAutoCleanDecidesTheDefault)
{
    web_test::setValue(FileDownloadMonitor::m_bFileDownloadAutoCleanDownloads, true);
    const auto first = offer("auto.bin", "auto");
    ASSERT_TRUE(first);
    // No action is named, so the setting decides and the file is deleted after sending.
    EXPECT_EQ(post({{"filekey", first->m_downloadKey}, {"filename", "auto.bin"}}).body, "auto");
    EXPECT_FALSE(::access((m_folder + "/auto.bin").c_str(), F_OK) == 0) << "42 deletes with AutoCleanDownloads on";

    const auto second = offer("other.bin", "other");
    ASSERT_TRUE(second);
    // A number without a meaning of its own sends the file and keeps it, even though automatic
    // cleaning is on.
    EXPECT_EQ(post({{"filekey", second->m_downloadKey}, {"filename", "other.bin"}, {"fileAction", "7"}}).body, "other");
    EXPECT_EQ(readFile(m_folder + "/other.bin"), "other");
    EXPECT_EQ(FileDownloadMonitor::pendingDownloadKey() == second->m_downloadKey, false) << "the offer is forgotten";
}

TEST_F(DownloadIntegration, AFileChangedSinceItsOfferIsRefusedWith409AndOfferedAgain)
{
    const auto offered = offer("grown.bin", "first part");
    ASSERT_TRUE(offered);
    {
        // Appending changes both size and time after the offer: 10 bytes were offered and 13 more
        // are added, which gives the 23 expected below.
        std::ofstream more(m_folder + "/grown.bin", std::ios::binary | std::ios::app);
        more << " and the rest";
    }
    const web_test::Reply refused =
        post({{"filekey", offered->m_downloadKey}, {"filename", "grown.bin"}, {"fileAction", "1"}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("changed since it was offered"), std::string::npos) << refused.body;
    EXPECT_EQ(json(refused.body)->getValue<std::string>("error"), "Can't download file");
    EXPECT_TRUE(tessel_test::waitUntil([] { return FileDownloadMonitor::m_isMonitoring.load(); }, 5s));

    // The refusal ended the first offer. The monitor runs again and offers the file anew with its
    // present size, under a key that then works.
    const auto again = m_host.nextOffer();
    ASSERT_TRUE(again) << "offered again once it holds still";
    EXPECT_EQ(again->m_size, 23u);
    EXPECT_EQ(post({{"filekey", again->m_downloadKey}, {"filename", "grown.bin"}, {"fileAction", "1"}}).body,
              "first part and the rest");
}

TEST_F(DownloadIntegration, AWrongKeyGets404AndTheMonitorStaysPaused)
{
    const auto offered = offer("kept.bin", "kept");
    ASSERT_TRUE(offered);
    // The right key with one character added must not match.
    const web_test::Reply wrong = post({{"filekey", offered->m_downloadKey + "x"}, {"filename", "kept.bin"}});
    EXPECT_EQ(wrong.status, 404);
    EXPECT_EQ(wrong.body, "");
    // An empty key does not match either, and its action 0 would delete the file, so the contents
    // are checked below.
    const web_test::Reply empty = post({{"filekey", ""}, {"filename", "kept.bin"}, {"fileAction", "0"}});
    EXPECT_EQ(empty.status, 404);
    // A request that is turned down changes nothing: the offer stays open under its key,
    // monitoring stays paused and the file is kept. A guess therefore cannot use up the offer of
    // the client that has the key.
    EXPECT_EQ(FileDownloadMonitor::pendingDownloadKey(), offered->m_downloadKey);
    EXPECT_FALSE(FileDownloadMonitor::m_isMonitoring.load());
    EXPECT_EQ(readFile(m_folder + "/kept.bin"), "kept");

    const web_test::Reply noName = post({{"filekey", offered->m_downloadKey}});
    EXPECT_EQ(noName.status, 500);
    EXPECT_EQ(noName.body,
              "{\"error\":\"Invalid argument\",\"message\":\"filekey and filename are required\",\"success\":false}");
    web_test::Request get;
    get.uri = "/api/filetransfer/download";
    EXPECT_EQ(web_test::fetch(m_server->port(), get).status, 405);
    // Neither the request without a name nor the GET has ended the offer, which the last line then
    // uses.
    EXPECT_FALSE(FileDownloadMonitor::m_isMonitoring.load());

    // The right key still works afterwards.
    EXPECT_EQ(post({{"filekey", offered->m_downloadKey}, {"filename", "kept.bin"}, {"fileAction", "1"}}).body, "kept");
}
