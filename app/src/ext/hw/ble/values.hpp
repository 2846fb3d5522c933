#pragma once
// The values of one Bluetooth LE connection on their way to the pages: one event at a time (the next
// once the pages have run the last), at most `max` waiting. A device that notifies faster than the page
// takes its values loses its oldest waiting ones, not this process's memory: the stack's signals cannot
// be held back.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace velorn::app::ext {

class BleValueQueue : public std::enable_shared_from_this<BleValueQueue> {
  public:
    // `send` emits one payload and runs `taken` once the pages have run it (possibly before it returns).
    using Send = std::function<void(const nlohmann::ordered_json& payload, std::function<void()> taken)>;
    // Runs a job on a thread of the queue's choosing: an acknowledgement comes on the pages' thread
    // (the GTK thread), which must not serialise and emit the next value itself.
    using Post = std::function<void(std::function<void()> job)>;
    BleValueQueue(std::string id, std::size_t max, Send send, Post post);

    // Any thread (the stack's signal thread): the value is sent from it when nothing is in flight.
    void push(nlohmann::ordered_json payload);
    // Nothing more is sent; waiting values are dropped.
    void close();

  private:
    void pump();
    void taken();

    const std::string m_id;
    const std::size_t m_max;
    const Send m_send;
    const Post m_post;
    std::mutex m_mutex;  // guards the fields below
    std::deque<nlohmann::ordered_json> m_waiting;
    bool m_in_flight = false;
    bool m_pumping = false;  // a pump loop runs: an acknowledgement leaves the next send to it
    bool m_closed = false;
    bool m_drop_logged = false;
};

}  // namespace velorn::app::ext
