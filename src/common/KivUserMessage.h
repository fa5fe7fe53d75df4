#pragma once
// The numbered user messages that the server sends to its clients as
// warnings, notices and disconnection reasons. Each message's text and
// display parameters are settings under "Server.Warnings." + its id.

#include "ConfigBoolValue.h"
#include "ConfigDoubleValue.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"

#include <string>

namespace kiv {

/// One user message: its code and six settings. The table is built when the
/// library loads, registered at start-up on the main thread and read from
/// any thread afterwards.
class KivUserMessage
{
public:
    KivUserMessage(std::string id, std::string text, int displayTime, int code);
    KivUserMessage(std::string id, std::string text, int displayTime, int code, bool enabledFlags);
    KivUserMessage(std::string id, bool enabled, std::string text, int displayTime, int code, bool oneShot,
                   bool enabledFlags);
    KivUserMessage(std::string id, bool enabled, std::string text, int displayTime, int code, bool oneShot,
                   double threshold, int thresholdTime, bool enabledFlags);
    KivUserMessage(const KivUserMessage&) = delete;
    KivUserMessage& operator=(const KivUserMessage&) = delete;

    ConfigStringValue m_text;
    ConfigIntValue m_displayTime;
    ConfigBoolValue m_oneShot;
    ConfigBoolValue m_enabled;
    ConfigDoubleValue m_threshold;
    ConfigIntValue m_thresholdTime;
    int m_code;

    /// Registers the six settings (write level 2, no restart, no new session).
    void registerVariables();
    /// Registers every row before the end row (code 999).
    static void registerAllUserMessages();
};

/// The table; its last row has the code 999.
extern KivUserMessage g_kivUserMsgList[];

/// The first row with the code, or null (with a critical line) when there is
/// none; the end row is never returned.
KivUserMessage* getKivUserMessage(int code);

} // namespace kiv
