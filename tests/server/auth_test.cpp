// Access and admin PINs: the guards, the two auth endpoints and PIN changes
// through the settings endpoint taking effect on the next request.

#include <gtest/gtest.h>

#include "fixture.h"

namespace servertest {
namespace {

using H = std::vector<std::pair<std::string, std::string>>;

// googletest builds a new Auth object for each TEST_F, so the tests do not share this Hub member.
class Auth : public ::testing::Test {
 protected:
  // Writes the PINs straight to the store instead of going through the settings endpoint. A
  // failing ASSERT in a void helper returns from the helper only, and the calling test carries on.
  void setPins(std::optional<std::string> access, std::optional<std::string> admin) {
    ASSERT_TRUE(hub.store->UpdateHubSettingsFull("", access, admin, -1, std::nullopt));
  }
  Hub hub;
};

// With no admin PIN set, every caller counts as admin, so the login accepts any text and reports
// adminPinEnabled as false.
TEST_F(Auth, NoPinsEverybodyPasses) {
  auto st = parse(hub.get("/api/auth/status").body);
  EXPECT_EQ(st["pinRequired"], false);
  EXPECT_EQ(st["authenticated"], true);
  EXPECT_EQ(st["adminPinEnabled"], false);
  EXPECT_EQ(st["isAdmin"], true);
  EXPECT_EQ(st["hubName"], "Tolvane Hub (Общий сканер)");
  EXPECT_EQ(st["version"].get<std::string>().substr(0, 1), "v");
  EXPECT_EQ(hub.get("/api/state").status, 200);
  EXPECT_EQ(hub.post("/api/queue/pause", "{}").status, 200);
  auto login = hub.post("/api/auth/admin", R"({"adminPin":"whatever"})");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(parse(login.body), parse(R"({"ok":true,"isAdmin":true,"adminPinEnabled":false})"));
}

struct GuardCase {
  std::string name;
  std::string method;
  std::string target;
  H headers;
  int status;
  // Left empty for rows that expect success; the body checks are then skipped.
  std::string flag;  // member expected true in the JSON error
};

// The access check comes before the admin check: a right admin PIN without the access PIN gives
// 401, and 403 appears only once the access PIN has matched. Either the header or the query may
// carry a PIN, and a right query value wins over a wrong header. Query values are compared
// untrimmed, so 1234%20 decodes to "1234 " and fails.
TEST_F(Auth, GuardTable) {
  setPins("1234", "9876");
  const GuardCase cases[] = {
      {"no pin", "GET", "/api/state", {}, 401, "pinRequired"},
      {"wrong header", "GET", "/api/state", {{"X-Scan-Pin", "0000"}}, 401, "pinRequired"},
      {"right header", "GET", "/api/state", {{"X-Scan-Pin", "1234"}}, 200, ""},
      {"wrong header right query", "GET", "/api/state?pin=1234", {{"X-Scan-Pin", "0000"}}, 200, ""},
      {"query with trailing blank", "GET", "/api/state?pin=1234%20", {}, 401, "pinRequired"},
      {"events without pin", "GET", "/api/events", {}, 401, "pinRequired"},
      {"admin route without access pin", "POST", "/api/queue/pause", {{"X-Admin-Pin", "9876"}}, 401, "pinRequired"},
      {"admin route without admin pin", "POST", "/api/queue/pause", {{"X-Scan-Pin", "1234"}}, 403, "adminRequired"},
      {"admin route admin query blank", "POST", "/api/queue/pause?adminPin=9876%20", {{"X-Scan-Pin", "1234"}}, 403,
       "adminRequired"},
      {"admin route both", "POST", "/api/queue/pause", {{"X-Scan-Pin", "1234"}, {"X-Admin-Pin", "9876"}}, 200, ""},
      {"admin route admin query", "POST", "/api/queue/pause?adminPin=9876&pin=1234", {}, 200, ""},
      {"clear needs access only", "POST", "/api/queue/clear", {{"X-Scan-Pin", "1234"}}, 200, ""},
      {"settings get after guards", "GET", "/api/settings", {{"X-Scan-Pin", "1234"}}, 403, "adminRequired"},
      {"status stays open", "GET", "/api/auth/status", {}, 200, ""},
      {"static stays open", "GET", "/", {}, 200, ""},
  };
  // The rows run in order against one hub, so a pause accepted in one row still holds for those
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hub.call(c.method, c.target, c.method == "POST" ? "{}" : "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.flag.empty()) {
      auto j = parse(r.body);
      // Indexing by a member that is absent yields null, which makes this comparison fail with the
      // row name in the trace.
      EXPECT_EQ(j[c.flag], true);
      EXPECT_TRUE(j["error"].is_string());
    }
  }
  auto denied = parse(hub.get("/api/state").body);
  EXPECT_EQ(denied["error"], "Требуется PIN-код доступа");
  auto noAdmin = parse(hub.post("/api/queue/pause", "{}", {{"X-Scan-Pin", "1234"}}).body);
  EXPECT_EQ(noAdmin["error"], "Требуются права администратора");
}

// The status route answers without a PIN, but its authenticated and isAdmin members depend on the
// PINs sent with that same request.
TEST_F(Auth, StatusReportsPinsAndCallerRights) {
  setPins("1234", "9876");
  auto anon = parse(hub.get("/api/auth/status").body);
  EXPECT_EQ(anon["pinRequired"], true);
  EXPECT_EQ(anon["authenticated"], false);
  EXPECT_EQ(anon["adminPinEnabled"], true);
  EXPECT_EQ(anon["isAdmin"], false);
  auto both = parse(hub.get("/api/auth/status", {{"X-Scan-Pin", "1234"}, {"X-Admin-Pin", "9876"}}).body);
  EXPECT_EQ(both["authenticated"], true);
  EXPECT_EQ(both["isAdmin"], true);
}

TEST_F(Auth, AdminLoginTrimsTheBodyPin) {
  setPins("1234", "9876");
  H access{{"X-Scan-Pin", "1234"}};
  // Blanks around the PIN are dropped here, unlike in the query values of GuardTable.
  auto ok = hub.post("/api/auth/admin", R"({"adminPin":"  9876 "})", access);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(parse(ok.body), parse(R"({"ok":true,"isAdmin":true,"adminPinEnabled":true})"));
  auto wrong = hub.post("/api/auth/admin", R"({"adminPin":"1111"})", access);
  EXPECT_EQ(wrong.status, 403);
  auto j = parse(wrong.body);
  EXPECT_EQ(j["error"], "Неверный PIN администратора");
  EXPECT_EQ(j["isAdmin"], false);
  // The absent member tells a failed login apart from a refusal by the admin guard, which also
  // answers 403.
  EXPECT_FALSE(j.contains("adminRequired"));
  // A body that is not JSON is treated like a wrong PIN. The next call sends the right admin PIN
  // but no access PIN, and the access guard stops it with 401.
  EXPECT_EQ(hub.post("/api/auth/admin", "not json", access).status, 403);
  EXPECT_EQ(hub.post("/api/auth/admin", R"({"adminPin":"9876"})").status, 401);
}

// The steps build on each other: each request relies on the PINs left by the one before it.
TEST_F(Auth, PinChangesGovernTheNextRequest) {
  // No admin PIN yet: anybody sets one, keeping the retention.
  auto set = hub.post("/api/settings", R"({"adminPin":"4321","retentionHours":-1})");
  ASSERT_EQ(set.status, 200);
  auto j = parse(set.body);
  EXPECT_EQ(j["adminPinEnabled"], true);
  EXPECT_EQ(j["pinEnabled"], false);
  // The same request that has just succeeded is refused, because the PIN it set is already in
  // force and no admin header is sent.
  auto again = hub.post("/api/settings", R"({"adminPin":"4321","retentionHours":-1})");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(parse(again.body)["adminRequired"], true);

  // An access PIN with blanks around it is stored trimmed.
  H admin{{"X-Admin-Pin", "4321"}};
  ASSERT_EQ(hub.post("/api/settings", R"({"accessPin":"  5555 ","retentionHours":-1})", admin).status, 200);
  EXPECT_EQ(hub.get("/api/state?pin=5555").status, 200);
  // The query decodes to "  5555 ", the very text given to the settings endpoint, yet only the
  // trimmed form matches.
  EXPECT_EQ(hub.get("/api/state?pin=%20%205555%20").status, 401);

  // An empty access PIN removes it; null changes nothing.
  H both{{"X-Admin-Pin", "4321"}, {"X-Scan-Pin", "5555"}};
  ASSERT_EQ(hub.post("/api/settings", R"({"accessPin":null,"retentionHours":-1})", both).status, 200);
  // Still 401 without a PIN, which shows that null kept the access PIN.
  EXPECT_EQ(hub.get("/api/state").status, 401);
  auto removed = hub.post("/api/settings", R"({"accessPin":""})", both);
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(parse(removed.body)["pinEnabled"], false);
  EXPECT_EQ(parse(removed.body)["retentionHours"], 0);
  EXPECT_EQ(hub.get("/api/state").status, 200);
}

}  // namespace
}  // namespace servertest
