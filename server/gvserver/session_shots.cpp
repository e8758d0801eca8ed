// session_shots.cpp -- screenshot requests ('I') and their uploads ('G', 'H', 'O')
//
// The session asks on a random schedule, at a violation and for the
// operator, and puts each upload together in a buffer of the size its
// announcement gave, never more than the policy allows: a piece that does
// not fit its place, a letter nothing asked for, or an upload that never
// ends costs that upload, not the session. Missing pieces are asked for
// again ('O') while the module still holds the upload; an upload complete
// and matching its MD5 goes to the host.

#include "session_internal.h"

#include <algorithm>
#include <cstdio>

namespace gvserver {

using namespace std::chrono_literals;

namespace {

// The module clamps the size to its screen; this asks for the whole of a
// common one, centred.
constexpr const char* kShotSize = "1920 1200 50 50";

// The name is what ties a request to its upload: takeUploadHeader finds the request by comparing
// it. Number 7 gives "gv000007.png"; requestShot keeps numbers within six digits.
std::string shotName(int32_t number)
{
    char name[32];
    std::snprintf(name, sizeof name, "gv%06d.png", number);
    return name;
}

// Looks at the eight leading bytes and nothing after them; data shorter than the signature is no
// PNG. The store makes the same check again before it writes a file.
bool isPng(const Bytes& data)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() < sizeof kSignature) return false;
    for (size_t i = 0; i < sizeof kSignature; ++i)
        if (data[i] != kSignature[i]) return false;
    return true;
}

// The delay in seconds that travels with the request. The words are matched exactly, so a new
// reason passed to requestShot counts as an operator's and gets 0 until it is added here.
int delayFor(const std::string& reason)
{
    if (reason == "schedule") return limits::kScheduleDelaySeconds;
    if (reason == "violation" || reason == "finding") return limits::kViolationDelaySeconds;
    return 0; // the operator asked: now
}

} // namespace

// True from the request until dropShot, so also while the pieces come in. escalate and shotsTick
// ask this first and thereby keep one screenshot per reason under way.
bool Session::State::shotOutstanding(const std::string& reason) const
{
    for (const ShotRequest& s : shots)
        if (s.reason == reason) return true;
    return false;
}

// takeUploadPiece drops pieces of a letter in this list without a report. The letter leaves the
// list when takeUploadHeader opens a new upload with it.
void Session::State::refuseLetter(char letter)
{
    // Letters run 'A'..'Z': the list never holds more than one of each.
    std::erase(refusedLetters, letter);
    refusedLetters.push_back(letter);
}

void Session::State::requestShot(const std::string& reason, Clock::time_point now)
{
    // Before the channel is up and after the close nothing is asked for and nothing is reported.
    if (stage != SessionStage::Scrambled) return;
    if (shots.size() >= limits::kShotsOutstanding) {
        report(ReportKind::Protocol, "screenshot",
               "a screenshot (" + reason + ") was not asked for: five requests are still unanswered");
        return;
    }
    ShotRequest s;
    s.number = nextShotNumber;
    // After 999999 the numbers begin again at 1, so the name never grows past six digits.
    nextShotNumber = nextShotNumber >= 999999 ? 1 : nextShotNumber + 1;
    s.reason = reason;
    s.name = shotName(s.number);
    s.requested = now;
    // The key is computed from this session's keys and the request number, so it differs from
    // session to session and must be built after the number is settled.
    const std::string key = std::to_string(gvpeer::requestKey(keys[2], s.number));
    const std::string fields = std::string(kShotSize) + " " + std::to_string(policy->screenshots.sample_rate);
    send(gvpeer::screenshotRequestPayload(std::to_string(delayFor(reason)), key, s.number, fields));
    act(ActionKind::Screenshot, reason, std::to_string(s.number));
    shots.push_back(std::move(s));
}

void Session::State::scheduleNext(Clock::time_point now)
{
    const auto low = policy->screenshots.min_interval;
    const auto high = policy->screenshots.max_interval;
    // A longest interval of zero or less turns the schedule off. shotsTick comes back here on each
    // tick while nothing is scheduled, so a policy that turns it on takes effect by itself.
    if (high.count() <= 0) {
        nextScheduled.reset();
        return;
    }
    // The lower bound is forced into 0..high, so the span cannot go negative. With 60 and 300
    // seconds the span is 240 and the draw gives 60000 to 300000 ms; the + 1 below makes the upper
    // end reachable. A low above high gives exactly high.
    const int64_t lo = low.count() < 0 ? 0 : std::min(low.count(), high.count());
    const int64_t span = high.count() - lo;
    // Milliseconds, so two players' schedules rarely meet.
    const uint64_t ms = static_cast<uint64_t>(lo) * 1000 + secureRandom(static_cast<uint64_t>(span) * 1000 + 1);
    nextScheduled = now + std::chrono::milliseconds(ms);
}

