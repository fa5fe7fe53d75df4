// The server application in real processes: command line, one-shot modes,
// exit codes; and the pieces of it that can be checked in-process.
#include "KivServer.h"
#include "ServerProcess.h"
#include "TestDeadline.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include "KivBuildInfo.h"
#include "KivServerGlobals.h"
#include "ServerConfig.h"
#include "ServerFileCache.h"
#include "ServerRunConfig.h"
#include "StreamAudioSource.h"
#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

using kiv::test::readWholeFile;
using kiv::test::runServer;
using kiv::test::ServerBundle;
using kiv::test::ServerProcess;
using tessel_test::TestHttpServer;
using tessel_test::unusedLoopbackPort;

namespace {

std::string plainConfig(int port)
{
    return "    <Port>" + std::to_string(port) +
           "</Port>\n    <Secure>false</Secure>\n    <RedirectHTTPPort>false</RedirectHTTPPort>";
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// A server run that got as far as waiting for requests, on a free port.
/// Between the pick of a free port and the server's bind another process of
/// a busy machine may take the port (any outgoing connection's local port);
/// the server then ends with 77 and is started again on another one.
/// firstPort, when not 0, is tried first. Null when no run got that far;
/// then why says how the last one ended.
std::unique_ptr<ServerProcess> startServerRun(ServerBundle& bundle, int& port, int firstPort = 0,
                                              std::string* why = nullptr)
{
    std::string ending;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        port = attempt == 0 && firstPort != 0 ? firstPort : unusedLoopbackPort();
        bundle.writeConfig(plainConfig(port));
        std::unique_ptr<ServerProcess> server(new ServerProcess(
            bundle, std::vector<std::string>{"--logFile=" + bundle.logFile(), "--logLevel=debug"}));
        tessel_test::waitUntil(
            [&] {
                return contains(readWholeFile(bundle.logFile()),
                                "Server initalized, waiting for termination request") ||
                       !server->running();
            },
            std::chrono::seconds(30));
        if (server->running())
            return server;
        int code = -1;
        if (!server->waitExit(tessel_test::scaled(std::chrono::seconds(30)), code))
        {
            ending = "port " + std::to_string(port) + ": the server did not end";
            break;
        }
        ending = "port " + std::to_string(port) + ": exit code " + std::to_string(code) + ", stderr: " + server->err();
        // Another process may take the port after the probe, or even after
        // the start-up's own check, at the bind itself: 77 both times.
        if (code != 77)
            break;
    }
    if (why != nullptr)
        *why = ending;
    return nullptr;
}

/// The thread ids of a process (the entries of /proc/<pid>/task).
std::vector<std::string> taskIds(int pid)
{
    std::vector<std::string> ids;
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (folder == nullptr)
        return ids;
    while (const struct dirent* entry = ::readdir(folder))
    {
        if (entry->d_name[0] != '.')
            ids.push_back(entry->d_name);
    }
    ::closedir(folder);
    return ids;
}

/// The in-process checks need the process's configuration object, as the
/// server has it after its initialisation.
void ensureConfiguration()
{
    static Poco::AutoPtr<Poco::Util::LayeredConfiguration> s_config(new Poco::Util::LayeredConfiguration());
    kiv::ServerConfig::initInstance(*s_config);
}

} // namespace

// --- information options --------------------------------------------------

TEST(KivServerIntegration, HelpAndVersionPrintBothAndEndWithZero)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    std::string out;
    ASSERT_EQ(runServer(bundle, {"--help", "--version"}, &out), 0);
    EXPECT_EQ(out.rfind("tessel-desk-bin (x64), version 14.0.0\n\nSupports: 6 concurrent users\n\n", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "usage: tessel-desk-bin [OPTIONS]")) << out;
    for (const char* option :
         {"--help", "--logLevel=level", "--logFile=filename", "--version-ext", "--validate=[text|html]",
          "--writeConfigSilent[=filename]", "--config=filename", "--setConfig=<xmlpath>=<value>",
          "--dry-run=[all|video|audio|kbm|install]", "--disableMouse", "--components-debug=Component(s)", "--port=port",
          "--pathPrefix=pathPrefix", "--daemon", "--pidfile=path"})
        EXPECT_TRUE(contains(out, option)) << option;
    // Descriptions are wrapped at 120 columns.
    EXPECT_TRUE(contains(out, "Set the log level (ex: trace, debug, information, notice, warning,"));
    for (const std::string& line : lines(out))
        EXPECT_LE(line.size(), 120u) << line;
    EXPECT_TRUE(contains(out, "sets the port used by the server (Server.Port)"));
    // The help never lists writeConfig itself.
    EXPECT_FALSE(contains(out, "--writeConfig[")) << out;
    EXPECT_FALSE(contains(out, "Write configuration file\n"));
    // The version follows the help.
    ASSERT_GE(out.size(), 9u);
    EXPECT_EQ(out.substr(out.size() - 9), "14.0.0.0\n");
}

