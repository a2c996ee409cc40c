// The directives' table: what its rows promise the guide, the loader and a
// reload.
#include "directives/directives.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qel/reload_rules.hpp"
#include "runtime/policy.hpp"

namespace {

using qel::directives::DirectiveInfo;
using qel::directives::kDirectives;

TEST(Directives, RowsKeepTheirPromises) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/docs/language.md");
  ASSERT_TRUE(in) << "docs/language.md";
  std::stringstream guide;
  guide << in.rdbuf();
  for (const DirectiveInfo& d : kDirectives) {
    // Hover and completion point to the section; a renamed heading breaks it.
    const bool headed =
        guide.str().find("## " + std::string(d.section) + "\n") != std::string::npos;
    EXPECT_TRUE(headed) << d.key << ": no section " << d.section;
    // A default that does not read would be dropped without a word.
    if (d.defaultValue == "none") continue;
    qel::directives::Values values;
    EXPECT_FALSE(qel::directives::Read(d, d.defaultValue, values)) << d.key;
  }
}

TEST(ReloadRules, ARestartIsNeededWhereTheRowSays) {
  qel::runtime::Policy next;
  next.port = "9001";
  next.type = "edge";
  next.proxy = std::make_shared<const qel::sets::AddressSet>();
  next.reusePort = true;
  next.log = qel::runtime::LogForm::Json;
  next.metrics = qel::sets::Endpoint{};
  next.metrics->port = 9109;
  const std::optional<qel::sets::Endpoint> none;
  const qel::cmd::Serving serving{"8080", "all", false, qel::runtime::LogForm::Console, none, ""};
  // @proxy is taken with the policy: no line for it.
  const std::vector<std::string> expected = {
      "Policy reload: @listen 9001 needs a restart; still listening on :8080",
      "Policy reload: @type edge needs a restart; still serving as all",
      "Policy reload: @reuseport on needs a restart; the socket stays as it is (off)",
      "Policy reload: @log json needs a restart; decisions are still logged as console",
      "Policy reload: @metrics " + next.metrics->Text() + " needs a restart; no metrics are served",
  };
  EXPECT_EQ(qel::cmd::RestartNotes(next, serving), expected);

  const qel::runtime::Policy same;
  const std::optional<qel::sets::Endpoint> unchanged;
  const qel::cmd::Serving as{"", "", false, qel::runtime::LogForm::Console, unchanged, ""};
  EXPECT_TRUE(qel::cmd::RestartNotes(same, as).empty());
}

}  // namespace
