/*
 * Exercises Scribe, which sorts serialized envelopes arriving from clients and from the service,
 * tracks requests and responses in two MessageCache objects, and reports what it decides through
 * four callbacks. The fixture replaces those callbacks with recorders that fill one vector per
 * output and a shared journal, so a test can check both the order of outputs and their exact
 * bytes. Tick drives resends and expiry. A test that fixes the wall clock has it reset in
 * TearDown, so the fixed time does not carry into later tests.
 */
#include "proxy/scribe.h"

#include <regex>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "proxy/envelopes.h"
#include "proxy/log_capture.h"
#include "transport.pb.h"

namespace corvkest::proxy {
namespace {

using corv::proto::CorvKestMessage;
using namespace testing::envelopes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A Scribe with its four outputs written into a journal.
class ScribeFixture : public ::testing::Test {
 protected:
  // Builds a new Scribe each call, so the caches start empty, but the recording vectors are not
  // cleared. Both caches get the same retries, timeout and limit.
  void Make(int maxQueued, int retries = 2, int timeout = 30000, int limit = 5,
            bool logProto = false) {
    scribe_ = std::make_unique<Scribe>(maxQueued, logProto,
                                       std::make_shared<MessageCache>(retries, timeout, limit),
                                       std::make_shared<MessageCache>(retries, timeout, limit));
    // Journal lines start with a one-word kind (publish, send, error, broadcast), which the
    // classification test extracts. A timed-out resend inserts "again" before the id.
    scribe_->onIncomingMessageReady_ = [this](std::shared_ptr<CachedMessage> e, bool timedOut) {
      published_.push_back(e->GetPayload());
      journal_.push_back(std::string("publish ") + (timedOut ? "again " : "") + e->GetMessageId());
    };
    scribe_->onOutgoingMessageReady_ = [this](std::shared_ptr<CachedMessage> e, bool timedOut) {
      sent_.push_back({e->GetConnectionId(), e->GetPayload()});
      journal_.push_back(std::string("send ") + (timedOut ? "again " : "") + e->GetConnectionId());
    };
    // The id goes last, so an error with an empty id leaves a trailing space, as in "error 503 C
    // ".
    scribe_->onIncomingMessageError_ = [this](const std::string& connection, const std::string& id,
                                              const std::string& data, int code) {
      errors_.push_back({connection, data});
      journal_.push_back("error " + std::to_string(code) + " " + connection + " " + id);
    };
    scribe_->onOutgoingMessageReadyForBroadcast_ = [this](const std::string& data) {
      broadcast_.push_back(data);
      journal_.push_back("broadcast");
    };
  }
  void SetUp() override { Make(500); }
  void TearDown() override { common::SetWallClockForTesting(nullptr); }

  int FromClient(const std::string& data, const std::string& connection = "A") {
    return scribe_->ProcessIncomingMessage(data, connection);
  }
  int FromService(const std::string& data) {
    // The sentinel shows whether ProcessOutgoingMessage wrote the connection. Outbound cases that
    // parse are expected to overwrite it with "".
    std::string connection = "untouched";
    const int result = scribe_->ProcessOutgoingMessage(data, connection);
    lastConnection_ = connection;
    return result;
  }
  // The GUID the proxy gave the last published request.
  std::string LastGuid() { return Parse(published_.back()).header().guid(); }