TEST(KivServerIntegration, VersionTexts)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    std::string out;
    ASSERT_EQ(runServer(bundle, {"-v"}, &out), 0);
    EXPECT_EQ(out, "14.0.0.0\n");
    ASSERT_EQ(runServer(bundle, {"--version-ext"}, &out), 0);
    EXPECT_EQ(out.rfind("14.0.0 (", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 2), ")\n");
}

TEST(KivServerIntegration, BrokenExtraConfigurationEndsInformationRunWith70)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    const std::string broken = bundle.tmp() + "/broken.xml";
    std::ofstream(broken) << "<config><Server>";
    EXPECT_EQ(runServer(bundle, {"--version", "--config=" + broken}), 70);
}

// --- exit codes of refused starts ------------------------------------------

TEST(KivServerIntegration, ConfigurationAndCommandLineFailuresEndWith78)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"unknown option", {"--noSuchOption"}},
        {"logLevel twice", {"--logLevel=debug", "--logLevel=trace", "--version"}},
        {"missing argument", {"--logFile"}},
        {"argument to a flag", {"--help=yes"}},
        // Refused before the displays are looked up: there are none here.
        {"path prefix that would carry script", {"--pathPrefix=/x';document.title='pwned';'"}},
    };
    for (const Case& c : cases)
    {
        std::string out;
        std::string err;
        EXPECT_EQ(runServer(bundle, c.arguments, &out, &err), 78) << c.name << "\n" << out << err;
    }

    // A missing or broken default configuration file.
    bundle.removeConfig();
    EXPECT_EQ(runServer(bundle, {"--version"}), 78);
    bundle.writeRawConfig("<config><Server><Port>1</Port>");
    EXPECT_EQ(runServer(bundle, {"--version"}), 78);
}

TEST(KivServerIntegration, SettingsTheStartRefusesEndItWith78NamingTheSetting)
{
    // A server run loads the displays first; without any it ends with 42.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    struct Case
    {
        const char* setting;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"<Video><ScreenSizeExceededAction>scale</ScreenSizeExceededAction></Video>",
         {"Illegal value 'scale' for config setting Server.Video.ScreenSizeExceededAction"}},
        // A prefix that would carry script into the served pages.
        {"<PathPrefix>/x';document.title='pwned';'</PathPrefix>",
         {"Can't start server.  Configuration setting for Server.PathPrefix ('/x';document.title='pwned';'') + is "
          "not a valid URI path.",
          "Server.PathPrefix holds ''' at position 3"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        ServerBundle bundle;
        bundle.writeConfig(plainConfig(unusedLoopbackPort()) + "\n    " + c.setting);
        std::string out;
        std::string err;
        EXPECT_EQ(runServer(bundle, {"--logFile=" + bundle.logFile()}, &out, &err), 78) << out << err;
        const std::string log = readWholeFile(bundle.logFile());
        for (const std::string& line : c.logged)
            EXPECT_TRUE(contains(log, line)) << log;
    }
}

TEST(KivServerIntegration, InvalidDryRunModeIsRefusedWith255)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    std::string out;
    EXPECT_EQ(runServer(bundle, {"--dry-run=screen"}, &out), 255);
    EXPECT_EQ(out, "Invalid option specified 'screen', only accepting 'all|video|audio|kbm|install'\n");
}

TEST(KivServerIntegration, PortInUseEndsWith77WithoutServerLines)
{
    // A server run loads the displays first; without any it ends with 42.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    TestHttpServer foreign([](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.send() << "no";
    });
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(foreign.port()));
    std::string out;
    std::string err;
    ASSERT_EQ(runServer(bundle, {"--logFile=" + bundle.logFile()}, &out, &err), 77) << out << err;
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "Port '" + std::to_string(foreign.port()) + "' already used by other application."))
        << log;
    EXPECT_TRUE(contains(log, "Exiting ..."));
    EXPECT_FALSE(contains(log, "Another server is running:"));
}

