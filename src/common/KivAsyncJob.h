#pragma once
// One-shot jobs: a function run on its own thread as soon as the job is
// created, its result handed back by join().

#include "KivThread.h"

#include <string>

namespace kiv {

/// Runs function() on an anonymous thread from construction on. join() (from
/// any one thread) waits for it and returns its result; the destructor joins
/// a job that nobody joined.
class KivAsyncJob final : public KivThread
{
public:
    KivAsyncJob(const std::string& name, bool (*function)());
    ~KivAsyncJob() override;

    void work() override;
    /// Waits for the function and returns its result; again at once later.
    bool join(bool unused = false);
    const std::string& name() const { return m_name; }

private:
    bool m_result;
    bool (*m_function)();
    /// Kept for the creator; not the thread's name, so log lines stay anonymous.
    std::string m_name;
};

/// As KivAsyncJob, for a function that takes one parameter.
class KivAsyncParamJob final : public KivThread
{
public:
    KivAsyncParamJob(const std::string& name, bool (*function)(void*), void* param);
    ~KivAsyncParamJob() override;

    void work() override;
    bool join(bool unused = false);
    const std::string& name() const { return m_name; }

private:
    bool m_result;
    void* m_param;
    bool (*m_function)(void*);
    std::string m_name;
};

} // namespace kiv
