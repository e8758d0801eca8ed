// store_worker.cpp -- the Store's thread and its queue of jobs.
#include "store_worker.h"

#include <future>

namespace gvserver {

// The constructor waits on a promise until the new thread has opened the store, so a store that
// can't be opened throws here, in the caller's thread. The Store is a local of the thread's
// function: it is made, used and destroyed on that one thread.
StoreWorker::StoreWorker(asio::io_context& io, const std::filesystem::path& data_dir, Log& log,
                         std::function<void(const std::string&)> onFailure)
    : io_(io), log_(log), on_failure_(std::move(onFailure))
{
    std::promise<void> opened;
    std::future<void> result = opened.get_future();
    thread_ = std::thread([this, data_dir, &opened] {
        std::unique_ptr<Store> store;
        try {
            store = std::make_unique<Store>(data_dir, Store::Mode::Write, [this](const char* level, const std::string& line) {
                const std::string l = level;
                log_.write(l == "error" ? LogLevel::Error : l == "warning" ? LogLevel::Warning : LogLevel::Info,
                           "store", line);
            });
        } catch (...) {
            opened.set_exception(std::current_exception());
            return;
        }
        opened.set_value();
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Stopping alone does not end the loop, only stopping with an empty queue does, so
                // drain() still gets every job posted before it run.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                // After a failure jobs are still taken out but dropped unrun, so their done
                // handlers never reach the loop and drain() still comes to an end.
                if (failed_) continue;
            }
            try {
                job(*store);
            } catch (const std::exception& e) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    failed_ = true;
                }
                const std::string why = e.what();
                log_.error("store", "a write failed, nothing more is stored or acknowledged: " + why);
                asio::post(io_, [this, why] { on_failure_(why); });
            }
        }
    });
    try {
        result.get();
    } catch (...) {
        // The destructor does not run for a constructor that throws, and destroying a joinable
        // std::thread would terminate the process.
        thread_.join();
        throw;
    }
}

StoreWorker::~StoreWorker() { drain(); }

void StoreWorker::post(Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A job posted once drain() has begun is dropped silently, and its done handler is never
        // called.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void StoreWorker::drain()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The check lets drain() be called explicitly and then again by the destructor.
    if (thread_.joinable()) thread_.join();
}

} // namespace gvserver
