#include "protodefs/proto_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport.pb.h"

namespace {

struct Line {
  int level;
  std::string text;
};

TEST(ProtoLog, RuntimeLinesReachTheSinkUntilItIsRemoved) {
  std::vector<Line> lines;
  corvkest::protodefs::ForwardProtobufLogs([&lines](int level, const std::string& text) {
    lines.push_back({level, text});
  });

  // Serializing invalid UTF-8 still writes the bytes, and the runtime logs the field's name.
  corv::proto::CorvKestMessage message;
  message.mutable_header()->set_guid("\xFF");
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  EXPECT_NE(bytes.find('\xFF'), std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);  // error
  EXPECT_NE(lines[0].text.find("corv.proto.Header.guid"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].text.rfind("[libprotobuf ", 0), 0u) << lines[0].text;

  corvkest::protodefs::ForwardProtobufLogs(nullptr);
  EXPECT_TRUE(message.SerializeToString(&bytes));  // back to the runtime's own handler
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