TEST(KivServerIntegration, UnwritableLogFileEndsServerRunWith74ButNotDryRun)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    // A folder where the log file should be cannot be written as a file.
    const std::string folder = bundle.tmp() + "/not-a-file.log";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string err;
    EXPECT_EQ(runServer(bundle, {"--logFile=" + folder}, nullptr, &err), 74);
    // The terminal says which file and why.
    EXPECT_TRUE(contains(err, "Can't write to the log file at '" + folder + "': ")) << err;
    EXPECT_EQ(runServer(bundle, {"--logFile=" + folder, "--dry-run=install"}), 0);

    // A log file whose folder's parent is missing: refused, nothing created.
    const std::string deep = bundle.tmp() + "/missing/logs/server.log";
    err.clear();
    EXPECT_EQ(runServer(bundle, {"--logFile=" + deep}, nullptr, &err), 74);
    EXPECT_TRUE(contains(err, "Can't create log folder '" + bundle.tmp() + "/missing/logs': No such file or directory"))
        << err;
    EXPECT_FALSE(Poco::File(bundle.tmp() + "/missing").exists());
}

// --- one-shot modes ---------------------------------------------------------

TEST(KivServerIntegration, DryRunBitsThroughTheStandIns)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    // Without the bundle's screen encoder the video test fails; there is no
    // pointer backend; audio fails unless a loopback capture device is present.
    unlink((bundle.macos() + "/ffmpeg").c_str());
    char name[2048];
    bool loopback = false;
    for (int pos = 0; pos < 128 && getAudioDevice(name, sizeof(name), pos) >= 0; ++pos)
        loopback = loopback || std::strstr(name, "BlackHole") != nullptr || std::strstr(name, "Soundflower") != nullptr;
    const int audioBit = loopback ? 0 : 32;
    struct Case
    {
        std::string mode;
        int code;
    };
    const Case cases[] = {{"install", 0}, {"audio", audioBit}, {"video", 64}, {"kbm", 128}, {"all", audioBit + 192}};
    for (const Case& c : cases)
    {
        std::string out;
        std::string err;
        EXPECT_EQ(runServer(bundle, {"--dry-run=" + c.mode, "--logFile=" + bundle.logFile()}, &out, &err), c.code)
            << c.mode << out << err;
    }
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "Doing dry run 'install'"));
    EXPECT_TRUE(contains(log, "Dry run 'install' successfull. Privilege granted."));
    EXPECT_TRUE(contains(log, "Dry run 'video' not successfull. Test returned 64"));
    EXPECT_TRUE(contains(log, "Moving cursor failed after 3 iterations"));
}

TEST(KivServerIntegration, DryRunVideoCapturesTheScreenThroughTheEncoder)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    if (access("/usr/bin/ffmpeg", X_OK) != 0)
        TESSEL_SKIP("no /usr/bin/ffmpeg");
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    // The bundle's encoder: it lists one screen the way the macOS encoder
    // does, and turns the capture of a screen into one of the X display.
    const std::string encoder = bundle.macos() + "/ffmpeg";
    std::ofstream(encoder) << "#!/bin/sh\n"
                              "echo \"$*\" >> \"$(dirname \"$0\")/encoder-calls\"\n"
                              "case \"$*\" in\n"
                              "*-list_devices*) echo '[AVFoundation indev @ 0x1] [0] Capture screen 0' >&2; exit 0 ;;\n"
                              "esac\n"
                              "while [ \"$1\" != -vcodec ]; do shift; done\n"
                              "exec /usr/bin/ffmpeg -v 0 -f x11grab -framerate 10 -i \"$DISPLAY\" \"$@\"\n";
    ASSERT_EQ(chmod(encoder.c_str(), 0755), 0);
    std::string out;
    std::string err;
    EXPECT_EQ(runServer(bundle, {"--dry-run=video", "--logFile=" + bundle.logFile(), "--logLevel=debug"}, &out, &err),
              0)
        << out << err << readWholeFile(bundle.logFile());
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "Dry run 'video' successfull. Privilege granted.")) << log;
    EXPECT_TRUE(
        contains(log, "Testing capture: " + encoder +
                          " -v 0 -f avfoundation -r 10 -i 0:none -vcodec libx264   -maxrate 1M -pix_fmt yuv420p "
                          "-f h264 -an  -frames 1 - "))
        << log;
    // The version query comes first; the encoder check runs before the test capture.
    EXPECT_EQ(
        readWholeFile(bundle.macos() + "/encoder-calls"),
        "-version\n"
        "-f avfoundation -list_devices true -i \"\"\n"
        "-v 0 -f avfoundation -r 10 -i 0:none -vcodec libx264 -maxrate 1M -pix_fmt yuv420p -f h264 -an -frames 1 -\n");

    // Without a reachable X display nothing can be captured.
    EXPECT_EQ(runServer(bundle, {"--dry-run=video", "--logFile=" + bundle.logFile()}, &out, &err, {"DISPLAY=:999"}),
              64);
}

