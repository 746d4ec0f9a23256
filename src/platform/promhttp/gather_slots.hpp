#pragma once
// Bounds on the scrapes in flight: how many gather at the same time, and how much
// memory their gathers and replies may hold together.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace mailgauge::promhttp {

// Admits scrapes. A scrape holds a place from before it collects until its last
// byte is sent (or its client is dropped): while gathering, one of limit places
// (0: no bound) and, against byte_limit (0: no bound), an estimate of its gather's
// peak (more once it grows past it); once sending, what its gathered values hold.
// A scrape that would take the bytes in flight past byte_limit waits, unless fewer
// than kAlwaysLetIn are in flight, so a few scrapes are always served however large.
//
// The estimate starts at an eighth of byte_limit and then follows the last gather.
// A gather that has received no metric a moment after it was let in is waiting on
// its peer and holds nothing: it lends its share until metrics come, so a peer
// that does not answer keeps no scrape waiting behind another's exchange.
// Thread-safe; shared by every request of one endpoint.
class GatherSlots {
 public:
  explicit GatherSlots(size_t limit, uint64_t byte_limit = 0)
      : limit_(limit), byte_limit_(byte_limit), estimate_(byte_limit / kFirstEstimateShare) {}
  GatherSlots(const GatherSlots&) = delete;
  GatherSlots& operator=(const GatherSlots&) = delete;

  size_t Limit() const { return limit_; }
  uint64_t ByteLimit() const { return byte_limit_; }

  // How a gather's peak relates to what its gathered values hold: the collector's
  // rows and the sort's scratch come on top (about 30 MB against 7 MB at 50,000
  // users x 23 columns).
  static constexpr uint64_t kPeakPerHeld = 4;
  // What a reply holds besides its gathered values: compression state, the
  // encoder's window, the piece being sent.
  static constexpr uint64_t kReplyBytes = 1 << 20;
  // How long a gather let in may go without a metric before it counts as waiting
  // on its peer.
  static constexpr std::chrono::milliseconds kQuietGrace{200};
  // So many scrapes are let in whatever they hold: the bound is for crowds, and a
  // few honest scrapers of a large host see no change.
  static constexpr size_t kAlwaysLetIn = 4;

  // Why a scrape got no place in time.
  enum class Admission { kAdmitted, kTooManyGathering, kTooManyBytes };

 private:
  struct Entry {
    std::chrono::steady_clock::time_point Admitted;
    uint64_t Reserved = 0;  // the estimate when let in
    uint64_t Grown = 0;     // the peak its growth so far suggests
    uint64_t Keeps = 0;     // once sending: what the reply holds
    bool Receiving = false;
    bool Sending = false;
  };

 public:
  // One scrape's place; given back at the end of its scope. Used by one thread.
  class Place {
   public:
    explicit Place(GatherSlots* slots) : slots_(slots) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (taken_) slots_->leave(entry_);
    }

    // Waits for a gathering place until gathering_deadline at most, for room in
    // bytes until bytes_deadline; kAdmitted at once without slots.
    Admission Acquire(std::chrono::steady_clock::time_point gathering_deadline,
                      std::chrono::steady_clock::time_point bytes_deadline) {
      if (slots_ == nullptr) return Admission::kAdmitted;
      const Admission a = slots_->enter(gathering_deadline, bytes_deadline, entry_);
      taken_ = a == Admission::kAdmitted;
      return a;
    }
    // The gather under way holds bytes (Gathered::Bytes); from the gathering thread.
    void Grew(size_t bytes) {
      if (taken_) slots_->grew(entry_, bytes);
    }
    // The gather is done and its values hold held bytes: the gathering place is
    // given back and the share becomes what the reply keeps.
    void Gathered(uint64_t held) {
      if (taken_) slots_->gathered(entry_, held + kReplyBytes);
    }

   private:
    GatherSlots* const slots_;
    bool taken_ = false;
    std::list<Entry>::iterator entry_;
  };

 private:
  static constexpr uint64_t kFirstEstimateShare = 8;
  // From this size on a gather is receiving its peer's reply; below it, it may
  // hold only mailgauge's own few metrics.
  static constexpr size_t kReceivingBytes = 256 << 10;
  // How often a waiting scrape looks again while some gather may turn quiet.
  static constexpr std::chrono::milliseconds kRecheck{50};

  uint64_t share(const Entry& e, std::chrono::steady_clock::time_point now) const {
    if (e.Sending) return e.Keeps;
    if (e.Receiving) return std::max(e.Reserved, e.Grown);
    return now - e.Admitted < kQuietGrace ? e.Reserved : 0;
  }
  bool tooManyGathering() const { return limit_ > 0 && gathering_ >= limit_; }
  bool fits(std::chrono::steady_clock::time_point now) const {
    if (tooManyGathering()) return false;
    if (byte_limit_ == 0 || entries_.size() < kAlwaysLetIn) return true;
    uint64_t in_flight = 0;
    for (const Entry& e : entries_) in_flight += share(e, now);
    return in_flight + estimate_ <= byte_limit_;
  }
  Admission enter(std::chrono::steady_clock::time_point gathering_deadline,
                  std::chrono::steady_clock::time_point bytes_deadline, std::list<Entry>::iterator& entry) {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (fits(now)) break;
      const bool gathering = tooManyGathering();
      const auto deadline = gathering ? gathering_deadline : bytes_deadline;
      if (now >= deadline) return gathering ? Admission::kTooManyGathering : Admission::kTooManyBytes;
      // A quiet gather frees its share without a notice, so look again now and then.
      const bool quiet_possible = byte_limit_ > 0 && std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
                                    return !e.Sending && !e.Receiving;
                                  });
      free_.wait_until(lock, quiet_possible ? std::min(deadline, now + kRecheck) : deadline);
    }
    ++gathering_;
    entry = entries_.insert(entries_.end(),
                            Entry{.Admitted = std::chrono::steady_clock::now(), .Reserved = estimate_});
    return Admission::kAdmitted;
  }
  void grew(std::list<Entry>::iterator entry, size_t bytes) {
    if (bytes < kReceivingBytes) return;
    const std::lock_guard lock(mu_);
    entry->Receiving = true;
    entry->Grown = std::max<uint64_t>(entry->Grown, bytes * kPeakPerHeld);
  }
  void gathered(std::list<Entry>::iterator entry, uint64_t keeps) {
    {
      const std::lock_guard lock(mu_);
      --gathering_;
      entry->Sending = true;
      entry->Keeps = keeps;
      estimate_ = std::max<uint64_t>(keeps * kPeakPerHeld, kReplyBytes);
    }
    free_.notify_all();  // a smaller share may let several in
  }
  void leave(std::list<Entry>::iterator entry) {
    {
      const std::lock_guard lock(mu_);
      if (!entry->Sending) --gathering_;
      entries_.erase(entry);
    }
    free_.notify_all();
  }

  const size_t limit_;
  const uint64_t byte_limit_;
  std::mutex mu_;
  std::condition_variable free_;
  size_t gathering_ = 0;      // guarded by mu_
  std::list<Entry> entries_;  // guarded by mu_: the scrapes let in and not yet done
  uint64_t estimate_;         // guarded by mu_: what the next gather is expected to take
};

}  // namespace mailgauge::promhttp
