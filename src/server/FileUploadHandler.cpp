/*
 * Defines the four file upload settings and two error flags, both false at start, and registers
 * the settings on request.
 */
#include "FileUploadHandler.h"

#include "KivCompToken.h"

#include <string>

namespace kiv {

ConfigBoolValue s_bFileUploadEnabled("Server.FileUpload.Enabled", true, 2, KIV_COMP_FILEUPLD);
ConfigShellStringValue s_fileUploadPath("Server.FileUpload.Directory", "${HOME}/Downloads", 2, KIV_COMP_FILEUPLD);
ConfigBoolValue s_bFileUploadCreateDir("Server.FileUpload.CreateDirectory", true, 2, KIV_COMP_FILEUPLD);
ConfigIntValue s_iFileUploadLimit("Server.FileUpload.MaxFileSize", std::string("100M"), 0, 2147483647, 2,
                                  KIV_COMP_FILEUPLD);

std::atomic<bool> FileUploadHandler::m_errUploadDirNotFound{false};
std::atomic<bool> FileUploadHandler::m_errOnLoginScreen{false};

// Called by runServer after Server::initialize, and by KivServer::main before a configuration file
// is written, so that both paths have the upload settings registered.
void FileUploadHandler::configureInstance()
{
    s_bFileUploadEnabled.registerValue(2, true, false, nullptr);
    s_fileUploadPath.registerValue(2, true, false, nullptr);
    s_bFileUploadCreateDir.registerValue(2, true, false, nullptr);
    s_iFileUploadLimit.registerValue(2, true, false, nullptr);
}

} // namespace kiv
