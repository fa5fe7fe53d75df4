#pragma once
// What a capture session needs of the client connection that owns it: its
// name, the control channel, its event queue, the socket lock, the client's
// statistics and the facts the client reported about itself.

#include "KivEvent.h"
#include "KivMutex.h"
#include "KivVideoStreamSpec.h"

#include <list>
#include <string>

namespace kiv {

/// The owning client proxy as its capture sessions see it; the proxy
/// implements it. Every operation may be called from a session thread, a
/// sender thread or a video source thread: implementations hand work over
/// through the proxy's queues and read shared facts atomically.
class CaptureSessionProxy
{
public:
    virtual ~CaptureSessionProxy() = default;

    /// The client's id (the proxy's thread name).
    virtual std::string id() = 0;
    /// Queues a JSON control message at the client's send thread; false when dropped.
    virtual bool sendControlMessage(std::string text, std::string name, bool log) = 0;
    /// Asks for the server-error message that ends a display or the client.
    virtual bool sendDisconnectMessage(int display, int code) = 0;
    /// Appends an event to the proxy's own queue; the proxy releases it.
    virtual bool postEvent(BaseEvent* event) = 0;
    /// Queues a ClientInternalEvent of that type and display at the proxy.
    virtual bool addVideoEvent(KivEvent::KivEventType type, int display) = 0;
    /// Posts a user-message warning (set or cleared) for a display, or -1 for none.
    virtual bool postWarning(int code, bool set, int display) = 0;
    /// The lock under which the client's sockets are closed one at a time.
    virtual KivMutex& socketMutex() = 0;
    /// Adds an interval's sent bytes to the client's statistics; -1 for none.
    virtual void reportSendIntervalBytes(int videoBytes, int audioBytes) = 0;
    /// Smallest round trip seen and smallest of the last three, in ms.
    virtual int minPing() = 0;
    virtual int recentMinPing() = 0;
    /// The client's video is paused by the multi-user rules.
    virtual bool videoPaused() = 0;
    /// True unless the client is one of the native client kinds.
    virtual bool isWebClient() const = 0;
    /// The decode capabilities the client reported, in its order.
    virtual std::list<KivVideoStreamSpec> decodeCaps() = 0;
    /// The audio figure of a stat request: the average of the client's
    /// audio bits per interval, rounded; 0 without an audio session.
    virtual long long audioBitsPerInterval() = 0;
};

} // namespace kiv
