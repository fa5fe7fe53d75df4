/*
 * Ties the capture thread and the colour-conversion thread into one unit that is configured,
 * started and stopped together. Pictures go from the first thread straight to the second through a
 * pointer set in the constructor; this class handles no frames itself.
 */
#include "OSXQuartzVideoScraper.h"

#include "KivLogger.h"
#include "NativeVideoSource.h"
#include "NativeVideoSourceColorConv.h"
#include "OSXQuartzVideoScraperThread.h"

namespace kiv {

OSXQuartzVideoScraper::OSXQuartzVideoScraper(NativeVideoSource* source, VideoQualitySpec* spec,
                                             MacOSDisplayEntry* display)
    : NativeVideoScraper(source, spec, display)
{
    scraperSetId("VS:" + (source != nullptr ? source->vsNumber() : std::string()) + " (Quartz, Scraper)");
    m_quartzScraperThd = std::make_unique<OSXQuartzVideoScraperThread>(source, spec, display, this);
    m_colorConvThd = std::make_unique<NativeVideoSourceColorConv>(source, spec, display, this);
    // Set once both threads exist and before either is started, because the capture loop uses the
    // pointer unchecked.
    m_quartzScraperThd->m_colorConvEventThread = m_colorConvThd.get();
}

OSXQuartzVideoScraper::~OSXQuartzVideoScraper()
{
    // Both threads must be joined before the members are destroyed, since they hold pointers to
    // this scraper and the capture thread posts to the other one.
    scraperStopThread();
}

bool OSXQuartzVideoScraper::doConfigure(VideoQualitySpec* spec)
{
    KIV_DEBUG(m_scraperId + ": doConfigure");
    // Capture thread first, so both versions agree again afterwards.
    m_quartzScraperThd->configure(spec);
    m_colorConvThd->configure(spec);
    KIV_DEBUG(m_scraperId + ": configure done");
    return true;
}

void OSXQuartzVideoScraper::doStart()
{
    KIV_DEBUG(m_scraperId + ": doStart");
}

void OSXQuartzVideoScraper::doShutdown()
{
    KIV_DEBUG(m_scraperId + ": doShutdown");
}

bool OSXQuartzVideoScraper::scraperIsRunning()
{
    return m_quartzScraperThd->state() == KivThread::THREAD_RUNNING &&
           m_colorConvThd->state() == KivThread::THREAD_RUNNING;
}

void OSXQuartzVideoScraper::scraperStartThread()
{
    m_quartzScraperThd->startThread(-1);
    m_colorConvThd->startThread(-1);
}

void OSXQuartzVideoScraper::scraperSetIsShuttingDown()
{
    // Both are told to stop before scraperStopThread waits for either, so they wind down side by
    // side.
    m_quartzScraperThd->prepareStopThread();
    m_colorConvThd->prepareStopThread();
}

void OSXQuartzVideoScraper::scraperStopThread()
{
    KIV_DEBUG(m_scraperId + ": stopping ddaScraperThd");
    m_quartzScraperThd->KivEventThread::stopThread();
    KIV_DEBUG(m_scraperId + ": stopping colorConvThd");
    m_colorConvThd->KivEventThread::stopThread();
}

} // namespace kiv
