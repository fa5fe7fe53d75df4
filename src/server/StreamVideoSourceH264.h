#pragma once
// The stream video source's start-up operations used by the permission dry
// run: its settings and the test of the external encoder.

namespace kiv {

/// Static start-up operations of the stream video source; main thread. This
/// build has no screen encoder, so the encoder test fails.
class StreamVideoSourceH264
{
public:
    static void configureInstance();
    static void configureEncoderParameter();
    /// Runs a short screen capture through the external encoder; true when it works.
    static bool testStreamEncoder(bool verbose);
};

} // namespace kiv
