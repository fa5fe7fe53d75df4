/*
 * Checks how the fixed bundle and log paths are mapped to the running installation, and how the
 * log folder and log file are prepared. The mapping tests steer the code through TESSEL_APP_ROOT
 * and TESSEL_LOG_DIR, which ScopedEnv changes for one scope and then puts back, so that one test's
 * setting does not reach the next. The preparation tests work on real files below a temporary
 * folder and look at the resulting mode bits or at the refusal and its message.
 */
#include "KivAppPaths.h"
#include "TestSupport.h"

#include <Poco/File.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace kiv;
using tessel_test::TempDir;

namespace {

// Sets one environment variable, or removes it when the value is null, and puts the earlier state
// back on destruction. Guards for the same name must end in reverse order of creation, which block
// scope provides.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    // Tells a variable that was unset from one that was set to an empty text; m_old is empty in
    // both cases.
    bool m_had = false;
};

// Gives the permission bits of the path itself, not of a link's target, and 0 when lstat fails, so
// a missing file cannot match an expected mode such as 0755.
unsigned int modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

TEST(AppPaths, AppRootFromTheEnvironmentOrTheExecutable)
{
    {
        // The inner block restores the variable before the next guard saves it. The trailing slash
        // of the value is dropped from the answer.
        ScopedEnv root("TESSEL_APP_ROOT", "/opt/t/tessel-desk.app/");
        EXPECT_EQ(KivAppPaths::appRoot(), "/opt/t/tessel-desk.app");
    }
    ScopedEnv root("TESSEL_APP_ROOT", nullptr);
    char exe[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
    std::string expected = exe;
    // Three cuts remove the file name and two folders: "/r/x.app/Contents/MacOS/test" becomes
    // "/r/x.app".
    for (int i = 0; i < 3; ++i)
        expected = expected.substr(0, expected.rfind('/'));
    EXPECT_EQ(KivAppPaths::appRoot(), expected);
}

TEST(AppPaths, BundlePathsMoveAndLibrariesBecomeSo)
{
    ScopedEnv root("TESSEL_APP_ROOT", "/opt/t/tessel-desk.app");
    struct Case
    {
        const char* fixed;
        const char* mapped;
    };
    // The bundle prefix has to end at a path boundary, so "tessel-desk.appendix" stays as it is.
    // The library ending changes only for paths inside the bundle; "/usr/lib/libz.dylib" keeps its
    // own.
    const Case cases[] = {
        {"/Applications/tessel-desk.app/Contents/MacOS/", "/opt/t/tessel-desk.app/Contents/MacOS/"},
        {"/Applications/tessel-desk.app/Contents/Frameworks/libusbmodule.dylib",
         "/opt/t/tessel-desk.app/Contents/Frameworks/libusbmodule.so"},
        {"/Applications/tessel-desk.app", "/opt/t/tessel-desk.app"},
        {"/Applications/tessel-desk.appendix/x", "/Applications/tessel-desk.appendix/x"},
        {"/usr/lib/libz.dylib", "/usr/lib/libz.dylib"},
        {"relative/path", "relative/path"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivAppPaths::bundlePath(c.fixed), c.mapped) << c.fixed;
    EXPECT_EQ(KivAppPaths::libraryName("libtessel-desk-server.dylib"), "libtessel-desk-server.so");
    EXPECT_EQ(KivAppPaths::libraryName("dylib"), "dylib");
}

TEST(AppPaths, LogFolderFromTheEnvironment)
{
    {
        ScopedEnv log("TESSEL_LOG_DIR", nullptr);
        EXPECT_EQ(KivAppPaths::logDir(), "/var/log/com.quillworks.tessel-desk/");
        EXPECT_EQ(KivAppPaths::logPath("/var/log/com.quillworks.tessel-desk/service.log"),
                  "/var/log/com.quillworks.tessel-desk/service.log");
    }
    // A folder given without a final slash gains one, and paths below the fixed log folder move
    // there. Other paths, such as the syslog one, pass through unchanged.
    ScopedEnv log("TESSEL_LOG_DIR", "/tmp/t-logs");
    EXPECT_EQ(KivAppPaths::logDir(), "/tmp/t-logs/");
    EXPECT_EQ(KivAppPaths::logPath("/var/log/com.quillworks.tessel-desk/service.log"), "/tmp/t-logs/service.log");
    EXPECT_EQ(KivAppPaths::logPath("/var/log/com.quillworks.tessel-desk"), "/tmp/t-logs/");
    EXPECT_EQ(KivAppPaths::logPath("/var/log/syslog"), "/var/log/syslog");
}

TEST(AppPaths, LogFolderIsCreated0755AndRefusedWhenOthersCanWrite)
{
    TempDir temp;
    std::string error;
    // A mask of 077 would cut a plain mkdir with 0755 down to 0700, so the mode check below shows
    // that the result does not depend on the caller's mask.
    const mode_t oldMask = umask(077);
    const bool created = KivAppPaths::prepareLogFolder(temp.path() + "/a/", error);
    umask(oldMask);
    EXPECT_TRUE(created) << error;
    EXPECT_EQ(modeOf(temp.path() + "/a"), 0755u);

    // Only the last folder is made: a missing parent refuses the path.
    EXPECT_FALSE(KivAppPaths::prepareLogFolder(temp.path() + "/x/y", error));
    EXPECT_EQ(error, "Can't create log folder '" + temp.path() + "/x/y': No such file or directory");
    EXPECT_FALSE(Poco::File(temp.path() + "/x").exists());

    const std::string open = temp.path() + "/open";
    Poco::File(open).createDirectories();
    ::chmod(open.c_str(), 0777);
    EXPECT_FALSE(KivAppPaths::prepareLogFolder(open, error));
    EXPECT_EQ(error, "Log folder '" + open + "' is writable by others");

    const std::string file = temp.write("file", "x");
    EXPECT_FALSE(KivAppPaths::prepareLogFolder(file, error));
    // The link points to the folder that was accepted above, so the link itself is the only reason
    // left for the refusal.
    ASSERT_EQ(symlink((temp.path() + "/a").c_str(), (temp.path() + "/link").c_str()), 0);
    EXPECT_FALSE(KivAppPaths::prepareLogFolder(temp.path() + "/link", error));
    EXPECT_EQ(error, "Log folder '" + temp.path() + "/link' is a symbolic link");
}

TEST(AppPaths, LogFileIsOpenedWithoutFollowingLinks)
{
    TempDir temp;
    std::string error;
    const std::string log = temp.path() + "/x.log";
    EXPECT_TRUE(KivAppPaths::prepareLogFile(log, error)) << error;
    EXPECT_EQ(modeOf(log), 0640u);
    EXPECT_TRUE(KivAppPaths::prepareLogFile(log, error)) << "an existing file is fine";

    const std::string target = temp.write("target", "keep");
    ASSERT_EQ(symlink(target.c_str(), (temp.path() + "/link.log").c_str()), 0);
    EXPECT_FALSE(KivAppPaths::prepareLogFile(temp.path() + "/link.log", error));
    EXPECT_EQ(error, "Log file '" + temp.path() + "/link.log' is a symbolic link");

    // Opening a FIFO can block until its other end is opened, so a wait here would hang the test
    // rather than fail it.
    ASSERT_EQ(mkfifo((temp.path() + "/fifo.log").c_str(), 0600), 0);
    EXPECT_FALSE(KivAppPaths::prepareLogFile(temp.path() + "/fifo.log", error)) << "a FIFO is refused, not waited on";
    EXPECT_FALSE(KivAppPaths::prepareLogFile(temp.path(), error));
}
