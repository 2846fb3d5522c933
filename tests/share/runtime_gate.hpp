#pragma once
// Drives a one-worker runtime one handler at a time: a gate is a handler that holds the worker from
// the moment it starts until it is opened (at the latest when the gate goes).

#include <boost/asio/post.hpp>
#include <future>
#include <memory>

#include "core/src/ctx/runtime.hpp"

namespace velorn::test::share {

class Gate {
  public:
    void post(const core::ctx::RuntimeHandle& rt) {
        boost::asio::post(rt.io(), [started = m_started, opened = m_open->get_future()] {
            started->set_value();
            opened.wait();
        });
    }
    void wait_started() { m_started->get_future().wait(); }
    void open() {
        if (!m_opened) m_open->set_value();
        m_opened = true;
    }
    ~Gate() { open(); }

  private:
    std::shared_ptr<std::promise<void>> m_started = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> m_open = std::make_shared<std::promise<void>>();
    bool m_opened = false;
};

}  // namespace velorn::test::share
