// store_worker.h -- the one thread that owns the Store
//
// The event loop never waits for the disk: it posts jobs here, in order,
// and gets what it needs back as handlers posted to the loop. Jobs run in
// the order they were posted, so a job posted after others is a barrier
// for them (the link's ACK waits on one). A write that fails is fatal: the
// worker stops taking jobs and tells the loop, because acknowledging what
// was not stored would lose evidence for good.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio.hpp>

#include "log.h"
#include "store.h"

namespace gvserver {

class StoreWorker {
public:
    using Job = std::function<void(Store&)>;

    // Opens the store on the worker's thread (migration, start-up check);
    // throws StoreError when it does not open. onFailure runs on the loop
    // after a write failed.
    StoreWorker(asio::io_context& io, const std::filesystem::path& data_dir, Log& log,
                std::function<void(const std::string&)> onFailure);
    ~StoreWorker();

    void post(Job job);
    // Runs job on the worker, then done(result) on the loop.
    template <class Result>
    void call(std::function<Result(Store&)> job, std::function<void(Result)> done)
    {
        post([this, job = std::move(job), done = std::move(done)](Store& store) mutable {
            Result r = job(store);
            asio::post(io_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
        });
    }
    // Runs everything posted so far, then ends the thread.
    void drain();

private:
    void run(std::filesystem::path data_dir);

    asio::io_context& io_;
    Log& log_;
    std::function<void(const std::string&)> on_failure_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread thread_;
};

} // namespace gvserver
