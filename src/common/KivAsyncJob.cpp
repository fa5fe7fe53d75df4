#include "KivAsyncJob.h"

#define KIV_CP_FILE 6

namespace kiv {

KivAsyncJob::KivAsyncJob(const std::string& name, bool (*function)())
    : KivThread(false), m_result(false), m_function(function), m_name(name)
{
    startThread(-1);
}

KivAsyncJob::~KivAsyncJob()
{
    // Joined here, while work() and the fields it writes still exist; the
    // base destructor would join only after they are gone.
    KivThread::stopThread(true, false);
}

void KivAsyncJob::work()
{
    KIV_CHECKPOINT(this);
    m_result = m_function();
    m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
}

bool KivAsyncJob::join(bool)
{
    stopThread(true, false);
    return m_result;
}

KivAsyncParamJob::KivAsyncParamJob(const std::string& name, bool (*function)(void*), void* param)
    : KivThread(false), m_result(false), m_param(param), m_function(function), m_name(name)
{
    startThread(-1);
}

KivAsyncParamJob::~KivAsyncParamJob()
{
    KivThread::stopThread(true, false);
}

void KivAsyncParamJob::work()
{
    KIV_CHECKPOINT(this);
    m_result = m_function(m_param);
    m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
}

bool KivAsyncParamJob::join(bool)
{
    stopThread(true, false);
    return m_result;
}

} // namespace kiv
