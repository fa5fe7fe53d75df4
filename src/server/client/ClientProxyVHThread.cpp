/*
 * Carries out USB forwarding requests on a thread of its own, so that callers only queue work.
 * forwardVHMessage() checks a client's message and turns it into a VHRequestEvent, while the two
 * server connect methods queue one directly. work() takes the events one at a time, passes them to
 * VHSupport and reports device changes to ClientHub. The thread starts in the constructor, before
 * setID() names its owner, so the name and owner are shared under m_nameMutex.
 */
#include "ClientProxyVHThread.h"

#include "ClientHub.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KvlCSCom.h"
#include "VHUsbDevices.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"

#include <Poco/Exception.h>

#define KIV_CP_FILE 254

namespace kiv {

// Requests that concern a whole server carry only the server name and leave the other texts empty.
VHRequestEvent::VHRequestEvent(KivEvent::KivEventType type, const std::string& address, const std::string& prettyName,
                               const std::string& serverName, const std::string& userName)
    : BaseInternalEvent(type), m_address(address), m_prettyName(prettyName), m_serverName(serverName),
      m_userName(userName)
{
}

ClientProxyVHThread::ClientProxyVHThread()
{
    // Both names are set before the thread starts, because work() may call id() right away.
    m_id = "ClientProxyVHThread";
    m_name = m_id;
    startThread(-1);
}

ClientProxyVHThread::~ClientProxyVHThread()
{
    stopThread();
}

void ClientProxyVHThread::setID(const std::string& id)
{
    // The thread is already running, so name and owner change under one lock. For the id "c7" the
    // log name becomes "c7 (VH)", while ownerName() gives the bare "c7" that the hub is told.
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_name = id + " (VH)";
    m_owner = id;
}

std::string ClientProxyVHThread::ownerName()
{
    // Returned by value: the copy is made while the lock is held, so a later setID() cannot change
    // it under the caller.
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_owner;
}

std::string ClientProxyVHThread::id()
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_name;
}

namespace {

// Device addresses are dotted numbers; anything else could change the
// command line handed to the client program.
bool validAddress(const std::string& address)
{
    // The test for empty is needed because find_first_not_of() finds nothing in an empty text and
    // would let it pass. "1.12" goes on to the general check, while "1;12" fails at the semicolon.
    return !address.empty() && address.find_first_not_of("0123456789.") == std::string::npos &&
           isValidVHString(address, VH_STR_DEV_ADDRESS);
}

} // namespace

bool ClientProxyVHThread::forwardVHMessage(KivMessage& message, std::string userName)
{
    // A result of true means only that the request was queued. Whether the device could be
    // connected is known later, on the thread, and is not returned to the caller.
    const int type = message.getMsgType();
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Received VirtualHere message " + std::to_string(type));
    Poco::JSON::Object::Ptr& root = message.getRoot();
    const struct
    {
        const std::string& key;
        const char* name;
    } required[] = {{KvlCSCom::KIV_MSG_VH_DEV_ADDRESS, "KIV_MSG_VH_DEV_ADDRESS"},
                    {KvlCSCom::KIV_MSG_VH_SERVER_NAME, "KIV_MSG_VH_SERVER_NAME"},
                    {KvlCSCom::KIV_MSG_VH_DEV_PRETTYNAME, "KIV_MSG_VH_DEV_PRETTYNAME"}};
    // A member that is present but null is refused like a missing one, so the reads below always
    // have a value to work on. The name is there for the log line only.
    for (const auto& member : required)
        if (root.isNull() || !root->has(member.key) || root->isNull(member.key))
        {
            KivLogger::critical(id() + ": " + member.name + " value missing, " + message.toString());
            return false;
        }
    const std::string address = message.getStringValue(KvlCSCom::KIV_MSG_VH_DEV_ADDRESS);
    const std::string serverName = message.getStringValue(KvlCSCom::KIV_MSG_VH_SERVER_NAME);
    std::string prettyName = message.getStringValue(KvlCSCom::KIV_MSG_VH_DEV_PRETTYNAME);
    // Left without a value because each case sets it and the default returns. A new message type
    // needs a case here and a branch in work(), or it is refused here or logged there as
    // unhandled.
    KivEvent::KivEventType eventType;
    switch (type)
    {
    case KvlCSCom::VH_CONNECT_DEVICE:
        eventType = KivEvent::VH_ConnectDevice;
        break;
    case KvlCSCom::VH_DISCONNECT_DEVICE:
        eventType = KivEvent::VH_DisconnectDevice;
        break;
    case KvlCSCom::VH_DEVICE_CONNECTED:
        eventType = KivEvent::VH_DeviceConnected;
        break;
    case KvlCSCom::VH_DEVICE_DISCONNECTED:
        eventType = KivEvent::VH_DeviceDisconnected;
        break;
    default:
        KivLogger::critical(id() + ": Unsupported VirtualHere request (type '" + std::to_string(type) + "')");
        return false;
    }
    // The texts go into commands for the client program, log lines and
    // notices to the console user: refuse what could change their meaning.
    stripUnicode(prettyName);
    // The pretty name is checked after it was stripped, so the text that passes is the very text
    // that gets queued.
    if (!validAddress(address) || !isValidVHString(serverName, VH_STR_SERVER_NAME) ||
        !isValidVHString(prettyName, VH_STR_PRETTY_NAME))
    {
        KivLogger::error(id() + ": Invalid VirtualHere request (type '" + std::to_string(type) + "'), ignoring");
        return false;
    }
    // Creating the event can throw, for instance when memory runs out; the caller then gets false
    // like for a refused message.
    try
    {
        return addEvent(new VHRequestEvent(eventType, address, prettyName, serverName, userName));
    }
    catch (const std::exception&)
    {
        KivLogger::error(id() + ": Error processing request (type '" + std::to_string(type) + "')");
        return false;
    }
}

