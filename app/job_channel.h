// The two channels between the command tasks and the backend thread.
//
// Job channel: unbounded first-in-first-out queue with any number of senders
// and exactly one receiver.
//   - `send` never blocks; it succeeds while the receiver exists and hands the
//     item back once the receiver is gone.
//   - `receive` blocks until an item is queued or no sender is left; queued
//     items come first, and only an empty queue without senders reports the
//     channel finished (nullopt).
//   - Destroying the receiver destroys every item still queued, unrun.
//
// Reply channel: one-shot, one sender and one receiver. `wait` blocks until
// the value arrives or the sender is destroyed without sending (nullopt).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessarin::app {

namespace detail {

template <typename T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  JobSender(const JobSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  JobSender(JobSender&& other) noexcept : state_(std::move(other.state_)) {}
  JobSender& operator=(JobSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~JobSender() { release(); }

  // Queues `item`; hands it back when the receiver is gone.
  std::optional<T> send(T item) {
    if (!state_) return item;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return item;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return std::nullopt;
  }

  // How many items wait to be received.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    // A receiver blocked on an empty queue must learn that nothing more comes.
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  JobReceiver(const JobReceiver&) = delete;
  JobReceiver& operator=(const JobReceiver&) = delete;
  JobReceiver(JobReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  JobReceiver& operator=(JobReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JobReceiver() { close(); }

  // The next item, or nullopt once no sender is left and nothing is queued.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

 private:
  void close() {
    if (!state_) return;
    std::deque<T> unrun;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      unrun.swap(state_->items);
    }
    // The unrun items die here, outside the lock: their destructors may wake
    // threads that then queue again and must find the receiver gone.
    unrun.clear();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<JobSender<T>, JobReceiver<T>> make_job_channel() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {JobSender<T>(state), JobReceiver<T>(state)};
}

namespace detail {

template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  bool sender_alive = true;
};

}  // namespace detail

template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Delivers the one value; a receiver that is gone simply never reads it.
  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->sender_alive = false;
    }
    state_->done.notify_all();
    state_.reset();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->done.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  // The value, or nullopt when the sender was destroyed without sending.
  std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return !state_->sender_alive; });
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tessarin::app