TEST(KivServerIntegration, ServerRunWithoutAnyDisplayEndsWith42)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    EXPECT_EQ(runServer(bundle, {"--logFile=" + bundle.logFile()}, nullptr, nullptr, {"DISPLAY=:999"}), 42);
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "No active displays, shutting down server")) << log;
    EXPECT_TRUE(contains(log, "Exiting - No displays found (42)")) << log;
}

TEST(KivServerIntegration, EmptyDryRunValueMeansAll)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    unlink((bundle.macos() + "/ffmpeg").c_str());
    ASSERT_EQ(runServer(bundle, {"--dry-run=", "--logFile=" + bundle.logFile()}) & 192, 192);
    EXPECT_TRUE(contains(readWholeFile(bundle.logFile()), "Doing dry run 'all'"));
}

TEST(KivServerIntegration, WriteConfigWritesRegisteredSettings)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    const std::string target = bundle.tmp() + "/written.xml";
    std::string out;
    std::string err;
    ASSERT_EQ(runServer(bundle,
                        {"--writeConfig=" + target, "--logFile=" + bundle.logFile(),
                         "--setConfig=Server.WebClient.QoSLogInterval= 20 ", "-C", "Server.MaxScreens=4"},
                        &out, &err),
              0)
        << out << err;
    const std::string written = readWholeFile(target);
    // Write level 1: present even at its default.
    EXPECT_TRUE(contains(written, "<VideoSource>auto</VideoSource>")) << written;
    // Changed from the default by the command line, trimmed.
    EXPECT_TRUE(contains(written, "<QoSLogInterval>20</QoSLogInterval>")) << written;
    EXPECT_TRUE(contains(written, "<MaxScreens>4</MaxScreens>")) << written;
    // At their defaults: not written.
    EXPECT_FALSE(contains(written, "DebugKBMEvents")) << written;
    // The one-off log path of this run is not a setting to keep.
    EXPECT_FALSE(contains(written, bundle.logFile())) << written;
    EXPECT_FALSE(contains(written, "<LogFile>")) << written;
    // USB forwarding is off without its module library: its settings stay out.
    EXPECT_FALSE(contains(written, "UsbDevicesWithRemoteCursor")) << written;

    // writeConfigSilent starts no logger, and a bad file name fails with 74.
    const std::string silent = bundle.tmp() + "/silent.xml";
    ASSERT_EQ(runServer(bundle, {"--writeConfigSilent=" + silent}), 0);
    EXPECT_TRUE(contains(readWholeFile(silent), "<VideoSource>auto</VideoSource>"));
    EXPECT_EQ(runServer(bundle, {"--writeConfigSilent=" + bundle.tmp() + "/no/such/folder/x.xml"}), 74);
}

TEST(KivServerIntegration, ValidateWithoutServerReportsNoConnection)
{
    ServerBundle bundle;
    const int port = unusedLoopbackPort();
    bundle.writeConfig(plainConfig(port));
    std::string out;
    std::string err;
    ASSERT_EQ(runServer(bundle, {"--validate", "text", "--logFile=" + bundle.logFile()}, &out, &err), 0) << err;
    EXPECT_TRUE(contains(out, "Server installed          'tessel-desk-bin, version 14.0.0'\n")) << out;
    EXPECT_TRUE(contains(out, "Port                      '" + std::to_string(port) + "'\n")) << out;
    EXPECT_TRUE(contains(out, "Protocol                  'http'\n")) << out;
    EXPECT_TRUE(contains(out, "URI Path Prefix           \n")) << out;
    EXPECT_TRUE(contains(out, "Network status            'Can't connect to server.'\n")) << out;
    EXPECT_TRUE(contains(out, "Error: Can't connect to server on port '" + std::to_string(port) + "'\n"));
    EXPECT_TRUE(contains(out, std::string(82, '-') + "\n"));
    // The validation starts no logger.
    EXPECT_TRUE(readWholeFile(bundle.logFile()).empty());

    // Without the default configuration file it cannot validate.
    bundle.removeConfig();
    EXPECT_EQ(runServer(bundle, {"--validate=text"}, &out, &err), 78);
}

