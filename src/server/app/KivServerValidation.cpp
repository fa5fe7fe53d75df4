// The server application's installation validator: the report of the
// installation, its settings and the network status, on the terminal and as
// an HTML file.

#include "KivServer.h"

#include "KivBaseConfig.h"
#include "KivBaseRunConfig.h"
#include "KivBuildInfo.h"
#include "KivExecuteCmd.h"
#include "KivFileAccess.h"
#include "KivOSCmd.h"
#include "KivPortProbe.h"
#include "KivServerGlobals.h"
#include "KivServerInfo.h"
#include "KivSystemHelpers.h"
#include "Server.h"
#include "VirtualHereSupport.h"
#include "webserver/WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kiv {

namespace {

/// Where the validation report goes: standard output, the HTML file, or both.
struct ValidateReport
{
    // Opened and closed by validateInstall, which sets it back to null afterwards. The helpers
    // only write through it.
    FILE* file = nullptr;
    bool toFile = false;
    bool toConsole = true;
    // Chooses the markup of the next line: text inside an open table has to be a row, outside it
    // ends with a line break.
    bool tableOpen = false;
};

// Shared by all the helpers below and not locked, so one validation runs at a time.
ValidateReport s_report;

// Secrets never reach the shareable report.
bool isSecretKey(const std::string& key)
{
    // Matches parts of names regardless of case, so "DbPassword" and "API_KEY" both count. A
    // harmless name such as "KeyboardLayout" matches too and is masked, which errs on the side of
    // hiding.
    const std::string lower = Poco::toLower(key);
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("key") != std::string::npos;
}

// Writes the text as it stands, so callers escape whatever is not markup. Without an open file
// this does nothing, which lets the helpers call it unconditionally.
void reportFile(const std::string& text)
{
    if (s_report.toFile && s_report.file != nullptr)
        std::fputs(text.c_str(), s_report.file);
}

void reportBlankLine()
{
    if (s_report.toConsole)
        std::cout << "\n";
    reportFile(s_report.tableOpen ? "<TR><TD> <BR></TD></TR>\n" : "<BR>\n");
}

void reportSeparator()
{
    if (s_report.toConsole)
        std::cout << std::string(82, '-') << "\n";
    reportFile(s_report.tableOpen ? "<TR><TD colspan=2><HR></TD></TR>\n" : "<HR>\n");
}

void reportMessage(const std::string& text)
{
    if (s_report.toConsole)
        std::cout << text << "\n";
    // Only the file copy is escaped; the terminal gets the plain text.
    reportFile(s_report.tableOpen ? "<TR><TD>" + htmlEscape(text) + "</TD></TR>\n" : htmlEscape(text) + "<BR>\n");
}

void reportWarning(const std::string& text)
{
    if (s_report.toConsole)
        std::cout << text << "\n";
    reportFile(s_report.tableOpen ? "<TR><TD><W1>" + htmlEscape(text) + "</W1></TD></TR>\n"
                                  : "<W1>" + htmlEscape(text) + "</W1><BR>\n");
}

void openTable()
{
    reportFile("<TABLE>\n");
    s_report.tableOpen = true;
}

void closeTable()
{
    reportFile("</TABLE>\n");
    s_report.tableOpen = false;
}

} // namespace

// Always writes a table row to the file, so a table must be open when this is called.
void writeLogEntryKeyValue(std::string key, std::string value, bool emphasized)
{
    if (s_report.toConsole)
    {
        std::string line = key;
        // Values line up at column 26: "Port" gets 22 spaces. A longer key, such as the 28
        // characters of "Configuration file not found", gets none and its value follows directly.
        if (line.size() < 26)
            line.append(26 - line.size(), ' ');
        if (value.empty())
            std::cout << line << "\n";
        else
            std::cout << line << "'" << value << "'\n";
    }
    const std::string k = htmlEscape(key);
    const std::string v = htmlEscape(value);
    // Emphasis shows in the HTML only; the terminal line is the same either way.
    if (emphasized)
        reportFile("<TR><TD><B>" + k + "</B></TD><TD><B>" + v + "</B></TD></TR>\n");
    else
        reportFile("<TR><TD>" + k + "</TD><TD>" + v + "</TD></TR>\n");
}

