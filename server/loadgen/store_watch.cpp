// store_watch.cpp -- see store_watch.h

#include "store_watch.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "evidence.h"
#include "store.h"

namespace gvload {

double nearestRank(const std::vector<double>& sorted, double q)
{
    if (sorted.empty()) return 0;
    const size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(k, 1)) - 1];
}

void LatencyBook::sent(const std::string& detail, double atMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.emplace(detail, atMs).second) sentAt_.push_back(atMs);
}

bool LatencyBook::stored(const std::string& detail, double handledMs, double seenMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(detail);
    if (it == waiting_.end()) return false;
    const double sentAt = it->second;
    pairs_.push_back({sentAt, std::max(0.0, seenMs - sentAt), std::max(0.0, handledMs - sentAt),
                      std::max(0.0, seenMs - handledMs)});
    waiting_.erase(it);
    return true;
}

LatencyBook::Figures LatencyBook::figures(double from) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Figures f;
    f.sent = static_cast<size_t>(std::count_if(sentAt_.begin(), sentAt_.end(), [&](double t) { return t >= from; }));
    auto spread = [&](double Pair::*field) {
        std::vector<double> v;
        for (const Pair& p : pairs_)
            if (p.sentAt >= from) v.push_back(p.*field);
        std::sort(v.begin(), v.end());
        Spread s;
        s.p50 = nearestRank(v, 0.50);
        s.p99 = nearestRank(v, 0.99);
        s.max = v.empty() ? 0 : v.back();
        return std::make_pair(v.size(), s);
    };
    std::tie(f.stored, f.total) = spread(&Pair::total);
    f.reach = spread(&Pair::reach).second;
    f.store = spread(&Pair::store).second;
    return f;
}

StoreWatch::StoreWatch(const std::filesystem::path& dataDir) :
    db_(std::make_unique<gvserver::sql::Database>(dataDir / "gvserver.db", SQLITE_OPEN_READONLY))
{
    sqlite3_busy_timeout(db_->handle(), 1000);
}

StoreWatch::~StoreWatch() = default;

size_t StoreWatch::poll(const std::function<void(const std::string& detail, int64_t atMs)>& row)
{
    gvserver::sql::Statement q(*db_, "SELECT id, detail, at_ms FROM reports WHERE id > ? AND kind = ? ORDER BY id");
    q.bind(1, lastReport_).bindText(2, gvserver::reportKindName(gvserver::ReportKind::RuleViolation));
    size_t n = 0;
    while (q.step()) {
        lastReport_ = q.integer(0);
        row(q.text(1), q.integer(2));
        ++n;
    }
    return n;
}

int64_t StoreWatch::openSessions()
{
    gvserver::sql::Statement q(*db_, "SELECT count(*) FROM sessions WHERE ended_ms IS NULL");
    return q.step() ? q.integer(0) : 0;
}

int64_t StoreWatch::screenshots()
{
    gvserver::sql::Statement q(*db_, "SELECT count(*) FROM screenshots");
    return q.step() ? q.integer(0) : 0;
}

} // namespace gvload