TEST(KivServerIntegration, ValidateHtmlReportMasksSecretsAndEscapes)
{
    ServerBundle bundle;
    const int port = unusedLoopbackPort();
    bundle.writeConfig(plainConfig(port) + "\n    <Auth><ShadowPassword>$6$abc$secret</ShadowPassword></Auth>\n"
                                           "    <WelcomeMessage><Text>&lt;b&gt;hi&lt;/b&gt;</Text></WelcomeMessage>");
    std::string out;
    std::string err;
    ASSERT_EQ(runServer(bundle, {"--validate=xml"}, &out, &err, {"HOME=" + bundle.tmp()}), 0) << err;
    const std::string report = bundle.tmp() + "/tessel-desk-log.html";
    EXPECT_TRUE(contains(out, "Information saved at '" + report + "'")) << out;
    EXPECT_TRUE(contains(out, "Report at " + report)) << out;
    const std::string html = readWholeFile(report);
    EXPECT_EQ(html.rfind("<!DOCTYPE HTML><HEAD> <TITLE>tessel-desk log</TITLE>\n", 0), 0u) << html;
    EXPECT_TRUE(contains(html, "<TR><TD><B>Network status</B></TD><TD><B>Can&#39;t connect to server.</B></TD></TR>"))
        << html;
    EXPECT_TRUE(contains(html, "Variables:"));
    EXPECT_FALSE(contains(html, "$6$abc$secret")) << html;
    EXPECT_TRUE(contains(html, "&lt;b&gt;hi&lt;/b&gt;")) << html;
    EXPECT_FALSE(contains(html, "<b>hi</b>"));
    // The bundle's open tool got the report path.
    EXPECT_EQ(readWholeFile(bundle.standinDir() + "/open.log"), report + "\n");
}

// --- the server run ----------------------------------------------------------

TEST(KivServerIntegration, ServerRunEndsWithZeroOnSigterm)
{
    // A server run loads the displays first; without any it ends with 42.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    ServerBundle bundle;
    int port = 0;
    std::string why;
    const std::unique_ptr<ServerProcess> running = startServerRun(bundle, port, 0, &why);
    ASSERT_TRUE(running) << why << "\n" << readWholeFile(bundle.logFile());
    ServerProcess& server = *running;

    // Only the main thread may take a termination signal: every other thread
    // of the run blocks them all, the ones started before the run's own
    // threads (the logger's) included; a thread that did not would end the
    // process on SIGHUP or SIGINT at once.
    const unsigned long long termination =
        (1ULL << (SIGINT - 1)) | (1ULL << (SIGQUIT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
    for (const std::string& task : taskIds(server.pid()))
    {
        if (task == std::to_string(server.pid()))
            continue;
        const std::string status =
            readWholeFile("/proc/" + std::to_string(server.pid()) + "/task/" + task + "/status");
        const std::size_t at = status.find("SigBlk:");
        if (at == std::string::npos)
            continue; // the thread has ended meanwhile
        const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        EXPECT_EQ(blocked & termination, termination) << "thread " << task << " " << status.substr(at, 24);
    }

    // The listener answers.
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(5, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/favicon.ico");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    EXPECT_GT(static_cast<int>(response.getStatus()), 0);

    server.signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(server.waitExit(std::chrono::seconds(10), code));
    EXPECT_EQ(code, 0) << readWholeFile(bundle.logFile());
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "Received termination signal"));
    EXPECT_TRUE(contains(log, "Exiting - Server final shutdown (0)")) << log;
    // The displays of the X server were loaded and are being watched.
    EXPECT_TRUE(contains(log, "1 displays found")) << log;
    EXPECT_TRUE(contains(log, "Initialized DisplayMonitorThread")) << log;
    EXPECT_TRUE(contains(log, "Configuration file MD5 hash '" + kiv::md5sumFile(bundle.configFile()) + "'"));
}

TEST(KivServerIntegration, PortFoundTakenAtTheBindEndsWith77)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    // A plain listener (no address or port reuse) on another loopback
    // address: the start-up's check, which asks localhost, finds nothing
    // there, and the web server's all-interfaces bind then meets it.
    Poco::Net::ServerSocket holder;
    holder.bind(Poco::Net::SocketAddress("127.0.0.2", 0), false, false);
    holder.listen();
    const int port = holder.address().port();
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(port));
    std::string out;
    std::string err;
    EXPECT_EQ(runServer(bundle, {"--logFile=" + bundle.logFile()}, &out, &err), 77) << out << err;
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "Address already in use")) << log;
    EXPECT_TRUE(contains(log, "Failed to initialize WebSocketServer on port " + std::to_string(port))) << log;
}