void Session::State::takeUploadHeader(const gvpeer::UploadHeader& header, Clock::time_point now)
{
    // Opens the buffer for a requested screenshot. The file name picks the request; from then on
    // the letter alone identifies the upload, because pieces carry no name.
    size_t i = 0;
    while (i < shots.size() && shots[i].name != header.name) ++i;
    if (i == shots.size()) {
        protocol("upload", "an upload nothing asked for: " + header.name.substr(0, 64), now);
        refuseLetter(header.letter);
        return;
    }
    ShotRequest& s = shots[i];
    // Checked before the buffer is allocated, since the size is the client's word. A refused size
    // ends the request, and the letter is refused so that pieces already on their way make no
    // further reports.
    const uint32_t limit = std::min(policy->screenshots.max_upload_bytes, limits::kUploadHardMax);
    if (header.size == 0 || header.size > limit) {
        report(ReportKind::Protocol, "upload",
               s.name + " announced " + std::to_string(header.size) + " bytes; the limit is " +
                   std::to_string(limit));
        refuseLetter(header.letter);
        dropShot(i);
        return;
    }
    for (const ShotRequest& other : shots)
        if (&other != &s && other.announced && other.letter == header.letter) {
            protocol("upload", std::string("two uploads with letter ") + header.letter, now);
            return;
        }
    // A restart from the start announces the file again: it begins afresh.
    s.announced = true;
    s.letter = header.letter;
    s.size = static_cast<uint32_t>(header.size);
    s.md5 = header.digest;
    s.data.assign(s.size, 0);
    // Rounded up: a file one byte longer than two pieces needs three. The size is at least 1 here,
    // so there is at least one piece.
    const size_t pieces = (s.size + gv_shared::kUploadPieceSize - 1) / gv_shared::kUploadPieceSize;
    s.have.assign(pieces, false);
    s.haveCount = 0;
    s.lastPiece = now;
    // Set on the first announcement only: a file sent again after a restart does not gain time. An
    // upload of 100 pieces has 30 + 100 = 130 seconds.
    if (s.restarts == 0) s.deadline = now + limits::kUploadBase + std::chrono::seconds(pieces);
    std::erase(refusedLetters, header.letter);
}

void Session::State::takeUploadPiece(const gvpeer::UploadPiece& piece, Clock::time_point now)
{
    size_t i = 0;
    while (i < shots.size() && !(shots[i].announced && shots[i].letter == piece.letter)) ++i;
    if (i == shots.size()) {
        for (char c : refusedLetters)
            if (c == piece.letter) return; // the rest of an upload refused already
        protocol("upload", std::string("a piece of letter ") + piece.letter + " that no announcement opened", now);
        return;
    }
    ShotRequest& s = shots[i];
    const size_t n = static_cast<size_t>(piece.number);
    const size_t at = n * gv_shared::kUploadPieceSize;
    // The number is tested first: n below the piece count means at is below the size, so the
    // subtraction cannot wrap. Every piece but the last must be full, and the last must hold
    // exactly the rest.
    if (n >= s.have.size() ||
        piece.data.size() != std::min<size_t>(gv_shared::kUploadPieceSize, s.size - at)) {
        protocol("upload", s.name + ": piece " + std::to_string(n) + " of " + std::to_string(piece.data.size()) +
                               " bytes does not fit an upload of " + std::to_string(s.size),
                 now);
        return;
    }
    std::copy(piece.data.begin(), piece.data.end(), s.data.begin() + static_cast<std::ptrdiff_t>(at));
    // A piece sent twice is copied again but counted once, so haveCount reaches the piece count
    // only when no piece is missing.
    if (!s.have[n]) {
        s.have[n] = true;
        ++s.haveCount;
    }
    s.lastPiece = now;
    // finishShot may erase this entry, which leaves s dangling; nothing may use it afterwards.
    if (s.haveCount == s.have.size()) finishShot(i, now);
}

