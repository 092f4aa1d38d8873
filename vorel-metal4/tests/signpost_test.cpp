/*
 * Checks the interval guard against the events that a recorder captures. The fixture switches the
 * recorder on around each test, and the tests compare the drained events with exact lists of
 * phase, name, message and id. Taking events also removes them, so each check sees just what
 * happened since the previous one, and the order of takes matters.
 */
#include <gtest/gtest.h>

#include "platform/signpost/src/recorder.h"
#include "vorel-metal4/src/signpost.h"

#include <optional>
#include <utility>

namespace vorel_metal4::signpost {
namespace {

using zov_platform::signpost::Event;
using zov_platform::signpost::Phase;

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    zov_platform::signpost::enable_recorder();
    // Discards whatever was recorded earlier, so that a test's first take starts from an empty
    // list.
    zov_platform::signpost::take_events();
  }
  void TearDown() override {
    // Recording stops before the final drain, so nothing is left over for the next test.
    zov_platform::signpost::disable_recorder();
    zov_platform::signpost::take_events();
  }
};

TEST_F(Guard, StagesShowUnderTheirSignpostNames) {
  struct Case {
    const char* stage;
    const char* signpost;
    const char* message;
  };
  // Listed stages map to a signpost name of their own and the message "p=" plus the value. The
  // last two rows show the fallback: the name becomes "zov" and the stage text moves in front of
  // the message, so an empty stage leaves a leading space.
  const Case cases[] = {
      {"audio_encode", "audio", "p=7"},
      {"blind_ar_pending", "blind_pending", "p=7"},
      {"blind_worker", "blind", "p=7"},
      {"commit_bookkeeping", "commit", "p=7"},
      {"finalize", "final", "p=7"},
      {"fused_prefill", "prefill", "p=7"},
      {"join_wait", "join", "p=7"},
      {"prefill_call", "pf_call", "p=7"},
      {"pulse", "pulse", "p=7"},
      {"resume", "resume", "p=7"},
      {"decode", "decode", "p=7"},
      {"warmup", "zov", "warmup p=7"},
      {"", "zov", " p=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Kept outside the scope because the end event is compared after the guard is gone.
    std::uint64_t id = 0;
    {
      IntervalGuard guard(c.stage, 7);
      id = guard.id();
      EXPECT_EQ(zov_platform::signpost::take_events(),
                (std::vector<Event>{{Phase::Begin, c.signpost, c.message, id}}));
    }
    EXPECT_NE(id, 0u);
    EXPECT_EQ(zov_platform::signpost::take_events(), (std::vector<Event>{{Phase::End, c.signpost, c.message, id}}));
  }
}

TEST_F(Guard, NestedScopesCloseInnerFirst) {
  std::uint64_t outer_id = 0, inner_id = 0;
  {
    IntervalGuard outer("pulse", 3);
    outer_id = outer.id();
    {
      IntervalGuard inner("decode", 3);
      inner_id = inner.id();
    }
  }
  EXPECT_NE(outer_id, inner_id);
  const std::vector<Event> expected = {{Phase::Begin, "pulse", "p=3", outer_id},
                                       {Phase::Begin, "decode", "p=3", inner_id},
                                       {Phase::End, "decode", "p=3", inner_id},
                                       {Phase::End, "pulse", "p=3", outer_id}};
  EXPECT_EQ(zov_platform::signpost::take_events(), expected);
}

TEST_F(Guard, GuardWithIdZeroClosesNothing) {
  // Declared outside the block so that it outlives the guard it is moved from.
  std::optional<IntervalGuard> moved_to;
  {
    IntervalGuard guard("resume", 9);
    const std::uint64_t id = guard.id();
    moved_to.emplace(std::move(guard));
    EXPECT_EQ(guard.id(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from guard holds id 0
    EXPECT_EQ(moved_to->id(), id);
  }  // the id-0 guard is dropped here
  EXPECT_EQ(zov_platform::signpost::take_events().size(), 1u);  // the begin only
  const std::uint64_t id = moved_to->id();
  moved_to.reset();
  EXPECT_EQ(zov_platform::signpost::take_events(), (std::vector<Event>{{Phase::End, "resume", "p=9", id}}));

  // Move assignment closes the target's own interval first.
  IntervalGuard a("pulse", 1);
  IntervalGuard b("decode", 1);
  const std::uint64_t b_id = b.id();
  // Drops the two begin events, leaving only what the assignment records.
  zov_platform::signpost::take_events();
  // The interval of `pulse` passes to `b` still open, so no end for it is expected here; it ends
  // when `b` leaves the test body.
  b = std::move(a);
  EXPECT_EQ(zov_platform::signpost::take_events(), (std::vector<Event>{{Phase::End, "decode", "p=1", b_id}}));
}

}  // namespace
}  // namespace vorel_metal4::signpost
