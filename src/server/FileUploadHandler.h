#pragma once
// The upload settings registered at start-up.
#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigShellStringValue.h"
#include <atomic>

namespace kiv {

extern ConfigBoolValue s_bFileUploadEnabled;         ///< "Server.FileUpload.Enabled"
extern ConfigShellStringValue s_fileUploadPath;      ///< "Server.FileUpload.Directory"
extern ConfigBoolValue s_bFileUploadCreateDir;       ///< "Server.FileUpload.CreateDirectory"
extern ConfigIntValue s_iFileUploadLimit;            ///< "Server.FileUpload.MaxFileSize"

/// The upload settings. configureInstance runs once on the main thread at
/// start-up; the flags may be read from any thread.
class FileUploadHandler
{
public:
    /// Registers the four upload settings.
    static void configureInstance();
    static std::atomic<bool> m_errUploadDirNotFound;
    static std::atomic<bool> m_errOnLoginScreen;
};

} // namespace kiv
