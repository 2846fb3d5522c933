#pragma once
// An application signed in at the stand-in with real installed extensions: "acme.bridge" (clipboard,
// usb, browser, location, files.write, net hosts, notifications, two settings; everything granted but
// usb), "acme.plain" (no permissions), "acme.hosts" (hosts the user approves) and "acme.stopped"
// (blocked by the service). Calls go through the IPC guard and the
// dispatcher as the shell page's would.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/mod/state.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test_ext_bridge {

using OJson = nlohmann::ordered_json;

OJson permission_item(const std::string& name, OJson value);
OJson bridge_manifest(const std::string& id, OJson permissions, OJson settings = OJson::array());

class BridgeTest : public test::ServiceTest {
  protected:
    std::shared_ptr<platform::MemoryClipboard> board = std::make_shared<platform::MemoryClipboard>();
    std::unique_ptr<test::AppHarness> harness;
    std::shared_ptr<app::ext::ExtState> state;
    // A derived fixture's own states, registered before the application's set-up.
    std::function<void(app::lib::App&)> extra_before_setup;
    // The install list the service answers.
    OJson installs = OJson::array();

    void SetUp() override;
    void TearDown() override;

    // `extra`: more files of the package {name: text}.
    void publish(const OJson& manifest, const OJson& extra = OJson::object());
    test::CallAnswer call(const std::string& command, const OJson& body = OJson::object(),
                          const std::string& label = "main");
    // Another user of the stand-in signs in; the service's install list is the same for them.
    void sign_in_other_user();
    // ext_call as the shell page sends it.
    test::CallAnswer ext_call(const std::string& ext_id, const std::string& method, OJson args,
                              OJson facts = OJson::object(), const std::string& label = "main");
    std::string frame_key(const std::string& ext_id, const std::string& presentation = "page",
                          const std::string& label = "main");
};

}  // namespace velorn::test_ext_bridge