TEST(KivServerIntegration, AServerRunWhosePortWasTakenMeanwhileIsStartedOnAnother)
{
    // A server run loads the displays first; without any it ends with 42.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    TestHttpServer taker([](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.send() << "no";
    });
    ServerBundle bundle;
    int port = 0;
    std::string why;
    const std::unique_ptr<ServerProcess> server = startServerRun(bundle, port, taker.port(), &why);
    ASSERT_TRUE(server) << why << "\n" << readWholeFile(bundle.logFile());
    EXPECT_NE(port, static_cast<int>(taker.port()));
    EXPECT_TRUE(contains(readWholeFile(bundle.logFile()),
                         "Port '" + std::to_string(taker.port()) + "' already used by other application."));
    server->signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(server->waitExit(std::chrono::seconds(10), code));
    EXPECT_EQ(code, 0);
}

TEST(KivServerIntegration, StopDuringStartUpTakesEffectPromptly)
{
    // A server run loads the displays first; without any it ends with 42.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    // The port is held by a listener that takes connections and never
    // answers: the port probe and the question who holds it both wait on it.
    tessel_test::SilentTcpListener holder;
    struct Case
    {
        const char* stage;
        int port;           // 0: a free one
        const char* marker; // the log line after which the stop is sent
    };
    const Case cases[] = {
        {"logger started", 0, "started with PID"},
        {"port held by a silent listener", holder.port(), "already used by other application."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stage);
        ServerBundle bundle;
        bundle.writeConfig(plainConfig(c.port != 0 ? c.port : unusedLoopbackPort()));
        ServerProcess server(bundle, {"--logFile=" + bundle.logFile(), "--logLevel=debug"});
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return contains(readWholeFile(bundle.logFile()), c.marker) || !server.running(); },
            std::chrono::seconds(30)));
        ASSERT_TRUE(server.running()) << readWholeFile(bundle.logFile());
        server.signal(SIGTERM);
        const auto sent = std::chrono::steady_clock::now();
        int code = -1;
        ASSERT_TRUE(server.waitExit(std::chrono::seconds(30), code));
        // The server's own limit is two seconds (its shutdown timer); the bound
        // here only has to tell a prompt stop from one that waited out the
        // probe's minute on the silent listener, also on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, tessel_test::scaled(std::chrono::seconds(20)))
            << readWholeFile(bundle.logFile());
        // Ended by the signal itself, or by the start-up leaving at once.
        EXPECT_TRUE(code == 0 || code == -2) << code;
    }
}

TEST(KivServerIntegration, SecondServerOnSamePortEndsWith77AndNamesTheFirst)
{
    // A server run loads the displays first; without any it ends with 42.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    ServerBundle bundle;
    int port = 0;
    std::string why;
    const std::unique_ptr<ServerProcess> running = startServerRun(bundle, port, 0, &why);
    ASSERT_TRUE(running) << why << "\n" << readWholeFile(bundle.logFile());
    ServerProcess& first = *running;
    const std::string secondLog = bundle.tmp() + "/second.log";
    std::string secondErr;
    EXPECT_EQ(runServer(bundle, {"--logFile=" + secondLog}, nullptr, &secondErr), 77)
        << secondErr << readWholeFile(secondLog);
    EXPECT_TRUE(contains(readWholeFile(secondLog), "already used by other application."));
    first.signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(first.waitExit(std::chrono::seconds(10), code));
    EXPECT_EQ(code, 0);
}

// --- in-process checks ---------------------------------------------------

