// SPDX-License-Identifier: MIT
// statprobe-batch with one server named on many lines: against a query
// server that keeps one challenge per client (address and port, or IP) as
// the real ones do, every line gets the server's answer, because the
// detections in flight ask it once, whichever loop runs them and whatever
// name a line gives it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "batch_support.h"
#include "support/dns_server.h"
#include "support/query_server.h"

namespace statprobe::testing {
namespace {

const std::string kBatch = STATPROBE_BATCH_BINARY;

// The Protocol of every line, or "error: " and its Error, in output order.
std::vector<std::string> answersOf(const std::string& out) {
  std::vector<std::string> answers;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    boost::system::error_code error;
    const auto value = boost::json::parse(out.substr(start, end - start), error);
    if (!error && value.is_object()) {
      const auto& line = value.as_object();
      answers.push_back(line.contains("Protocol") ? std::string(line.at("Protocol").as_string())
                                                  : "error: " + std::string(line.at("Error").as_string()));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return answers;
}

struct SharedCase {
  const char* title;
  QueryServer::KeepPer keep;
  const char* threads;
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.title; }

class BatchSharedQuery : public ::testing::TestWithParam<SharedCase> {};

TEST_P(BatchSharedQuery, DuplicateLinesAndNamesOfOneServerAllGetTheAnswerOfOneHandshake) {
  // One server on six lines: twice by its address, then by four names. A
  // TCP exchange names the host as dialled, so each of the five forms dials
  // once, and the server holds its handshake replies until all five did:
  // every line is in flight before any query exchange can end, and two
  // handshakes from one client would void the first one's token.
  if (!DnsServer::available()) GTEST_SKIP() << "dnsmasq is not installed";
  DnsServer dns({"--address=/test/127.0.0.1"});
  QueryServer server(GetParam().keep, 5);
  const std::string port = std::to_string(server.port());
  const std::string input = "127.0.0.1:" + port + "\n127.0.0.1:" + port + "\na.test:" + port + "\nb.test:" + port +
                            "\nc.test:" + port + "\nd.test:" + port + "\n";
  const FedRun run = runFed(kBatch,
                            {"statprobe-batch", "-timeout", "2000", "-parallel", "6", "-threads", GetParam().threads,
                             "-dns", dns.address()},
                            input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(answersOf(run.out), std::vector<std::string>(6, "minecraft_udp")) << run.out;
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.answered(), 1u);
  EXPECT_EQ(server.stale(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, BatchSharedQuery,
                         ::testing::Values(SharedCase{"vanilla_one_loop", QueryServer::KeepPer::Client, "1"},
                                           SharedCase{"vanilla_two_loops", QueryServer::KeepPer::Client, "2"},
                                           SharedCase{"proxy_one_loop", QueryServer::KeepPer::Ip, "1"},
                                           SharedCase{"proxy_two_loops", QueryServer::KeepPer::Ip, "2"}),
                         [](const auto& param) { return std::string(param.param.title); });

}  // namespace
}  // namespace statprobe::testing