bool ClientProxyVHThread::forceVHClientConnect(std::string serverName)
{
    // Differs from vhClientConnect() only in the event type and thus in the log line: work()
    // handles both with the same VHSupport call. The connection is made later, so the result says
    // nothing about it.
    addEvent(new VHRequestEvent(KivEvent::VH_ForceReconnect, "", "", serverName, ""));
    return true;
}

bool ClientProxyVHThread::vhClientConnect(std::string serverName)
{
    addEvent(new VHRequestEvent(KivEvent::VH_ConnectToServer, "", "", serverName, ""));
    return true;
}

void ClientProxyVHThread::work()
{
    for (;;)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, "CPVHThread: Waiting for command");
        // Null means that no more events will come, and it ends the loop.
        BaseEvent* raw = takeEvent();
        if (raw == nullptr)
            break;
        KIV_CHECKPOINT(this);
        // Two casts, because shutdown and monitor events need only a type, while the device and
        // server branches also need the texts of a VHRequestEvent. An event that is no
        // BaseInternalEvent gets type -1, matches no branch and is logged and released.
        auto* internal = dynamic_cast<BaseInternalEvent*>(raw);
        auto* request = dynamic_cast<VHRequestEvent*>(raw);
        const KivEvent::KivEventType type = internal != nullptr ? internal->m_type : KivEvent::KivEventType(-1);
        // Tested before the enabled flag, so the thread can be shut down while USB forwarding is
        // off. The break skips the release at the end of the loop, hence the one here.
        if (type == KivEvent::CS_ShutdownRequest)
        {
            KIV_TRACE(id() + ": Shutting down request");
            raw->release();
            requestStopIfActive();
            break;
        }
        // The flag is read again for each event, since forwarding may have been switched off while
        // the request waited in the queue.
        if (!g_bVirtualHereCurrentlyEnabled.load())
            KIV_TRACE(id() + ": USB Forwarding disabled, ignoring request");
        else if (request != nullptr && type == KivEvent::VH_ConnectDevice)
            processConnectDeviceEvent(request);
        else if (request != nullptr && type == KivEvent::VH_DeviceConnected)
            processDeviceConnectedEvent(request);
        else if (request != nullptr && type == KivEvent::VH_DisconnectDevice)
            processDisconnectDeviceEvent(request);
        else if (request != nullptr && type == KivEvent::VH_DeviceDisconnected)
            processDeviceDisconnectedEvent(request);
        else if (request != nullptr && type == KivEvent::VH_ConnectToServer)
        {
            KIV_COMP_DEBUG(KIV_COMP_VH, "Connect requested, server '" + request->m_serverName + "'");
            VHSupport::forceVHClientConnect(request->m_serverName);
        }
        else if (request != nullptr && type == KivEvent::VH_ForceReconnect)
        {
            KIV_COMP_DEBUG(KIV_COMP_VH, "(Re-)connect requested, server '" + request->m_serverName + "'");
            VHSupport::forceVHClientConnect(request->m_serverName);
        }
        else if (type == KivEvent::VH_MonitorDevices)
        {
            // The reply is parsed only when the command succeeded; otherwise the known state stays
            // as it was.
            std::string reply;
            if (VHSupport::sendVHClientCommand("GET CLIENT STATE", reply, false))
                VHSupport::parseClientStatus(reply);
        }
        else
            KivLogger::error(id() + ": Unhandled event in loop " +
                             (internal != nullptr ? internal->toString() : std::string("(unknown)")));
        // Every branch that stays in the loop ends here, so the handlers must not release the
        // event or keep a pointer to it.
        raw->release();
    }
    KIV_DEBUG(id() + ": Done shutting down");
}

