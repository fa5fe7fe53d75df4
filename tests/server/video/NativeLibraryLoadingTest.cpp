// Run-time loading of libx264 and the FFmpeg libraries: the real libraries,
// a missing one, a wrong one and one in a folder others can write. Each case
// runs in a fresh process, since a library once loaded stays loaded.

#include "KivCommonGlobals.h"
#include "KivLibAv.h"
#include "KivLibAvLibraries.h"
#include "KivLibX264.h"
#include "KivRuntimeLibrary.h"
#include "NativeVideoSource.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace kiv;

namespace {

// copyAs takes its originals from this folder, so each test makes its copies before it points
// setSystemLibraryFolder at a temporary one.
std::string systemFolder()
{
    return KivRuntimeLibrary::systemLibraryFolder();
}

/// A folder of our own holding a copy of a system library under another name.
std::string copyAs(const tessel_test::TempDir& dir, const std::string& systemName, const std::string& name)
{
    // The copy then gets mode 0644, writable by its owner alone, so that the file's own mode is no
    // ground for refusing it.
    Poco::File(systemFolder() + "/" + systemName).copyTo(dir.file(name));
    ::chmod(dir.file(name).c_str(), 0644);
    // The full path, which the tests look for word for word in the log messages.
    return dir.file(name);
}

void setLibAvDirectory(const std::string& folder)
{
    s_libAVDirectory.get(); // loaded first, so that the set value stays
    s_libAVDirectory.set(folder);
}

// Asks for the effective user, the one that owns the folders and copies a test creates.
bool rootRuns()
{
    return ::geteuid() == 0;
}

class NativeLibraryLoading : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The "threadsafe" style starts the test program anew for each EXPECT_EXIT and runs only
        // that test in it. A plain fork would inherit the libraries and bound pointers the parent
        // already has. SetUp runs in the child as well.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!rootRuns())
            TESSEL_SKIP("library folders are trusted only when root owns them; the tests run as another user");
    }
};

} // namespace

