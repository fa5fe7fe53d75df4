#pragma once
// The session's running applications, from a state file: Linux has no
// application registry with bundle identifiers.

#include "RunningApplications.h"

namespace kiv {

/// Stand-in application list: the state file "running-apps" of
/// $TESSEL_STANDIN_DIR, one application a line with tab-separated fields
///   bundle identifier, pid, bundle URL, executable URL, flags
/// ("-" for an unknown text; flags a comma list of hidden, active and
/// refuse, the last making activation fail). Activation marks the
/// application active and every other one inactive in the file. No file: no
/// applications. Reads the file on every call; any thread.
class StandinRunningApplications : public RunningApplications
{
public:
    std::vector<RunningApplication> applications() const override;
    bool activate(int pid) override;

    static const char* const kStateFileName;
};

} // namespace kiv
