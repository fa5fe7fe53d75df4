#pragma once
// The keyboard's own logger "Kiv.Keyboard" and call-site macros that build a
// line only when it will be written.

#include "KivLogger.h"

namespace kiv {

/// The keyboard logger, created on first use; never freed.
PocoLogger* kbLogger();
/// Gives the keyboard logger the main logger's channel unless it has one.
void attachKbLoggerChannel();

} // namespace kiv

#define KB_LOG(level, text)                                                                                            \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::kiv::KivLogger::level##On(::kiv::kbLogger()))                                                            \
            ::kiv::KivLogger::level##L(::kiv::kbLogger(), text);                                                       \
    } while (0)
#define KB_TRACE(text) KB_LOG(trace, text)
#define KB_DEBUG(text) KB_LOG(debug, text)
#define KB_INFO(text) KB_LOG(information, text)
#define KB_NOTICE(text) KB_LOG(notice, text)
#define KB_WARNING(text) KB_LOG(warning, text)
#define KB_ERROR(text) KB_LOG(error, text)
#define KB_CRITICAL(text) KB_LOG(critical, text)
