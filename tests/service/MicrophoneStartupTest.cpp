// The user-space server's start-up asks for microphone access: run for real
// (the launcher and the service library in a temporary bundle), with the
// user's answer given through the privacy stand-in's state file.

#include "ServiceTestBundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

using tessel_test::ProcessResult;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;

namespace {

const std::string kRefused =
    "Audio access not granted to '/Applications/tessel-desk.app/Contents/MacOS', error 'Permission denied' (13)\n";
const std::string kUnanswered = "Audio access not granted to '/Applications/tessel-desk.app/Contents/MacOS', "
                                "error 'Connection timed out' (110)\n";

class MicrophoneStartupIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
    }

    /// Sets the user's microphone answer; an empty text removes the file
    /// (the stand-in then reports access granted before).
    void setMicrophone(const std::string& text) const
    {
        const std::string path = m_bundle.standinDir() + "/microphone";
        unlink(path.c_str());
        if (!text.empty())
            std::ofstream(path) << text;
    }

    std::string microphoneFile() const { return readWholeFile(m_bundle.standinDir() + "/microphone"); }

    /// Starts the user-space server (nobody is signed in at the console, so
    /// it ends after its start-up) and returns its service log.
    std::string runUserSpaceServer(ProcessResult& result) const
    {
        const std::string log = m_bundle.logDir() + "/service.log";
        unlink(log.c_str());
        result = m_bundle.run({"--audio-server", "--service-loglevel", "debug", "--logfile", log}, {{"DISPLAY", ""}});
        return readWholeFile(log);
    }

    TestBundle m_bundle;
};

/// Whether the lines appear in the log in this order.
bool inOrder(const std::string& log, const std::vector<std::string>& lines)
{
    std::string::size_type from = 0;
    for (const std::string& line : lines)
    {
        const std::string::size_type at = log.find(line, from);
        if (at == std::string::npos)
            return false;
        from = at + line.size();
    }
    return true;
}

} // namespace

TEST_F(MicrophoneStartupIntegration, TheAnswerIsLoggedAndTheServerRunsEitherWay)
{
    struct Case
    {
        const char* what;
        std::string state;
        bool granted;
        std::string stateAfter;
    };
    const std::vector<Case> cases = {
        {"granted before (no state file)", "", true, ""},
        {"granted before", "3 granted", true, "3 granted"},
        {"the user grants it now", "0 granted", true, "3 granted 0\n"},
        {"the user grants it after a while", "0 granted 300", true, "3 granted 300\n"},
        {"the user refuses it now", "0 rejected", false, "2 rejected 0\n"},
        {"refused before", "2 granted", false, "2 granted"},
        {"restricted", "1 granted", false, "1 granted"},
    };
    for (const Case& c : cases)
    {
        setMicrophone(c.state);
        ProcessResult result;
        const std::string log = runUserSpaceServer(result);
        ASSERT_TRUE(result.exited) << c.what << "\n" << result.out;
        const std::string answerLine = c.granted ? "Microphone access granted\n" : kRefused;
        EXPECT_TRUE(inOrder(log, {"Starting user-space audio server\n", "Checking microphone access\n", answerLine,
                                  "Failed to get user name, error"}))
            << c.what << "\n"
            << log;
        EXPECT_EQ(log.find(c.granted ? kRefused : "Microphone access granted\n"), std::string::npos) << c.what;
        // The user-space server ran after the check, whatever the answer.
        EXPECT_EQ(255, result.exitCode) << c.what;
        EXPECT_EQ(microphoneFile(), c.stateAfter) << c.what;
    }
}

TEST_F(MicrophoneStartupIntegration, NoAnswerWithinTenSecondsIsReportedAndTheServerStillRuns)
{
    setMicrophone("0 none");
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result;
    const std::string log = runUserSpaceServer(result);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_TRUE(inOrder(log, {"Checking microphone access\n", kUnanswered, "Failed to get user name, error"})) << log;
    EXPECT_EQ(log.find("Microphone access granted\n"), std::string::npos);
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_EQ(255, result.exitCode);
    // Still undecided: nobody answered.
    EXPECT_EQ(microphoneFile(), "0 none");
}