// Bit 1 of m_validateMode asks for terminal output and bit 2 for the HTML file, so 3 gives both.
// The return value is a bit mask: 0 for no problem, 8192 for a foreign application on the port,
// 16384 for no connection.
int KivServer::validateInstall()
{
    int problems = 0;
    std::string reportPath;
    // Starts from the defaults, because an earlier run leaves the console switched off.
    s_report = ValidateReport();
    if ((m_validateMode & 2) != 0)
    {
        reportPath = Poco::Path::home() + "tessel-desk" + "-log.html";
        s_report.file = kivOpenFile(reportPath, OPEN_WRITE, false, false, false);
        if (s_report.file != nullptr)
        {
            std::fprintf(s_report.file, "<!DOCTYPE HTML><HEAD> <TITLE>%s log</TITLE>\n", "tessel-desk");
            std::fputs("<STYLE> W1 {color:red;font-size:x-large}</STYLE>\n", s_report.file);
            std::fputs("<BODY>\n", s_report.file);
            // Set only once the file is open, so a failed open skips both the file output and the
            // closing section that calls fclose.
            s_report.toFile = true;
        }
    }
    if ((m_validateMode & 1) == 0)
        s_report.toConsole = false;
    openTable();

    Server::configureNetInstance();
    const int port = Server::m_port.get();
    const bool https = Server::useHTTPS();
    const std::string pathPrefix = Server::m_pathPrefix.get();

    kivServerInfo answer;
    int result = -1;
    try
    {
        // Probes the loopback address with this installation's own port, protocol and prefix. An
        // exception leaves -1, which the status section below treats as no connection.
        result = testServerConnection(https, "127.0.0.1", port, pathPrefix, answer);
    }
    catch (const Poco::Exception&)
    {
        result = -1;
    }
    const std::string localHash = serverInstanceHash();

    writeLogEntryKeyValue("Server installed", progNameAndVersion(), false);
    // The configuration file and the log directory are taken from the probe's answer, not from
    // this process's settings.
    if (answer.m_configFile.empty())
        writeLogEntryKeyValue("Configuration file", "NOT SET", true);
    else
    {
        writeLogEntryKeyValue("Configuration file", answer.m_configFile, false);
        struct stat status;
        if (checkFileAttributes(answer.m_configFile, EXISTS) != 0)
            writeLogEntryKeyValue("Configuration file not found", answer.m_configFile, true);
        else if (stat(answer.m_configFile.c_str(), &status) == 0)
        {
            // ctime ends its text with a newline; trimming it keeps the entry on one line.
            writeLogEntryKeyValue("Configuration mod. time", Poco::trim(std::string(std::ctime(&status.st_mtime))),
                                  false);
            // Seven characters are enough to compare two files by eye.
            writeLogEntryKeyValue("Configuration hash", md5sumFile(answer.m_configFile).substr(0, 7), false);
        }
    }
    if (answer.m_logDir.empty())
        writeLogEntryKeyValue("Log directory", "NOT SET", true);
    else
        writeLogEntryKeyValue("Log directory", answer.m_logDir, false);
    reportBlankLine();
    writeLogEntryKeyValue("VirtualHere feature", g_bVirtualHereCurrentlyEnabled ? "enabled" : "disabled", false);
    reportBlankLine();
    writeLogEntryKeyValue("Port", std::to_string(port), false);
    writeLogEntryKeyValue("Protocol", https ? "https" : "http", false);
    writeLogEntryKeyValue("URI Path Prefix", pathPrefix, false);
    // A setting with its error flag set is reported as disabled, whatever its value.
    writeLogEntryKeyValue("Allow browser to connect ",
                          s_bWebClientEnabled.get() && !s_bWebClientEnabled.m_error ? "enabled" : "disabled", false);
    reportBlankLine();

    if (result == 0 || result == 1)
    {
        // The equal hash is tested first: it means the answer came from this same installation. A
        // different, non-empty hash lists the other instance's details instead. None of these
        // three outcomes sets a problem bit.
        if (answer.m_instance == localHash)
            writeLogEntryKeyValue("Network status", "Connected", false);
        else if (answer.m_instance.empty())
            writeLogEntryKeyValue("Network status", "Old (pre 8.02) server running", false);
        else
        {
            writeLogEntryKeyValue("Instance pid", answer.m_processId, false);
            writeLogEntryKeyValue("Instance version", answer.m_version, false);
            writeLogEntryKeyValue("Instance start time", Poco::trim(answer.m_startTime), false);
        }
    }
    else if (result == 3)
    {
        writeLogEntryKeyValue("Network status", "Unknown application found on port", true);
        problems |= 8192;
    }
    else
    {
        // Takes every result other than 0, 1 and 3, including the -1 left by an exception.
        writeLogEntryKeyValue("Network status", "Can't connect to server.", true);
        problems |= 16384;
    }
    // Closed before the verdict, so that the messages below are written as plain lines and not as
    // table rows.
    closeTable();
    reportBlankLine();
    reportSeparator();

    const std::string portText = std::to_string(port);
    // The two problem bits come from exclusive branches above, so exactly one of the three
    // verdicts is printed.
    if (problems == 0)
        reportMessage("Installation verified, no problems found");
    if ((problems & 8192) != 0)
    {
        reportWarning("Error: Another application running on port '" + portText + "'");
        reportWarning("1. Try to find out, which service/application is using the port '" + portText + "'");
        reportWarning("2. If you can't stop or change this service, edit the configuration file");
        reportWarning("   to use a diffent port for '" + KivBaseRunConfig::progName() + "'");
        reportWarning("   Note: You might have to add this port to the firewall rules of the host");
        reportWarning("3. After starting the service run this tool again.");
        reportWarning("4. If the server is accessible now, please make sure, all clients connect");
        reportWarning("   to this host using the new port number.");
    }
    if ((problems & 16384) != 0)
    {
        reportWarning("Error: Can't connect to server on port '" + portText + "'");
        reportWarning("1. Check firewall settings on the host system");
        reportWarning("2. Restarting the service and run this tool again.");
    }
    reportSeparator();
    reportBlankLine();

    if (s_report.toFile)
    {
        // File output pauses here so that the report's own path appears on the terminal only.
        s_report.toFile = false;
        reportMessage("Information saved at '" + reportPath + "'");
        reportBlankLine();
        s_report.toFile = true;
        // The variables go to the file only. The console stays off from here on, so the later
        // "Report at" lines write to std::cout directly.
        s_report.toConsole = false;
        openTable();
        reportMessage("Variables:");
        KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
        std::string key;
        std::string value;
        // Entries are fetched by rising index until the call returns false; without a base
        // configuration the section stays empty. A secret that is set shows as "***", which hides
        // its length too, while an empty one stays empty so that the reader can see it is unset.
        for (int index = 0; base != nullptr && base->getConfigFileEntry(index, key, value); ++index)
            writeLogEntryKeyValue(key, isSecretKey(key) && !value.empty() ? "***" : value, false);
        closeTable();
        reportBlankLine();
        reportSeparator();
        reportBlankLine();
        std::cout.flush();
        // Closing writes out the buffered text, so the program started below finds the whole
        // report.
        std::fclose(s_report.file);
        s_report.file = nullptr;
        s_report.toFile = false;
        // No desktop viewer is started for a server that runs as root: only
        // the bundle's own "open" tool, which reports the file, is run.
        const std::string open = getCommandPath(OSCMD_OPEN);
        // An empty gAppPath has to be ruled out first, since comparing zero characters would match
        // every path. With "/opt/app", "/opt/app/bin/open" passes and "/usr/bin/open" does not.
        if (!open.empty() && !gAppPath.empty() && open.compare(0, gAppPath.size(), gAppPath) == 0)
        {
            const int pid = launchProgram(open, {reportPath}, true);
            if (pid > 0)
            {
                // Collects the child so that it does not remain a zombie; a wait interrupted by a
                // signal is simply repeated.
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
                {
                }
            }
            else
            {
                std::cout << "Report at " << reportPath << std::endl;
            }
        }
        else
            std::cout << "Report at " << reportPath << std::endl;
    }
    else
        std::cout.flush();
    return problems;
}

} // namespace kiv
