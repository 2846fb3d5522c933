#pragma once
// The application with a Secure Area to drive: a registered sync device, the device key kept in an
// in-memory secret store, and a confirmation question the test answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/src/secure/area/access.hpp"
#include "app/src/secure/confirm/secure_confirm.hpp"
#include "core/src/secret_store/entries.hpp"
#include "core/src/secure/area/secure_state.hpp"
#include "core/src/sync/state.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test::secure_app {

struct Answer {
    bool ok = false;
    nlohmann::json value;
    bool secret = false;  // sent by the road that overwrites the text
};

class SecureAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        sync_as_device(h, 42, "sync-device-key");
        h.app().states().manage(std::make_shared<app::secure::area::SecureDeviceKeys>(app::secure::area::SecureDeviceKeys{
            .entries = entries,
            .moved = [this](const core::secure::area::DeviceKeyDescriptor&, std::chrono::seconds) {
                if (on_gate) on_gate();
                return true;
            },
        }));
        h.app().states().manage<app::secure::confirm::SecureAsker>(std::make_shared<Asker>(*this));
    }

    // Keeps each question's texts and answers with `approve`.
    class Asker final : public app::secure::confirm::SecureAsker {
    public:
        explicit Asker(SecureAppTest& test) : m_test(test) {}
        core::ctx::Pending<bool> ask(core::ctx::ConfirmPrompt prompt) override {
            m_test.asked.push_back(prompt.title + ": " + prompt.message);
            if (m_test.on_ask) m_test.on_ask();
            return core::ctx::Pending<bool>::ready(m_test.approve);
        }

    private:
        SecureAppTest& m_test;
    };

    Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        auto a = h.call(command, args.dump());
        return {a.resolved, nlohmann::json::parse(a.json), a.secret};
    }
    std::shared_ptr<core::secure::area::SecureState> state() { return h.app().states().get<core::secure::area::SecureState>(); }

    AppHarness h;
    std::shared_ptr<core::secret_store::MemorySecretEntries> entries =
        std::make_shared<core::secret_store::MemorySecretEntries>();
    std::function<void()> on_gate;
    std::function<void()> on_ask;
    bool approve = true;
    std::vector<std::string> asked;
};

}  // namespace velorn::test::secure_app