// Called with all pieces present. A digest mismatch keeps the request and asks again while
// restarts are left; every other outcome removes it.
void Session::State::finishShot(size_t index, Clock::time_point now)
{
    ShotRequest& s = shots[index];
    if (gvpeer::md5Hex(s.data) != s.md5) {
        if (s.restarts < limits::kRestarts) {
            ++s.restarts;
            protocol("upload", s.name + ": the file does not match its MD5; asked for it again", now);
            // Pieces match announced uploads only, so none is taken until a new header has emptied
            // the buffer. The -1 stands where shotsTick gives the number of a piece.
            s.announced = false;
            send(gvpeer::restartPayload(s.letter, -1));
            return;
        }
        report(ReportKind::Protocol, "upload", s.name + ": the file does not match its MD5");
        dropShot(index);
        return;
    }
    if (!isPng(s.data)) {
        report(ReportKind::Protocol, "upload", s.name + ": the file is not a PNG");
        dropShot(index);
        return;
    }
    // The event takes what it needs out of s before dropShot erases the entry s refers to. The
    // host is called last, when the session's own state is settled.
    ScreenshotEvent e;
    e.session = key;
    e.at_ms = host.wallClockMs();
    e.reason = s.reason;
    e.request_number = s.number;
    e.md5 = s.md5;
    e.png = std::move(s.data);
    dropShot(index);
    host.screenshot(std::move(e));
}

void Session::State::dropShot(size_t index)
{
    // Erasing shifts the later entries down, so indexes and references into shots do not survive
    // this call.
    shots.erase(shots.begin() + static_cast<std::ptrdiff_t>(index));
    // A kick that waited for this evidence goes ahead once none is left.
    if (pendingKick) {
        // The kick's text begins with the reason: "violation: ..." waits for requests whose reason
        // is "violation". The kick is only made due here; rulesTick carries it out.
        bool waiting = false;
        for (const ShotRequest& s : shots)
            if (pendingKick->why.rfind(s.reason + ":", 0) == 0) waiting = true;
        if (!waiting) pendingKick->due = Clock::time_point::min();
    }
}

void Session::State::shotsTick(Clock::time_point now)
{
    if (!nextScheduled) scheduleNext(now);
    if (nextScheduled && now >= *nextScheduled) {
        // While an earlier scheduled screenshot is still open this turn is skipped, but the next
        // time is drawn all the same.
        if (!shotOutstanding("schedule")) requestShot("schedule", now);
        scheduleNext(now);
    }
    // The index moves on only past an entry that stays; after dropShot the next entry already sits
    // at i.
    for (size_t i = 0; i < shots.size();) {
        ShotRequest& s = shots[i];
        if (!s.announced) {
            if (now - s.requested > limits::kShotAnswer) {
                report(ReportKind::Protocol, "screenshot",
                       s.name + " (" + s.reason + ") was not announced within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits::kShotAnswer).count()) +
                           " s");
                dropShot(i);
                continue;
            }
        } else if (now > s.deadline) {
            report(ReportKind::Protocol, "upload",
                   s.name + ": abandoned with " + std::to_string(s.haveCount) + " of " +
                       std::to_string(s.have.size()) + " pieces after its deadline");
            refuseLetter(s.letter);
            dropShot(i);
            continue;
        } else if (now - s.lastPiece > limits::kPieceTimeout) {
            // Restarts for silence and for a wrong digest share one count. An upload that stays
            // silent from its announcement gets five restarts about 3 seconds apart and is given
            // up after about 18.
            if (s.restarts >= limits::kRestarts) {
                report(ReportKind::Protocol, "upload",
                       s.name + ": abandoned with " + std::to_string(s.haveCount) + " of " +
                           std::to_string(s.have.size()) + " pieces after " + std::to_string(s.restarts) +
                           " restarts");
                refuseLetter(s.letter);
                dropShot(i);
                continue;
            }
            // There is a gap to find, because a complete upload has already gone through
            // finishShot. With pieces 0, 1 and 3 present the module is asked to go on from 2.
            size_t first = 0;
            while (first < s.have.size() && s.have[first]) ++first;
            ++s.restarts;
            // Restarts the silence clock, so the module has another kPieceTimeout to answer before
            // the next request.
            s.lastPiece = now;
            send(gvpeer::restartPayload(s.letter, static_cast<int>(first)));
        }
        ++i;
    }
}

} // namespace gvserver
