/*
 * Tests MessageCache through CacheJournal, which owns a cache, advances its clock with Update and
 * records every ready, timeout and invalid callback. Advance adds to now_ before calling Update,
 * so each event is stamped with the accumulated time at which it fired. The parameterised timing
 * cases check how each retry waits longer. The single tests cover clamping of huge waits, zero
 * elapsed time, the in-flight limit, duplicate ids and removal by connection. Each test reads the
 * journal's events and seen entries after driving the cache.
 */
#include "proxy/message_cache.h"

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvkest::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A cache whose three callbacks write "<event>:<id>@<ms>" into a journal.
class CacheJournal {
 public:
  CacheJournal(int retries, int timeout, int limit)
      : cache_(std::make_shared<MessageCache>(retries, timeout, limit)) {
    cache_->onMessageReady_ = Recorder("ready");
    cache_->onMessageTimedOut_ = Recorder("timeout");
    cache_->onMessageInvalidated_ = Recorder("invalid");
  }

  void Add(const std::string& id, const std::string& connection = "c") {
    cache_->AddMessage(connection, id, "payload-" + id, "ctx-" + id);
  }
  void Advance(int ms) {
    now_ += ms;
    cache_->Update(ms);
  }
  MessageCache& cache() { return *cache_; }
  std::vector<std::string>& events() { return events_; }
  std::vector<std::shared_ptr<CachedMessage>>& seen() { return seen_; }

 private:
  MessageCache::Callback Recorder(const std::string& kind) {
    return [this, kind](std::shared_ptr<CachedMessage> entry) {
      events_.push_back(kind + ":" + entry->GetMessageId() + "@" + std::to_string(now_));
      seen_.push_back(entry);
    };
  }

  std::shared_ptr<MessageCache> cache_;
  // now_ is a long long because tests sum several INT_MAX-sized steps, e.g. INT_MAX + INT_MAX - 1
  // = 4294967293.
  long long now_ = 0;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<CachedMessage>> seen_;
};

struct TimingCase {
  const char* name;
  int retries;
  int timeout;
  int step;
  int until;
  std::vector<std::string> events;
};

// Keeps the test listing readable: the case's name instead of its bytes.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class MessageCacheTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MessageCacheTiming, SendsAgainAfterGrowingWaitsThenGivesUp) {
  const TimingCase& c = GetParam();
  CacheJournal journal(c.retries, c.timeout, 5);
  journal.Add("m");
  // Advances in equal steps until at least `until` ms have passed; step 70 with until 1000 takes
  // 15 steps, 1050 ms in all.
  for (int t = 0; t < c.until; t += c.step)
    journal.Advance(c.step);
  EXPECT_THAT(journal.events(), ElementsAreArray(c.events));
  // A case ends in giving up when its last event starts with "invalid"; only then is the entry
  // gone from the cache.
  const bool givenUp = !c.events.empty() && c.events.back().rfind("invalid", 0) == 0;
  EXPECT_EQ(journal.cache().GetSize(), givenUp ? 0u : 1u);
  if (givenUp) {
    const std::shared_ptr<CachedMessage>& entry = journal.seen().back();
    EXPECT_TRUE(entry->IsInvalidated());
    EXPECT_EQ(entry->GetRemainingRetries(), 0);
    EXPECT_EQ(entry->GetPayload(), "payload-m");
    EXPECT_EQ(entry->GetUserContext(), "ctx-m");
  }
}

// Each wait is the timeout times one more than the number of timeouts so far. With Defaults the
// entry times out at 30000, again 60000 later at 90000, and is given up 90000 later at 180000
// after its two retries.
INSTANTIATE_TEST_SUITE_P(
    Settings, MessageCacheTiming,
    ::testing::Values(
        TimingCase{"Defaults",
                   2,
                   30000,
                   1000,
                   200000,
                   {"ready:m@0", "timeout:m@30000", "timeout:m@90000", "invalid:m@180000"}},
        TimingCase{"OneRetry", 1, 100, 1, 1000, {"ready:m@0", "timeout:m@100", "invalid:m@300"}},
        TimingCase{"NoRetry", 0, 100, 1, 1000, {"ready:m@0", "invalid:m@100"}},
        TimingCase{"CoarseTicksDropOvershoot",
                   2,
                   100,
                   70,
                   1000,
                   // 140 >= 100; next wait 200 from 140 -> 350; next 300 from 350 -> 700.
                   {"ready:m@0", "timeout:m@140", "timeout:m@350", "invalid:m@700"}},
        TimingCase{"NegativeRetriesNeverExpire", -1, 100, 50, 100000, {"ready:m@0"}},
        TimingCase{"ZeroTimeoutNeverExpires", 2, 0, 50, 100000, {"ready:m@0"}},
        TimingCase{"NegativeTimeoutNeverExpires", 2, -10, 50, 100000, {"ready:m@0"}}),
    [](const ::testing::TestParamInfo<TimingCase>& p) { return p.param.name; });

// With timeout INT_MAX / 2 = 1073741823, the second wait is 2147483646 and the third would be
// 3221225469, which is clamped to INT_MAX. The last Advance falls one ms short of that, so no
// third timeout fires.
TEST(MessageCache, HugeSettingsClampWaitsInsteadOfWrapping) {
  CacheJournal journal(1000, INT_MAX / 2, 0);
  journal.Add("m");
  journal.Advance(INT_MAX);
  EXPECT_EQ(journal.seen().back()->GetTimeRemaining(), INT_MAX - 1);  // 2 x (INT_MAX / 2)
  journal.Advance(INT_MAX - 1);
  ASSERT_THAT(journal.events(),
              ElementsAre("ready:m@0", "timeout:m@2147483647", "timeout:m@4294967293"));
  EXPECT_EQ(journal.seen().back()->GetTimeRemaining(), INT_MAX);  // 3 x (INT_MAX / 2), clamped
  journal.Advance(INT_MAX - 1);
  EXPECT_EQ(journal.events().size(), 3u);
  EXPECT_EQ(journal.cache().GetSize(), 1u);
}

