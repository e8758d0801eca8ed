// store_watch.h -- how long a violation report takes to become a row in
// gvserver's store, measured from outside gvserver
//
// The generator tells a LatencyBook each report as it goes out (the detail
// its row will hold, and the time); a StoreWatch reads the rows committed
// since its last poll through a read-only connection of its own (WAL lets
// it read beside the daemon's writer without blocking it), and the book
// pairs each row with its report. A row is seen at or after its commit, so
// every figure is an upper bound, too long by at most the polling interval.
// Nothing in gvserver changes for it: the row keeps the value the report
// carried, and the generator marks every violation's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace gvserver::sql {
class Database;
}

namespace gvload {

// The nearest-rank quantile q (0 < q <= 1) of values sorted ascending; 0
// when there are none.
double nearestRank(const std::vector<double>& sorted, double q);

// Times in milliseconds of the wall clock (the store's rows keep gvserver's
// wall-clock time of the report), as the caller reads it.
class LatencyBook {
public:
    // A report went out. While an earlier report with the same detail has
    // no row yet, the earlier one keeps its time.
    void sent(const std::string& detail, double atMs);
    // A row was seen at seenMs; handledMs is the time the row holds (when
    // gvserver's session took the report). True when it was a report's
    // first row; rows nothing sent (answers, another load's rows) and
    // second rows are left out.
    bool stored(const std::string& detail, double handledMs, double seenMs);

    struct Spread {
        double p50 = 0, p99 = 0, max = 0; // ms, nearest rank
    };
    struct Figures {
        size_t sent = 0;               // reports sent at or after `from`
        size_t stored = 0;             // of which a row was seen
        Spread total;                  // report sent to row seen
        Spread reach;                  // report sent to gvserver's session (the link, both loops)
        Spread store;                  // session to row seen (the store worker's queue and commit)
    };
    // The reports sent at or after `from`.
    Figures figures(double from = 0) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, double> waiting_;  // sent, no row yet
    std::vector<double> sentAt_;                       // every report counted
    struct Pair {
        double sentAt, total, reach, store;
    };
    std::vector<Pair> pairs_;
};

// Reads the rows gvserver commits, from outside it.
class StoreWatch {
public:
    // <data>/gvserver.db, which gvserver has made; throws gvserver::StoreError.
    explicit StoreWatch(const std::filesystem::path& dataDir);
    ~StoreWatch();
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // Calls row(detail, at_ms) for each rule violation's row committed
    // since the last poll, in the order of the store; returns how many.
    size_t poll(const std::function<void(const std::string& detail, int64_t atMs)>& row);
    // Sessions without an end.
    int64_t openSessions();
    // Screenshots stored so far (rows; every row's file is whole before
    // its row is committed).
    int64_t screenshots();

private:
    std::unique_ptr<gvserver::sql::Database> db_;
    int64_t lastReport_ = 0;
};

} // namespace gvload
