#pragma once
// A scripted display list for what a virtual X server cannot show: displays
// that sleep, mirror sets, more displays than the server takes, missing
// UUIDs, no display at all.

#include "DisplayList.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel_test {

/// The facts a FakeDisplayList reports; tests change them between reads.
struct FakeDisplayFacts
{
    std::vector<kiv::DisplayInfo> displays;
    bool reachable = true;
    /// Main display; when mainWidth is 0 the first listed display is main.
    uint32_t mainId = 0;
    int mainWidth = 0;
    int mainHeight = 0;
    bool imageAvailable = true;
    int imageWidth = 0;
    int imageHeight = 0;
    /// Product names by id; ids listed here with an empty name have none.
    std::map<uint32_t, std::string> productNames;
    std::vector<std::string> videoDevices;
    std::vector<std::string> muxedDevices;
    int gpuResult = 0;
    std::string gpuText;
};

/// A shared, locked set of facts; several FakeDisplayList objects may read
/// the same one while the test edits it from another thread.
class FakeDisplays
{
public:
    /// A display with a name-based UUID and id.
    static kiv::DisplayInfo display(const std::string& name, uint32_t id, int x, int y, int width, int height);

    /// Applies an edit under the lock.
    template <typename Edit>
    void edit(Edit edit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        edit(m_facts);
    }
    FakeDisplayFacts facts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_facts;
    }
    void setDisplays(std::vector<kiv::DisplayInfo> displays)
    {
        edit([&displays](FakeDisplayFacts& facts) { facts.displays = std::move(displays); });
    }
    /// Number of onlineDisplays() calls so far.
    int reads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reads;
    }

private:
    friend class FakeDisplayList;
    mutable std::mutex m_mutex;
    FakeDisplayFacts m_facts;
    int m_reads = 0;
};

/// DisplayList over a FakeDisplays; any thread.
class FakeDisplayList : public kiv::DisplayList
{
public:
    explicit FakeDisplayList(std::shared_ptr<FakeDisplays> displays) : m_displays(std::move(displays)) {}

    bool onlineDisplays(std::vector<kiv::DisplayInfo>& displays) override;
    bool mainDisplay(uint32_t& id, int& width, int& height) override;
    bool mainDisplayImageSize(int& width, int& height) override;
    kiv::DisplayNameResult productName(uint32_t id, std::string& name) override;
    int gpuModel(std::string& text) override;
    void captureDevices(std::vector<std::string>& video, std::vector<std::string>& muxed) override;
    std::string describe() override { return "fake displays"; }

private:
    std::shared_ptr<FakeDisplays> m_displays;
};

} // namespace tessel_test
