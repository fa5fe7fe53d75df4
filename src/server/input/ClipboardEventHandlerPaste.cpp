// The paste path: a client's text goes to the console user's clipboard
// through the user-space server and is acknowledged.

#include "ClipboardEventHandler.h"

#include "ClipboardHub.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KvlCSCom.h"

namespace kiv {

int GetClipboardSequenceNumber()
{
    return 0;
}

int ClipboardEventHandler::handlePaste(KivMessage message, std::string clientId)
{
    const std::string text = message.getStringValue(KvlCSCom::KIV_CLNT_PASTE_VAL);
    // Pasted text is often a password: only its length goes to the log.
    KIV_DEBUG("CLIPBOARD: Received paste data of " + std::to_string(text.size()) + " bytes");
    const uint64_t current = static_cast<uint64_t>(static_cast<int64_t>(GetClipboardSequenceNumber()));
    KIV_DEBUG("CLIPBOARD: handlePaste m_prevClipSeqNumber = " + std::to_string(m_prevClipSeqNumber) +
              ", current = " + std::to_string(current));
    if (m_prevClipSeqNumber < current)
    {
        KIV_DEBUG("CLIPBOARD: Server clipboard is newer.  Cancel setClipboardText.");
        return 1;
    }
    const int result = setClipboardData(text);
    if (result != 0)
        return result;
    m_prevClipSeqNumber = current;
    KIV_DEBUG("CLIPBOARD: UPDATE handlePaste m_prevClipSeqNumber = " + std::to_string(m_prevClipSeqNumber));
    sendAckEvent(clientId);
    return 0;
}

int ClipboardEventHandler::setClipboardData(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_PASTE, "Received paste request " + std::to_string(text.size()) + " bytes");
    ClipboardHub* host = s_host.load();
    // Linked but not taken (no answer, or the clipboard refused it): no
    // acknowledgement, and the server turns pasting off.
    if (host != nullptr && host->isConnected())
        return host->updatePasteBuffer(text) ? 0 : -1;
    compLog(KIV_COMP_PASTE, 3, "Paste: Not connected to user-space server");
    if (host != nullptr)
        host->sendWarningToControllers(52);
    return -4;
}

void ClipboardEventHandler::sendAckEvent(const std::string& clientId)
{
    ClipboardHub* host = s_host.load();
    if (host != nullptr)
        host->postPasteAck(clientId);
}

} // namespace kiv
