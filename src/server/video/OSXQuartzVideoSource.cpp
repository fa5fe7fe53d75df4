/*
 * Builds the scraper and the libx264 encoder for a screen-capture source and passes later changes
 * of the quality spec on to both, scraper first.
 */
#include "OSXQuartzVideoSource.h"

#include "KivLogger.h"
#include "Libx264VideoEncoder.h"
#include "OSXQuartzVideoScraper.h"

namespace kiv {

OSXQuartzVideoSource::OSXQuartzVideoSource(VideoQualitySpec& spec, KivVideoStreamSpec streamSpec,
                                           MacOSDisplayEntry* display)
    : NativeVideoSource(VideoSourceTypes::OSXQuartzVideoSource, spec, streamSpec, display)
{
    // Both objects are handed to members of the base class, whose destructor deletes them; the
    // destructor here therefore has nothing to do.
    m_scraper = new OSXQuartzVideoScraper(this, &m_vqs, display);
    m_encoder = new Libx264VideoEncoder(this, id(), &m_vqs);
    KIV_DEBUG(id() + ": Created OSXQuartzVideoSource() " + m_vqs.toString());
}

OSXQuartzVideoSource::~OSXQuartzVideoSource() = default;

bool OSXQuartzVideoSource::applyVQSToVS()
{
    if (m_scraper == nullptr)
    {
        KivLogger::error(id() + ": Partly configured VideoSource, giving up");
        return false;
    }
    // The quality spec is guarded by the sessions' lock: scraper and encoder
    // get a copy.
    VideoQualitySpec spec = getVQS();
    KIV_DEBUG(id() + ": Adjusting scraper");
    m_scraper->configure(&spec);
    if (m_encoder == nullptr)
    {
        KivLogger::error(id() + ": Encoder not found, giving up");
        return false;
    }
    KIV_DEBUG(id() + ": Adjusting encoder");
    // The encoder is given the new spec first and told to apply it afterwards; the reverse order
    // would apply the previous one.
    m_encoder->configure(&spec);
    m_encoder->applyVQS();
    return true;
}

} // namespace kiv
