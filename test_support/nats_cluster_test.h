// A test that runs beside a real three-node NATS cluster, formed before the
// test begins.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support/nats_cluster.h"
#include "test_support/programs.h"

namespace test_support {

class NatsClusterTest : public ::testing::Test {
 protected:
  // nodeArguments: as NatsCluster's.
  explicit NatsClusterTest(std::vector<std::string> nodeArguments = {})
      : cluster(3, "127.0.0.1", 4221, std::move(nodeArguments)) {}
  void SetUp() override {
    ASSERT_NE(FindPeerProgram("nats-server"), "") << PeerProgramNotFound("nats-server");
    ASSERT_TRUE(cluster.WaitFormed()) << cluster.Log(0);
  }
  NatsCluster cluster;
};

}  // namespace test_support
