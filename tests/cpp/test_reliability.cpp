// Regression cases of the reliability checks (fuzzing, sanitizers) that only C++ reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "client/config.hpp"
#include "client/http.hpp"
#include "fa/expr.hpp"
#include "store/store_internal.hpp"
#include "store_test_util.hpp"

namespace {

using kd::fa::FormulaError;
using kd::fa::parse_formula;

std::string nested(std::size_t depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); }

TEST(FormulaNesting, DeepNestingIsRefusedBeforeTheStackRunsOut) {
  // 255 parentheses around a number: 256 levels, the most a formula may nest.
  EXPECT_TRUE(std::holds_alternative<kd::fa::Expr>(parse_formula(nested(255))));
  const auto too_deep = parse_formula(nested(256));
  ASSERT_TRUE(std::holds_alternative<FormulaError>(too_deep));
  EXPECT_EQ(std::get<FormulaError>(too_deep), (FormulaError{"biểu thức lồng quá sâu", 256}));
  // Far beyond that (the fuzzer's find overflowed the stack): the same refusal, no crash.
  for (const std::string& text : {nested(200000), std::string(200000, '-') + "1",
                                  "-" + std::string(3000, '(') + "year_ago(" + std::string(3000, '(')}) {
    const auto parsed = parse_formula(text);
    ASSERT_TRUE(std::holds_alternative<FormulaError>(parsed));
    EXPECT_EQ(std::get<FormulaError>(parsed).message, "biểu thức lồng quá sâu");
  }
  // Nesting through calls counts the same way.
  std::string calls;
  for (int i = 0; i < 300; ++i) calls += "opt(";
  calls += "1" + std::string(300, ')');
  ASSERT_TRUE(std::holds_alternative<FormulaError>(parse_formula(calls)));
}

TEST(FormulaNesting, LongFlatFormulasStillParse) {
  // Sums and products repeat without nesting.
  std::string text = "1";
  for (int i = 0; i < 1000; ++i) text += " + 2 * 3";
  EXPECT_TRUE(std::holds_alternative<kd::fa::Expr>(parse_formula(text)));
}

// Files the store reads in whole: at most their limit, and a longer one is refused unread (a sparse
// file of a terabyte takes no time), whatever kind of file it is.
TEST(BoundedRead, LimitIsExactAndHugeFilesAreNotRead) {
  namespace store = kd::store;
  kd::test::TempDir tmp;
  const auto read = [&](const char* name, std::uint64_t limit) {
    store::UniqueFd fd(::open((tmp / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd) << name;
    return store::read_bounded(fd.get(), limit);
  };
  kd::test::write_text(tmp / "ten", "0123456789");
  EXPECT_EQ(read("ten", 10).value(), kd::to_bytes("0123456789"));
  EXPECT_EQ(read("ten", 9).error(), store::ReadFault::TooLong);
  EXPECT_EQ(read("ten", 0).error(), store::ReadFault::TooLong);

  kd::test::write_text(tmp / "huge", "");
  ASSERT_EQ(::truncate((tmp / "huge").c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(read("huge", store::kStateFileLimit).error(), store::ReadFault::TooLong);

  // A pipe announces no size: the read itself stops past the limit.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  store::UniqueFd reader(::open((tmp / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  store::UniqueFd writer(::open((tmp / "pipe").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(::write(writer.get(), "0123456789", 10), 10);
  writer = store::UniqueFd();
  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
  EXPECT_EQ(store::read_bounded(reader.get(), 4).error(), store::ReadFault::TooLong);
}

// The store opens its folders without following links, and says so when it meets one.
TEST(OpenFolder, LinksAreReportedAsLinks) {
  namespace store = kd::store;
  kd::test::TempDir tmp;
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "linked");
  std::filesystem::create_directory_symlink(tmp / "nowhere", tmp / "dangling");
  kd::test::write_text(tmp / "file", "");
  store::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(store::open_folder(dir.get(), "real"));
  EXPECT_EQ(store::open_folder(dir.get(), "linked").error(), store::OpenFault::Symlink);
  EXPECT_EQ(store::open_folder(dir.get(), "dangling").error(), store::OpenFault::Symlink);
  EXPECT_EQ(store::open_folder(dir.get(), "file").error(), store::OpenFault::NotRegular);
  EXPECT_EQ(store::open_folder(dir.get(), "missing").error(), store::OpenFault::Missing);
}

// A configuration reply with a body past the cap is read as one whose body could not be read.
TEST(ConfigReply, BodiesPastTheCapAreNotTakenIn) {
  namespace client = kd::client;
  const auto reply = [](std::uint16_t status, std::size_t size) {
    client::HttpResponse r;
    r.status = status;
    r.body = std::string(size, ' ');
    r.body->replace(0, 2, "ok");
    return client::read_config_reply(std::move(r), "kx_key", "client_policy");
  };
  EXPECT_EQ(reply(200, client::kConfigBodyLimit).value().size(), client::kConfigBodyLimit);
  const auto past = reply(200, client::kConfigBodyLimit + 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, "KESTOVA_AUTH_CONFIG_MALFORMED");
  EXPECT_EQ(past.error().message,
            "Config response malformed: the response body is longer than 16777216 bytes");
  EXPECT_EQ(past.error().message_vi,
            "Cấu hình từ máy chủ sai định dạng: the response body is longer than 16777216 bytes");
  // An error reply whose body is past the cap is read by its status alone.
  EXPECT_EQ(reply(503, client::kConfigBodyLimit + 1).error().code, "KESTOVA_AUTH_NETWORK");
}

// The header block as libcurl hands it over: only the final response's headers, trimmed.
TEST(ResponseHeaders, InterimBlocksAreDropped) {
  kd::client::ResponseHeaders head;
  for (const char* line :
       {"HTTP/1.1 100 Continue\r\n", "x-early: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "X-Data-Format: \t buffer \r\n", "no colon here\r\n", " folded: line\r\n", "empty:\r\n"}) {
    head.take_line(line);
    EXPECT_FALSE(head.done) << line;
  }
  head.take_line("\r\n");
  EXPECT_TRUE(head.done);
  const std::vector<std::pair<std::string, std::string>> want = {{"X-Data-Format", "buffer"}, {"empty", ""}};
  EXPECT_EQ(head.headers, want);
}

}  // namespace