TEST(KivServer, ClientScriptHasSixLinesWithDefaults)
{
    EXPECT_EQ(kiv::KivServer::clientJSConfigText(), "var LogIntervalSec = 10;\n"
                                                    "var serverOS = \"MacOS\";\n"
                                                    "var DEBUG_KBM_EVENTS = false;\n"
                                                    "var DEBUG_LEVEL = 0;\n"
                                                    "var KeyboardMouseEnabled = true;\n"
                                                    "var MAX_KIVLINK_FRAME_SIZE = 33554432;\n");
}

TEST(KivServer, ClientScriptGoesIntoTheFileCacheOnce)
{
    ensureConfiguration();
    kiv::KivServer::registerClientConfigVars();
    ASSERT_TRUE(kiv::KivServer::m_clntQosStatsLogInterval.set(-1));
    ASSERT_TRUE(kiv::KivServer::m_clntDebugKBMEvents.set(true));
    kiv::KivServer::createClientJSConfig();
    const std::string name = kiv::ServerRunConfig::webPath() + "server-config.js";
    kiv::FileCacheEntry* entry = kiv::ServerFileCache::get(name);
    ASSERT_NE(entry, nullptr);
    const std::string expected = "var LogIntervalSec = -1;\n"
                                 "var serverOS = \"MacOS\";\n"
                                 "var DEBUG_KBM_EVENTS = true;\n"
                                 "var DEBUG_LEVEL = 0;\n"
                                 "var KeyboardMouseEnabled = true;\n"
                                 "var MAX_KIVLINK_FRAME_SIZE = 33554432;\n";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->m_data), entry->m_size), expected);
    // A second build does not replace the first content.
    ASSERT_TRUE(kiv::KivServer::m_clntQosStatsLogInterval.set(10));
    kiv::KivServer::createClientJSConfig();
    entry = kiv::ServerFileCache::get(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->m_data), entry->m_size), expected);
    kiv::KivServer::m_clntDebugKBMEvents.set(false);
}

TEST(KivServerIntegration, LibraryExportsVersionFacts)
{
    const std::string path = kiv::test::testProgramFolder() + "/../../src/server/libtessel-desk-server.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    typedef int (*LibraryVersion)();
    typedef void (*ServerVersion)(int*, int*, int*, int*, int*, char**, char**, bool*, bool*);
    LibraryVersion libraryVersion = reinterpret_cast<LibraryVersion>(dlsym(library, "kivGetLibraryVersion"));
    ServerVersion serverVersion = reinterpret_cast<ServerVersion>(dlsym(library, "kivGetServerVersion"));
    ASSERT_NE(libraryVersion, nullptr);
    ASSERT_NE(serverVersion, nullptr);
    for (const char* name :
         {"kivStartServer", "kivGenerateGuids", "kivSetIsMacOSXService", "getAudioDevice", "getAudioDriverTags"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // Nothing but the entry points is visible.
    EXPECT_EQ(dlsym(library, "_ZN3kiv9KivServer10configPathB5cxx11Ev"), nullptr);
    EXPECT_EQ(libraryVersion(), 14);
    int major = -1, minor = -1, patch = -1, build = -1, number = -1;
    char* tags = nullptr;
    char* hash = nullptr;
    bool debug = true, devel = true;
    serverVersion(&major, &minor, &patch, &build, &number, &tags, &hash, &debug, &devel);
    EXPECT_EQ(major, 14);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 0);
    EXPECT_EQ(build, 0);
    EXPECT_EQ(number, 7792);
    ASSERT_NE(tags, nullptr);
    ASSERT_NE(hash, nullptr);
    EXPECT_STREQ(tags, "");
    EXPECT_STREQ(hash, "e61651fd");
    EXPECT_FALSE(debug);
    EXPECT_FALSE(devel);
    // Every call hands out new copies.
    char* hash2 = nullptr;
    char* tags2 = nullptr;
    serverVersion(&major, &minor, &patch, &build, &number, &tags2, &hash2, &debug, &devel);
    EXPECT_NE(hash, hash2);
    free(tags);
    free(hash);
    free(tags2);
    free(hash2);
    dlclose(library);
}

TEST(KivServerIntegration, PasswordChangeOnATerminal)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()) +
                       "\n    <Auth><Username>admin</Username><ShadowPassword></ShadowPassword></Auth>");
    std::string transcript;
    const std::string password = "Tessel-Desk-42x";
    ASSERT_EQ(kiv::test::runServerOnTerminal(
                  bundle, {"-pwd", "--logFile=" + bundle.logFile()},
                  {{"Enter New Password: ", password}, {"Re-Enter New Password: ", password}}, &transcript),
              0)
        << transcript;
    EXPECT_FALSE(contains(transcript, password)) << "the password must not be echoed";
    const std::string config = readWholeFile(bundle.configFile());
    EXPECT_TRUE(contains(config, "<ShadowPassword>$6$")) << config;
    EXPECT_FALSE(contains(config, password));
    EXPECT_TRUE(contains(readWholeFile(bundle.logFile()), "Password updated."));

    // A mismatch changes nothing and ends with 1.
    ASSERT_EQ(kiv::test::runServerOnTerminal(bundle, {"--passwd", "--logFile=" + bundle.logFile()},
                                             {{"Enter Old Password: ", password},
                                              {"Enter New Password: ", "Another-Pass-43y"},
                                              {"Re-Enter New Password: ", "Different-44z"}},
                                             &transcript),
              1)
        << transcript;
    EXPECT_EQ(readWholeFile(bundle.configFile()), config);
    EXPECT_TRUE(contains(readWholeFile(bundle.logFile()), "Password update attempt failed."));
}