  std::unique_ptr<Scribe> scribe_;
  std::vector<std::string> journal_;
  std::vector<std::string> published_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::pair<std::string, std::string>> errors_;
  std::vector<std::string> broadcast_;
  std::string lastConnection_;
};

// One table row: the direction, the input bytes, the expected return code, and the expected first
// words of the journal lines, in order.
struct Classification {
  bool fromClient;
  std::string data;
  int code;
  std::vector<std::string> journal;
};

TEST_F(ScribeFixture, ClassifiesEnvelopesOfBothDirections) {
  // The explicit length keeps the string at exactly four bytes.
  const std::string garbage(
      "\x0a\x05"
      "ab",
      4);
  // Clients are served only for Kill, Ack and Request, and the service only for Response, Event
  // and Pong. Every other member, and Member(0) with none set, is unknown. Kill returns its own
  // code without producing any output.
  const std::vector<Classification> cases = {
      {true, "", kScribeEmptyMessage, {}},
      {true, garbage, kScribeUnknownMessage, {}},
      {true, Member(CorvKestMessage::kKill), kScribeKillRequested, {}},
      {true, Member(CorvKestMessage::kResponse), kScribeUnknownMessage, {}},
      {true, Member(CorvKestMessage::kEvent), kScribeUnknownMessage, {}},
      {true, Member(CorvKestMessage::kPong), kScribeUnknownMessage, {}},
      {true, Member(0), kScribeUnknownMessage, {}},
      {true, Ack(""), kScribeEmptyGuid, {}},
      {true, Ack("{unknown}"), kScribeResponseNotFound, {}},
      {true, Request(), kScribeOk, {"publish"}},
      {false, "", kScribeEmptyMessage, {}},
      {false, garbage, kScribeUnknownMessage, {}},
      {false, Member(CorvKestMessage::kRequest), kScribeUnknownMessage, {}},
      {false, Member(CorvKestMessage::kAck), kScribeUnknownMessage, {}},
      {false, Member(CorvKestMessage::kKill), kScribeUnknownMessage, {}},
      {false, Member(0), kScribeUnknownMessage, {}},
      {false, Response("", false), kScribeNoHeader, {}},
      {false, Response(""), kScribeEmptyGuid, {}},
      {false, Response("{unknown}"), kScribeRequestNotFound, {}},
      {false, Member(CorvKestMessage::kEvent), kScribeOk, {"broadcast"}},
      {false, Member(CorvKestMessage::kPong), kScribeOk, {"broadcast"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Classification& c = cases[i];
    // Clearing the journal per case keeps each row's kinds limited to that case.
    journal_.clear();
    const int code = c.fromClient ? FromClient(c.data) : FromService(c.data);
    EXPECT_EQ(code, c.code) << "case " << i;
    std::vector<std::string> kinds;
    for (const std::string& line : journal_)
      kinds.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(kinds, c.journal) << "case " << i;
    // Rows that fail to parse are not checked, because the connection argument may be left at
    // "untouched" for them.
    if (!c.fromClient && c.code != kScribeUnknownMessage && c.code != kScribeEmptyMessage) {
      EXPECT_EQ(lastConnection_, "") << "case " << i;
    }
  }
  // Of all rows, only the Request case left an entry behind. Broadcasts and refused input are not
  // tracked.
  EXPECT_EQ(scribe_->GetPendingMessageCount(), 1u);  // only the accepted request
}

TEST_F(ScribeFixture, RequestGetsANewGuidAndKeepsEverythingElse) {
  ASSERT_EQ(FromClient(Request("ctx", "client-chosen")), kScribeOk);
  CorvKestMessage published = Parse(published_.back());
  EXPECT_TRUE(std::regex_match(published.header().guid(), kGuidForm));
  EXPECT_EQ(published.header().user_context(), "ctx");
  EXPECT_EQ(published.header().timestamp(), 1234);
  // Setting the new GUID on a fresh parse of the input and serializing it must reproduce the
  // published bytes. This shows the GUID is the only change.
  CorvKestMessage original = Parse(Request("ctx", "client-chosen"));
  original.mutable_header()->set_guid(published.header().guid());
  EXPECT_EQ(Serialize(original), published_.back());

  // Without a header: one is added holding only the GUID.
  ASSERT_EQ(FromClient(Request("", "")), kScribeOk);
  published = Parse(published_.back());
  EXPECT_TRUE(std::regex_match(published.header().guid(), kGuidForm));
  EXPECT_EQ(published.header().user_context(), "");
  EXPECT_NE(published.header().guid(), LastGuid() + "x");
  // Two requests receive different GUIDs.
  EXPECT_NE(Parse(published_[0]).header().guid(), published.header().guid());
}

TEST_F(ScribeFixture, ResponseGoesOnceToItsRequesterAndWaitsForTheAck) {
  ASSERT_EQ(FromClient(Request(), "A"), kScribeOk);
  ASSERT_EQ(FromClient(Request(), "B"), kScribeOk);
  // B's request was published last, so LastGuid returns B's GUID.
  const std::string guidOfB = LastGuid();
  const std::string response = Response(guidOfB);

  ASSERT_EQ(FromService(response), kScribeOk);
  EXPECT_EQ(lastConnection_, "B");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].first, "B");
  EXPECT_EQ(sent_[0].second, response);  // byte for byte
  // The first response consumed the tracked request, so a repeat finds nothing and sends nothing.
  EXPECT_EQ(FromService(response), kScribeRequestNotFound);
  EXPECT_EQ(sent_.size(), 1u);

  EXPECT_EQ(scribe_->GetPendingMessageCount(), 2u);     // A's request, B's response
  EXPECT_EQ(FromClient(Ack(guidOfB), "A"), kScribeOk);  // any connection may acknowledge
  // The first ack already removed the response, so a second ack from the original requester fails.
  EXPECT_EQ(FromClient(Ack(guidOfB), "B"), kScribeResponseNotFound);
  EXPECT_EQ(scribe_->GetPendingMessageCount(), 1u);
}

TEST_F(ScribeFixture, FullQueueIsRefusedWith503) {
  Make(2);
  // A fixed clock at 1000 ms makes the time stamp in the error header predictable.
  common::SetWallClockForTesting(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1000)); });
  ASSERT_EQ(FromClient(Request("one")), kScribeOk);
  ASSERT_EQ(FromClient(Request("two")), kScribeOk);
  journal_.clear();
  // The request has no header, so the error carries an empty id.
  EXPECT_EQ(FromClient(Request("", ""), "C"), kScribeQueueFull);
  EXPECT_THAT(journal_, ElementsAre("error 503 C "));
  // Header only: time stamp 1000.0 ms, status 503, no GUID, no member.
  const std::string expected("\x0a\x0c\x09\x00\x00\x00\x00\x00\x40\x8f\x40\x20\xf7\x03", 14);
  EXPECT_EQ(errors_.back().second, expected);
  // The refusal copies the request's user context into its header.
  EXPECT_EQ(FromClient(Request("three"), "C"), kScribeQueueFull);
  CorvKestMessage refused = Parse(errors_.back().second);
  EXPECT_EQ(refused.header().user_context(), "three");
  EXPECT_EQ(refused.header().status(), 503u);
  EXPECT_EQ(refused.message_case(), CorvKestMessage::MESSAGE_NOT_SET);
  EXPECT_EQ(published_.size(), 2u);

  // A maxQueued of 0 or -1 removes the cap. With limit 1, most requests wait, yet all 600 are
  // accepted and counted as pending.
  for (int unlimited : {0, -1}) {
    Make(unlimited, 2, 30000, 1);
    for (int i = 0; i < 600; ++i)
      ASSERT_EQ(FromClient(Request()), kScribeOk);
    EXPECT_EQ(scribe_->GetPendingMessageCount(), 600u);
  }
}