TEST_F(NativeLibraryLoading, TheSystemLibrariesLoadAndBindTheirTables)
{
    // The block runs in the child, whose failed expectations the parent would not see. All checks
    // are therefore joined into one bool that travels back as the exit code, 0 for success.
    // std::_Exit leaves without running static destructors or exit handlers.
    EXPECT_EXIT(
        {
            setLibAvDirectory("");
            const bool ok = initLibAv() && libAvScaleAvailable() && libAvUtilLoaded() && libAvCodecLoaded() &&
                            g_swsScale != nullptr && g_avLogSetLevel != nullptr &&
                            g_avcodecRegisterAll == nullptr && // gone from libavcodec 59
                            initLibX264Library() && g_x264_encoder_close != nullptr && g_x264_encoder_open != nullptr;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeLibraryLoading, MissingLibrariesLeaveThePointersUnboundAndSayWhy)
{
    // The folder gets mode 0755, so the load fails because the files are absent and not because
    // the folder is writable by others. The log has to name the full path that was tried, and the
    // pointers have to stay null.
    EXPECT_EXIT(
        {
            tessel_test::TempDir empty;
            tessel_test::LogCapture log("trace");
            ::chmod(empty.path().c_str(), 0755);
            KivRuntimeLibrary::setSystemLibraryFolder(empty.path());
            setLibAvDirectory("");
            const bool x264 = initLibX264Library();
            const bool av = initLibAvLibrarySwScale();
            const bool ok =
                !x264 && !av && g_x264_encoder_close == nullptr && g_swsScale == nullptr &&
                log.channel().contains("Can't load '" + empty.path() + "/libx264.so', no libx264 support") &&
                log.channel().contains("Can't load '" + empty.path() + "/libswscale.so', no libav support");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeLibraryLoading, AWrongLibraryIsLoadedButNotBound)
{
    // Both copies are genuine shared objects, so opening them works and the failure comes only at
    // the symbol lookup. The x264 entry point carries its build number in its name, which is how a
    // different library or build is noticed. After the failed lookup the function pointers must
    // still be null, since other code tests them before calling.
    EXPECT_EXIT(
        {
            tessel_test::TempDir dir;
            ::chmod(dir.path().c_str(), 0755);
            tessel_test::LogCapture log("trace");
            // Another library under the expected names: no x264 build 164
            // here, no sws_scale there.
            const std::string x264 = copyAs(dir, "libswscale.so.6", "libx264.so.164");
            const std::string swscale = copyAs(dir, "libavutil.so.57", "libswscale.so.6");
            KivRuntimeLibrary::setSystemLibraryFolder(dir.path());
            setLibAvDirectory("");
            const bool okX264 = !initLibX264Library() && g_x264_encoder_open == nullptr &&
                                log.channel().contains("Can't find symbol 'x264_encoder_open_164' in " + x264) &&
                                log.channel().contains("Can't load symbols from '" + x264 + "', no libx264 support");
            const bool okAv = !initLibAvLibrarySwScale() && g_swsScale == nullptr && !libAvScaleAvailable() &&
                              log.channel().contains("Can't find symbol 'sws_scale' in " + swscale);
            std::_Exit(okX264 && okAv ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeLibraryLoading, LibrariesInAFolderOthersCanWriteAreRefused)
{
    // Mode 0777 sets the write bits for group and others. Both halves of the check are needed: the
    // log line shows that the folder was refused and not just passed over, and the successful load
    // shows that a refusal does not end the search. The system folder is left as it was, so the
    // fallback finds the real library.
    EXPECT_EXIT(
        {
            tessel_test::TempDir dir;
            tessel_test::LogCapture log("trace");
            copyAs(dir, "libswscale.so.6", "libswscale.so.6");
            ::chmod(dir.path().c_str(), 0777);
            // The configured folder is tried first and refused; the search
            // then goes on in the system folder.
            setLibAvDirectory(dir.path());
            const bool loaded = initLibAvLibrarySwScale();
            const bool ok = loaded && log.channel().contains("Refusing to load '" + dir.file("libswscale.so.6") +
                                                             "': '" + dir.path() + "' is writable by group or others");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeLibraryLoading, StartUpLoadsLibx264OnlyAfterTheFFmpegLibraries)
{
    // In the first half libx264 could be loaded, so libX264Loaded() being false shows that it was
    // not even kept once the FFmpeg libraries had failed. The second half runs in the same process
    // on purpose: a failed configureInstance must not be remembered, and a later call has to try
    // again.
    EXPECT_EXIT(
        {
            tessel_test::TempDir dir;
            ::chmod(dir.path().c_str(), 0755);
            tessel_test::LogCapture log("debug");
            // libx264 is there, the FFmpeg libraries are not.
            copyAs(dir, "libx264.so.164", "libx264.so.164");
            KivRuntimeLibrary::setSystemLibraryFolder(dir.path());
            setLibAvDirectory("");
            const bool withoutAv = !NativeVideoSource::configureInstance() && !libX264Loaded() &&
                                   log.channel().contains("Can't load one or more libav libraries");
            // With them, both load.
            KivRuntimeLibrary::setSystemLibraryFolder("");
            const bool withAv = NativeVideoSource::configureInstance() && libX264Loaded() && libAvScaleAvailable() &&
                                log.channel().contains("Successfully initialized libav libraries");
            std::_Exit(withoutAv && withAv ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Uses neither the fixture nor a child process, so the refusals are checked whichever user runs
// the tests.
TEST(NativeRuntimeLibrary, OnlyAbsoluteRootOwnedPathsAreTrusted)
{
    std::string reason;
    EXPECT_FALSE(KivRuntimeLibrary::isTrustedPath("libx264.so.164", reason));
    EXPECT_NE(reason.find("not an absolute path"), std::string::npos);
    EXPECT_FALSE(KivRuntimeLibrary::isTrustedPath("./libx264.so.164", reason));
    EXPECT_FALSE(KivRuntimeLibrary::isTrustedPath("/nonexistent/libx264.so.164", reason));
    // The accepting case is held to the same condition as the fixture above.
    if (rootRuns())
    {
        EXPECT_TRUE(KivRuntimeLibrary::isTrustedPath(systemFolder() + "/libx264.so.164", reason)) << reason;
    }
}
