// The memory that the bodies of all requests may take together. A connection reserves its
// body's declared length before reading a byte of it and keeps the reservation while the body
// lives, so a crowd of large uploads is turned away with 503 instead of taking the machine's
// memory (the connection limit times the body cap would be gigabytes).
#pragma once

#include <cstddef>
#include <mutex>

namespace ksim {

class BodyBudget {
  public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    bool Reserve(size_t n) {
        std::lock_guard<std::mutex> lock(mu_);
        if (n > limit_ - used_) return false;
        used_ += n;
        return true;
    }
    void Release(size_t n) {
        std::lock_guard<std::mutex> lock(mu_);
        used_ -= n;
    }
    size_t used() const {
        std::lock_guard<std::mutex> lock(mu_);
        return used_;
    }
    size_t limit() const { return limit_; }

  private:
    mutable std::mutex mu_;
    const size_t limit_;
    size_t used_ = 0;
};

// One connection's share of the budget, given back when the connection ends.
class BodyReservation {
  public:
    BodyReservation() = default;
    ~BodyReservation() {
        if (budget_) budget_->Release(n_);
    }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // At most one reservation per connection: a connection carries one request.
    bool Take(BodyBudget* budget, size_t n) {
        if (budget_ || !budget->Reserve(n)) return false;
        budget_ = budget;
        n_ = n;
        return true;
    }

  private:
    BodyBudget* budget_ = nullptr;
    size_t n_ = 0;
};

}  // namespace ksim