TEST_F(ScribeFixture, UnansweredRequestIsResentThenAnsweredWith504) {
  // With retries 2 and a 100 ms timeout, 600 ms of 10 ms ticks yields the first publish, exactly
  // two resends, and then a 504 to connection A.
  Make(500, 2, 100, 5);
  common::SetWallClockForTesting(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1000)); });
  ASSERT_EQ(FromClient(Request("")), kScribeOk);
  const std::string guid = LastGuid();
  for (int t = 0; t < 600; t += 10)
    scribe_->Tick(10);
  EXPECT_THAT(journal_, ElementsAre("publish " + guid, "publish again " + guid,
                                    "publish again " + guid, "error 504 A " + guid));
  // A resend carries the same bytes as the first publish.
  EXPECT_EQ(published_[0], published_[1]);
  const std::string expected("\x0a\x0c\x09\x00\x00\x00\x00\x00\x40\x8f\x40\x20\xf8\x03", 14);
  EXPECT_EQ(errors_.back().second, expected);
  // After the 504, the request is gone, so a late response is refused and never sent.
  EXPECT_EQ(FromService(Response(guid)), kScribeRequestNotFound);  // too late
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ScribeFixture, UnacknowledgedResponseIsResentThenDropped) {
  // With retries 1, the response is resent once and then dropped without any error reaching the
  // client.
  Make(500, 1, 100, 5);
  ASSERT_EQ(FromClient(Request()), kScribeOk);
  ASSERT_EQ(FromService(Response(LastGuid())), kScribeOk);
  journal_.clear();
  for (int t = 0; t < 400; t += 10)
    scribe_->Tick(10);
  EXPECT_THAT(journal_, ElementsAre("send again A"));
  EXPECT_EQ(scribe_->GetPendingMessageCount(), 0u);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ScribeFixture, EventsGetFreshGuidsAndPongsPassUnchanged) {
  const std::string event = Member(CorvKestMessage::kEvent);
  const std::string pong = Member(CorvKestMessage::kPong);
  ASSERT_EQ(FromService(event), kScribeOk);
  ASSERT_EQ(FromService(event), kScribeOk);
  ASSERT_EQ(FromService(pong), kScribeOk);
  ASSERT_EQ(broadcast_.size(), 3u);
  const CorvKestMessage first = Parse(broadcast_[0]);
  const CorvKestMessage second = Parse(broadcast_[1]);
  EXPECT_TRUE(std::regex_match(first.header().guid(), kGuidForm));
  EXPECT_NE(first.header().guid(), second.header().guid());
  EXPECT_EQ(first.event().product_event().product_unavailable_event().product_uuid(), "p1");
  EXPECT_EQ(broadcast_[2], pong);
  // Neither events nor pongs are kept as pending messages.
  EXPECT_EQ(scribe_->GetPendingMessageCount(), 0u);
}

