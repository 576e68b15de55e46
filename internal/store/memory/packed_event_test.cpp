/*
 * Checks that packing and unpacking an event loses nothing, down to number kinds, member order and
 * the difference between an absent object and an empty one. The comparison helpers build on one
 * another: expectSame goes through the fields, sameObject through the optionals and same through
 * the JSON values. One test fills an event with edge cases, the other follows a block through
 * moves and a swap.
 */
#include "internal/store/memory/packed_event.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace tolvane::store::memory {
namespace {

namespace json = boost::json;
using domain::audit::Event;

// Equal values of equal kinds all the way down (json's own == takes 5 and 5u
// for one another); doubles compared bit for bit, so -0.0 is not 0.0.
bool same(const json::value& a, const json::value& b) {
  // The getters below rely on this check: b is read as the kind that a has.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_: {
      const double x = a.get_double(), y = b.get_double();
      // A NaN with the same bits also counts as equal here, which == would deny.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      // Order counts: the trail shows members as they were added.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !same(i->value(), j->value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool sameObject(const std::optional<json::object>& a, const std::optional<json::object>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same(json::value(*a), json::value(*b));
}

void expectSame(const Event& want, const Event& got) {
  EXPECT_EQ(want.ID, got.ID);
  EXPECT_EQ(want.SessionID, got.SessionID);
  EXPECT_EQ(want.TicketID, got.TicketID);
  EXPECT_EQ(want.Type, got.Type);
  EXPECT_EQ(want.Action, got.Action);
  EXPECT_EQ(want.Channel, got.Channel);
  EXPECT_EQ(want.OpenID, got.OpenID);
  EXPECT_EQ(want.ActorID, got.ActorID);
  EXPECT_EQ(want.SourceIP, got.SourceIP);
  // Seconds, nanoseconds and offset are compared one by one, so the same moment in another zone
  // does not pass.
  EXPECT_EQ(want.CreatedAt.UnixSeconds(), got.CreatedAt.UnixSeconds());
  EXPECT_EQ(want.CreatedAt.Nanos(), got.CreatedAt.Nanos());
  EXPECT_EQ(want.CreatedAt.OffsetSeconds(), got.CreatedAt.OffsetSeconds());
  EXPECT_TRUE(sameObject(want.Payload, got.Payload)) << "payload";
  EXPECT_TRUE(sameObject(want.BeforeState, got.BeforeState)) << "before_state";
  EXPECT_TRUE(sameObject(want.AfterState, got.AfterState)) << "after_state";
}

TEST(PackedEvent, GivesBackEveryFieldAndEveryKindOfValue) {
  Event e;
  e.ID = "web:u-1-1766223000123456789";
  // The explicit length keeps all ten bytes; built from the literal alone, the string would end at
  // the NUL, after three.
  e.SessionID = std::string("nul\0inside", 10);
  // 300 is 2 * 128 + 44, past the 127 that one base-128 digit holds.
  e.TicketID = std::string(300, 't');  // a length of two bytes
  e.Type = "message_processed";
  e.Action = "";
  e.Channel = "web";
  e.OpenID = "用户-7";
  e.ActorID = std::string(20000, 'a');  // three bytes
  e.SourceIP = "2001:db8::1";
  e.CreatedAt = domain::Instant::FromUnix(1766223000, 123456789, 8 * 3600);
  json::object payload;
  payload.emplace("z_first", "added first, kept first");
  payload.emplace("null", nullptr);
  payload.emplace("yes", true);
  payload.emplace("no", false);
  payload.emplace("min", std::numeric_limits<int64_t>::min());
  // 5 would fit a signed integer too, so only the kind byte brings it back unsigned.
  payload.emplace("small_unsigned", uint64_t{5});
  payload.emplace("max_unsigned", std::numeric_limits<uint64_t>::max());
  payload.emplace("negative_zero", -0.0);
  payload.emplace("fraction", 0.1);
  payload.emplace("empty_text", "");
  payload.emplace("empty_list", json::array{});
  payload.emplace("empty_object", json::object{});
  payload.emplace("nested", json::array{1, "two", json::object{{"three", json::array{3.0}}}});
  e.Payload = std::move(payload);
  e.BeforeState = json::object{};  // present but empty is not absent
  // AfterState absent.

  const PackedEvent packed(e);
  expectSame(e, packed.Unpack());
  // Unpacking reads and does not consume.
  expectSame(e, packed.Unpack());
}

TEST(PackedEvent, EmptyEventsAndMovesLeaveNothingBehind) {
  // The two empty events take different paths in Unpack: this one reads a block of empty texts,
  // the default-constructed one has no block and returns early.
  expectSame(Event{}, PackedEvent(Event{}).Unpack());
  expectSame(Event{}, PackedEvent().Unpack());

  Event e;
  // ID is the first thing in the block and AfterState the last, so both ends are checked.
  e.ID = "a";
  e.AfterState = json::object{{"status", "open"}};
  PackedEvent first(e);
  PackedEvent second(std::move(first));
  expectSame(e, second.Unpack());
  expectSame(Event{}, first.Unpack());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(first.size(), 0u);

  PackedEvent third;
  third = std::move(second);
  expectSame(e, third.Unpack());
  // The moved-from object takes a block again here, and its empty state goes the other way.
  swap(first, third);
  expectSame(e, first.Unpack());
  expectSame(Event{}, third.Unpack());
}

}  // namespace
}  // namespace tolvane::store::memory