TEST(KivServerIntegration, PasswordGivenOnStandardInputIsStoredHashed)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig(unusedLoopbackPort()));
    const std::string target = bundle.tmp() + "/written.xml";
    ServerProcess process(bundle, {"--setConfig=Server.Auth.Password=-", "--writeConfigSilent=" + target},
                          "From-Stdin-Pass1\n");
    int code = -1;
    ASSERT_TRUE(process.waitExit(std::chrono::seconds(60), code));
    ASSERT_EQ(code, 0) << process.err();
    const std::string written = readWholeFile(target);
    EXPECT_FALSE(contains(written, "From-Stdin-Pass1")) << written;
    EXPECT_TRUE(contains(written, "$6$")) << written;

    // "not-set" clears it.
    const std::string cleared = bundle.tmp() + "/cleared.xml";
    ASSERT_EQ(runServer(bundle, {"--setConfig=Server.Auth.Password=not-set", "--writeConfigSilent=" + cleared}), 0);
    EXPECT_FALSE(contains(readWholeFile(cleared), "$6$"));
}

TEST(KivServer, ChangeCallbackUpdatesClientsOnlyForEffectiveChanges)
{
    ensureConfiguration();
    kiv::KivServer::registerStaticConfigVars();
    tessel_test::LogCapture capture("debug");
    std::string value = "false";
    bool restart = true;
    bool newSession = true;
    ASSERT_TRUE(kiv::KivServer::reregisterConfigValue("Server.LogViewer.Enabled", value, restart, newSession));
    capture.channel().clear();

    value = "true";
    ASSERT_TRUE(kiv::KivServer::reregisterConfigValue("Server.LogViewer.Enabled", value, restart, newSession));
    EXPECT_TRUE(kiv::s_logViewerEnabled.get());
    EXPECT_TRUE(capture.channel().contains("Updating clients, value for Server.LogViewer.Enabled changed"));
    // The flags are left as they came.
    EXPECT_TRUE(restart);
    EXPECT_TRUE(newSession);

    capture.channel().clear();
    ASSERT_TRUE(kiv::KivServer::reregisterConfigValue("Server.LogViewer.Enabled", value, restart, newSession));
    EXPECT_FALSE(capture.channel().contains("Updating clients"));

    // Notifications: turning on clears the latch, and no client update.
    kiv::userNotificationsSetError(true);
    value = "false";
    kiv::KivServer::reregisterConfigValue("Server.UserNotifications.Enabled", value, restart, newSession);
    capture.channel().clear();
    value = "true";
    kiv::KivServer::reregisterConfigValue("Server.UserNotifications.Enabled", value, restart, newSession);
    EXPECT_FALSE(kiv::userNotificationsHasError());
    EXPECT_FALSE(capture.channel().contains("Updating clients"));

    // Any other key: nothing set, true.
    value = "42";
    EXPECT_TRUE(kiv::KivServer::reregisterConfigValue("Server.MaxScreens", value, restart, newSession));
    EXPECT_NE(kiv::s_maxDisplays.get(), 42);

    value = "false";
    kiv::KivServer::reregisterConfigValue("Server.LogViewer.Enabled", value, restart, newSession);
}