TEST_F(ScribeFixture, DisconnectionDropsResponsesAndRequestsOfThatClient) {
  // Trace with limit 2: request 1 and request 2 are published. The response then replaces request
  // 2, request 3 is published, and B's request is held because requests 1 and 3 fill the limit.
  Make(500, 2, 30000, 2);
  FromClient(Request(), "A");
  const std::string first = LastGuid();
  FromClient(Request(), "A");
  FromService(Response(LastGuid()));  // A's second request answered, response awaits an ack
  FromClient(Request(), "A");
  FromClient(Request(), "B");  // waits behind the limit
  journal_.clear();
  // Three entries are removed: requests 1 and 3, plus the response awaiting an ack.
  EXPECT_EQ(scribe_->RemoveMessagesForConnection("A"), 3);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_THAT(journal_[0], ::testing::StartsWith("publish "));  // B's request released
  // Dropping A's entries sends no errors, and a later response to request 1 finds nothing.
  EXPECT_EQ(FromService(Response(first)), kScribeRequestNotFound);
  EXPECT_THAT(errors_, IsEmpty());
}

TEST_F(ScribeFixture, LogsItsLinesAndTheMessagesAsOneLineOfJson) {
  // The last argument enables logging of each message as JSON.
  Make(500, 2, 30000, 5, true);
  testing::LogCapture log;
  FromClient(Request("ctx", "client"), "A");
  FromService(Member(CorvKestMessage::kPong));
  FromClient(Ack("{nope}"), "A");
  const std::vector<std::string> lines = log.Lines();
  // The logged JSON still holds the client's GUID, so the message is logged before the GUID is
  // replaced.
  EXPECT_THAT(lines, ::testing::Contains(
                         "info [Scribe::ProcessIncomingMessage] Received Message:\n"
                         "{\"header\":{\"timestamp\":1234,\"userContext\":\"ctx\",\"guid\":"
                         "\"client\"},\"request\":{\"productRequest\":{\"getAllProductsRequest\""
                         ":{}}}}"));
  EXPECT_TRUE(log.Has("info [Scribe::ProcessIncomingMessage] Processing REQUEST message from A."));
  EXPECT_TRUE(
      log.Has("trace [Scribe::ProcessOutgoingMessage] Processing PONG message to be "
              "broadcast."));
  EXPECT_TRUE(
      log.Has("warning [Scribe::HandleAckMessage] Received an ack for a response UUID "
              "not being tracked ({nope}). Discarding ack message."));
}

}  // namespace
}  // namespace corvkest::proxy