TEST(MessageCache, ZeroElapsedChangesNothing) {
  CacheJournal journal(0, 1, 0);
  journal.Add("m");
  // An Update of 0 leaves a 1 ms wait untouched rather than counting as expiry.
  journal.Advance(0);
  EXPECT_THAT(journal.events(), ElementsAre("ready:m@0"));
  EXPECT_EQ(journal.seen().back()->GetTimeRemaining(), 1);
}

// With limit 5, entries 6 and 7 wait. Taking in-flight entry 2 frees a place and hands out 6 at
// once, while taking waiting entry 7 frees none. Seven added minus two taken leaves five.
TEST(MessageCache, InFlightLimitHoldsBackAndTakeReleasesTheNext) {
  CacheJournal journal(2, 30000, 5);
  for (const char* id : {"1", "2", "3", "4", "5", "6", "7"})
    journal.Add(id);
  EXPECT_THAT(journal.events(),
              ElementsAre("ready:1@0", "ready:2@0", "ready:3@0", "ready:4@0", "ready:5@0"));
  journal.events().clear();

  std::vector<std::string> seenDuringTake;
  journal.cache().onMessageReady_ = [&](std::shared_ptr<CachedMessage> entry) {
    seenDuringTake.push_back(entry->GetMessageId());
  };
  std::shared_ptr<CachedMessage> taken = journal.cache().TakeMessage("2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->GetMessageId(), "2");
  EXPECT_THAT(seenDuringTake, ElementsAre("6"));  // handed out before Take returned

  // A waiting entry leaves without dispatching anything; an unknown id changes nothing.
  EXPECT_TRUE(journal.cache().TakeMessage("7"));
  EXPECT_FALSE(journal.cache().TakeMessage("7"));
  EXPECT_FALSE(journal.cache().TakeMessage("nope"));
  EXPECT_THAT(seenDuringTake, ElementsAre("6"));
  EXPECT_EQ(journal.cache().GetSize(), 5u);
}

TEST(MessageCache, WaitingEntriesTimeOutAndAreGivenUpInOnePass) {
  CacheJournal journal(2, 30000, 5);
  for (const char* id : {"1", "2", "3", "4", "5", "6", "7"})
    journal.Add(id);
  journal.events().clear();
  journal.Advance(30000);
  // Entries behind the limit are timed from the moment they were added.
  EXPECT_EQ(journal.events().size(), 7u);
  EXPECT_EQ(journal.events()[5], "timeout:6@30000");
  EXPECT_FALSE(journal.seen().back()->IsInFlight());
  journal.Advance(60000);
  journal.events().clear();
  // At 180000 every entry gives up. The expected order shows each given-up in-flight entry's place
  // going to the next waiting entry before its own invalid callback runs.
  journal.Advance(90000);
  EXPECT_THAT(journal.events(),
              ElementsAre("ready:6@180000", "invalid:1@180000", "ready:7@180000",
                          "invalid:2@180000", "invalid:3@180000", "invalid:4@180000",
                          "invalid:5@180000", "invalid:6@180000", "invalid:7@180000"));
  EXPECT_EQ(journal.cache().GetSize(), 0u);
}

TEST(MessageCache, NoLimitHandsOutEverything) {
  // A limit of zero or below means no limit, so all seven are ready on Add.
  for (int limit : {0, -1}) {
    CacheJournal journal(2, 100, limit);
    for (const char* id : {"1", "2", "3", "4", "5", "6", "7"})
      journal.Add(id);
    EXPECT_EQ(journal.events().size(), 7u) << "limit " << limit;
  }
}

TEST(MessageCache, DuplicateIdsAreTakenOldestFirst) {
  CacheJournal journal(2, 100, 0);
  journal.Add("same", "first");
  journal.Add("same", "second");
  // Both entries share an id; Take returns the one added first, told apart by its connection.
  EXPECT_EQ(journal.cache().TakeMessage("same")->GetConnectionId(), "first");
  EXPECT_EQ(journal.cache().TakeMessage("same")->GetConnectionId(), "second");
}

TEST(MessageCache, RemoveConnectionMessagesFreesPlacesForOthers) {
  // Limit 2 puts a1 and b1 in flight while a2, b2 and b3 wait. Removing A's two entries frees a1's
  // place, which goes to b2, leaving b1, b2 and b3.
  CacheJournal journal(2, 100, 2);
  journal.Add("a1", "A");
  journal.Add("b1", "B");
  journal.Add("a2", "A");
  journal.Add("b2", "B");
  journal.Add("b3", "B");
  journal.events().clear();
  EXPECT_EQ(journal.cache().RemoveConnectionMessages("A"), 2);
  EXPECT_THAT(journal.events(), ElementsAre("ready:b2@0"));  // no callback for a1 and a2
  EXPECT_EQ(journal.cache().GetSize(), 3u);
  EXPECT_EQ(journal.cache().RemoveConnectionMessages("A"), 0);
  // The in-flight bookkeeping stayed right: taking b1 releases b3.
  journal.events().clear();
  journal.cache().TakeMessage("b1");
  EXPECT_THAT(journal.events(), ElementsAre("ready:b3@0"));
}

}  // namespace
}  // namespace corvkest::proxy
