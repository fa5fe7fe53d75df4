// The root server gives an upload its name with root's rights, which neither
// the sticky bit nor a folder's mode holds back. The desktop's account runs
// its own user-space server (the staged one, as that account) with HOME in a
// shared sticky folder and its upload folder a link there, as an attack on
// the running server did: uploads named after a file of root and a file of
// another account are refused and both files stay as they were. Into the
// account's own folder the same uploads are stored whole. The uploads go
// through the upload handler over real HTTP, as the page sends them.

#include "UserSpaceLinkFixture.h"

#include "FileUploadHandler.h"
#include "KivServerGlobals.h"
#include "Server.h"
#include "TestServers.h"
#include "WebSocketServer.h"
#include "webserver/WebTestHelpers.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kiv;
using namespace userspace_test;

namespace {

const std::string kBoundary = "----tessel-owner-test";

std::vector<std::string> listFolder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str()))
    {
        while (const dirent* item = ::readdir(dir))
            if (std::string(item->d_name) != "." && std::string(item->d_name) != "..")
                names.push_back(item->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

/// What stays of a file when nothing may change it.
struct Kept
{
    uid_t uid = 0;
    mode_t mode = 0;
    std::string contents;

    static Kept of(const std::string& path)
    {
        Kept kept;
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0)
        {
            kept.uid = info.st_uid;
            kept.mode = info.st_mode;
        }
        kept.contents = readWholeFile(path);
        return kept;
    }
    bool operator==(const Kept& other) const
    {
        return uid == other.uid && mode == other.mode && contents == other.contents;
    }
};

class UploadFolderOwnerIntegration : public UserSpaceLinkIntegration
{
protected:
    void SetUp() override
    {
        UserSpaceLinkIntegration::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        config_test::layered();
        web_test::setValue(Server::m_useHTTPS, false);
        web_test::setValue(s_webAuthenticationEnabled, false);
        FileUploadHandler::configureInstance();
        web_test::setValue(s_bFileUploadEnabled, true);
        web_test::setValue(s_bFileUploadCreateDir, false);
        web_test::setValue(s_iFileUploadLimit, 8 * 1048576);
        m_web = std::make_unique<tessel_test::TestHttpServer>(
            [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
                FileUploadHandler().handleRequest(request, response);
            });
    }
    void TearDown() override
    {
        m_web.reset();
        web_test::setValue(s_webAuthenticationEnabled, true);
        UserSpaceLinkIntegration::TearDown();
    }

    void useFolder(const std::string& folder)
    {
        web_test::setText(s_fileUploadPath, folder);
        FileUploadHandler::initFileUpload();
    }

    /// One file in a form as the page sends it; the reply's status and message.
    std::pair<int, std::string> upload(const std::string& name, const std::string& bytes)
    {
        web_test::Request request;
        request.method = "POST";
        request.uri = "/api/filetransfer/upload";
        request.contentType = "multipart/form-data; boundary=" + kBoundary;
        request.body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
        const web_test::Reply reply = web_test::fetch(m_web->port(), request);
        const Poco::JSON::Object::Ptr object =
            Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        return {reply.status, object->optValue<std::string>("message", "")};
    }

    std::unique_ptr<tessel_test::TestHttpServer> m_web;
};

} // namespace

TEST_F(UploadFolderOwnerIntegration, FilesOfRootAndOthersInASharedFolderStayAndTheAccountsOwnFolderTakesUploads)
{
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the account nobody is missing";
    // The shared temporary folder, as /tmp stands: root's, sticky, open to all.
    const std::string shared = m_bundle.temp().file("shared");
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    const std::string rootFile = shared + "/root.txt";
    const std::string otherFile = shared + "/nobody.txt";
    writeFile(rootFile, "root's own");
    writeFile(otherFile, "nobody's own");
    ASSERT_EQ(0, ::chmod(rootFile.c_str(), 0644));
    ASSERT_EQ(0, ::chmod(otherFile.c_str(), 0644));
    ASSERT_EQ(0, ::chown(otherFile.c_str(), nobody->pw_uid, nobody->pw_gid));
    const Kept rootBefore = Kept::of(rootFile);
    const Kept otherBefore = Kept::of(otherFile);
    // The account's upload folder is its link to the shared folder, and its
    // user-space server takes the shared folder for its home.
    const std::string link = m_home + "/Downloads";
    ASSERT_EQ(0, ::symlink(shared.c_str(), link.c_str()));
    ASSERT_EQ(0, ::lchown(link.c_str(), m_user.uid(), m_user.gid()));
    useFolder(link);
    startServer({{"HOME", shared}});
    ASSERT_TRUE(connect()) << logTail();

    // Small enough that the refusal, sent before the file is read, reaches
    // the client before it is done sending.
    const std::string planted = "replaced by the desktop's account";
    const std::string refusal =
        "The upload folder '" + link + "' must belong to " + m_user.name() + " and be closed to others.";
    for (const std::string& name : {std::string("root.txt"), std::string("nobody.txt")})
    {
        SCOPED_TRACE(name);
        const std::pair<int, std::string> reply = upload(name, planted);
        EXPECT_EQ(reply.first, 409);
        EXPECT_EQ(reply.second, refusal);
    }
    EXPECT_TRUE(Kept::of(rootFile) == rootBefore) << "root's file keeps owner, mode and contents";
    EXPECT_TRUE(Kept::of(otherFile) == otherBefore) << "nobody's file keeps owner, mode and contents";
    EXPECT_EQ(listFolder(shared), (std::vector<std::string>{"nobody.txt", "root.txt"})) << "no temporary stays";

    // The same uploads into a folder of the account's own, from its own home.
    UserSpaceServerInterface::shutdown();
    stopServer();
    const std::string own = m_home + "/Own";
    ASSERT_EQ(0, ::mkdir(own.c_str(), 0700));
    ASSERT_EQ(0, ::chown(own.c_str(), m_user.uid(), m_user.gid()));
    useFolder(own);
    startServer();
    ASSERT_TRUE(connect()) << logTail();
    // More than one piece each: a save and an append go out.
    const std::string bytes = std::string(1536 * 1024, 'u');
    for (const std::string& name : {std::string("root.txt"), std::string("nobody.txt")})
    {
        SCOPED_TRACE(name);
        const std::pair<int, std::string> reply = upload(name, bytes);
        EXPECT_EQ(reply.first, 200) << reply.second << logTail();
        EXPECT_TRUE(readWholeFile(own + "/" + name) == bytes) << "stored whole";
        struct stat info;
        ASSERT_EQ(0, ::lstat((own + "/" + name).c_str(), &info));
        EXPECT_EQ(static_cast<int>(info.st_uid), m_user.uid()) << "written as the account";
    }
    EXPECT_EQ(listFolder(own), (std::vector<std::string>{"nobody.txt", "root.txt"}));
}