void ClientProxyVHThread::processConnectDeviceEvent(VHRequestEvent* event)
{
    // The hub decides by the pretty name alone; a refused device is dropped without a reply.
    if (!ClientHub::get().usbDeviceAllowedToConnect(event->m_prettyName))
        return;
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": " + event->m_userName + " trying to connect device " + event->m_prettyName +
                                    " (" + event->m_address + " @ " + event->m_serverName + ")");
    // The hub hears of the device only after the connect succeeded. A failure may mean that the
    // client program is not running, so that is checked instead; the request itself is not
    // repeated.
    if (VHSupport::connectDevice(event->m_address, event->m_serverName))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Device connected");
        ClientHub::get().usbDeviceConnected(event->m_userName, event->m_address, event->m_prettyName,
                                            event->m_serverName, ownerName());
    }
    else
        checkAndStartVHClient();
}

void ClientProxyVHThread::processDisconnectDeviceEvent(VHRequestEvent* event)
{
    if (!ClientHub::get().usbDeviceAllowedToConnect(event->m_prettyName))
        return;
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": " + event->m_userName + " trying to disconnect device " +
                                    event->m_prettyName + " (" + event->m_address + " @ " + event->m_serverName + ")");
    // On failure the hub is not told, so its record of the device stays unchanged.
    if (VHSupport::disconnectDevice(event->m_address, event->m_serverName))
        ClientHub::get().usbDeviceDisconnected(event->m_userName, event->m_address, event->m_prettyName,
                                               event->m_serverName);
    else
    {
        KivLogger::error(id() + ": Can't disconnect remote VirtualHere device " + event->m_address + " @ " +
                         event->m_serverName);
        checkAndStartVHClient();
    }
}

void ClientProxyVHThread::processDeviceConnectedEvent(VHRequestEvent* event)
{
    // The device is already connected when this arrives, so no command goes to the client program
    // and only the hub is updated. The same name filter applies as for a connect request.
    if (ClientHub::get().usbDeviceAllowedToConnect(event->m_prettyName))
        ClientHub::get().usbDeviceConnected(event->m_userName, event->m_address, event->m_prettyName,
                                            event->m_serverName, ownerName());
}

void ClientProxyVHThread::processDeviceDisconnectedEvent(VHRequestEvent* event)
{
    // As with the connected notice, this only updates the hub.
    if (ClientHub::get().usbDeviceAllowedToConnect(event->m_prettyName))
        ClientHub::get().usbDeviceDisconnected(event->m_userName, event->m_address, event->m_prettyName,
                                               event->m_serverName);
}

bool ClientProxyVHThread::checkAndStartVHClient()
{
    // Having nothing to start counts as success, so false is left for a client program that failed
    // to start.
    if (!g_bVirtualHereCurrentlyEnabled.load())
    {
        KIV_DEBUG("Not starting VH client during tunnel setup, VH is disabled");
        return true;
    }
    // A running client program is left alone. Otherwise it is stopped and started afresh, and a
    // failed start returns before the host is added.
    if (!VHSupport::checkVHClientRunning())
    {
        VHSupport::stopVHClient();
        KIV_DEBUG("Starting VH client");
        if (!VHSupport::startVHClient())
            return false;
    }
    // Done for a program that was already running too, so that it knows the host on the configured
    // client port.
    VHSupport::addManualHost(static_cast<unsigned int>(s_iVirtualHereClientPortNumber.get()));
    return true;
}

} // namespace kiv
