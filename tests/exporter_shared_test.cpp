// SPDX-License-Identifier: MIT
// statprobe-exporter probed for one server many times at once (HA pairs of
// Prometheus, two scrape jobs): against a query server that keeps one
// challenge per client as the real ones do, every probe gets the server's
// answer, because the probes in flight ask it once, whatever time limit
// and resends each one has.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "batch_support.h"
#include "support/process.h"
#include "support/query_server.h"

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;

struct SharedCase {
  const char* title;
  QueryServer::KeepPer keep;
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.title; }

class ExporterSharedQuery : public ::testing::TestWithParam<SharedCase> {};

TEST_P(ExporterSharedQuery, ConcurrentProbesOfOneServerAllAnswerFromOneHandshake) {
  constexpr std::size_t kProbes = 16;
  QueryServer server(GetParam().keep);
  server.hold();
  Service exporter(STATPROBE_EXPORTER_BINARY,
                   {"statprobe-exporter", "-listen", "127.0.0.1:0", "-parallel", std::to_string(kProbes)});
  // Budgets differ from probe to probe: an answer stands for every one.
  const std::string budgets[] = {"&timeout=2000", "&timeout=3000", "&timeout=2000&retries=1", ""};
  std::vector<std::string> bodies(kProbes);
  {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kProbes; ++i) {
      clients.emplace_back([&, i] {
        bodies[i] = httpGet(exporter.port(), "/probe?target=" + server.address() + budgets[i % 4], 10s);
      });
    }
    // The server answers no handshake until every probe is in flight.
    const std::string all = "\nstatprobe_exporter_probes_in_flight " + std::to_string(kProbes) + "\n";
    for (int look = 0; look < 200; ++look) {
      if (httpGet(exporter.port(), "/metrics", 2s).find(all) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    server.release();
    for (std::thread& client : clients) client.join();
  }
  for (std::size_t i = 0; i < kProbes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(bodies[i].find("\nprobe_success 1\n"), std::string::npos) << bodies[i];
    EXPECT_NE(bodies[i].find("statprobe_info{protocol=\"minecraft_udp\","), std::string::npos) << bodies[i];
    EXPECT_NE(bodies[i].find("statprobe_name_info{name=\"A query server\"} 1"), std::string::npos) << bodies[i];
  }
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.stale(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ExporterSharedQuery,
                         ::testing::Values(SharedCase{"vanilla", QueryServer::KeepPer::Client},
                                           SharedCase{"proxy", QueryServer::KeepPer::Ip}),
                         [](const auto& param) { return std::string(param.param.title); });

}  // namespace
}  // namespace statprobe::testing
