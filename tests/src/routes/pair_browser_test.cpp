// The phone pairing page of the desktop program in headless Chromium: the
// whole local server (its token guard included), the page waiting for the
// phone, judged by the accessibility engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "src/app/router.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_rig.hpp"

namespace {

using json = nlohmann::json;

// The engine finds nothing serious on the page while it waits for the
// phone, at either width in either scheme, and its content sits in a main
// landmark (rules of moderate impact, asked for by name).
TEST(PairPage, AccessibleAtBothWidthsInBothSchemes) {
  velk::testing::PageRig rig;
  const auto env = [](std::string_view) { return std::optional<std::string>(); };
  auto state = velk::context::AppState::new_local(velk::context::config::Config::from_env(env), rig.io, env);
  state.local = true;
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  port->store(rig.serve(velk::app::build_router(state, port)));
  ASSERT_FALSE(rig.base.empty());
  rig.cookie("velk_local", *state.local_token);
  OPEN_OR_SKIP(rig.start(1280, 900));
  rig.navigate("/pair");
  const std::string waiting = "document.getElementById('s').textContent === 'En attente du téléphone…' && "
                              "!!document.querySelector('.qr svg')";
  ASSERT_TRUE(rig.wait_for(waiting));
  velk::testing::expect_accessible(*rig.browser, "pair", waiting);
  EXPECT_THAT(velk::testing::accessibility_violations(*rig.browser, false, {"landmark-one-main", "region"}),
              ::testing::IsEmpty());
  rig.expect_no_problems();
  rig.stop();
}

}  // namespace
